/*
 * Cuts messages into frames directly inside the underlying stream's window, with no buffer of its
 * own. openFrame leaves a gap for the header, the writers fill the bytes behind it, and endFrame
 * goes back to write the header once the length is known. The underlying write pointer stays at
 * the frame's start until endFrame moves it, so nothing else may write to that stream while a
 * frame is open.
 */
#include "kqcore/base/rdr/FramedOutStream.h"

namespace rdr {

FramedOutStream::FramedOutStream(OutStream* out, int maxFrame, int headerSize)
    : maxFrameSize(maxFrame), hdrSize(headerSize), underlying(out) {}

int FramedOutStream::length() {
  // `written` counts the payload of ended frames across messages; the open frame adds its bytes so
  // far, without the header gap.
  if (inMsg && inFrame) return addPos(written, int(ptr - underlying->getPtr() - hdrSize));
  return written;
}

int FramedOutStream::spaceAvailable() {
  int space = underlying->spaceAvailable() - hdrSize;
  return space > 0 ? space : 0;
}

void FramedOutStream::openFrame(int room) {
  PLAT_ASSERT(!inFrame);
  if (underlying->nSpace() < room) underlying->overrun(room, 1);
  ptr = underlying->getPtr() + hdrSize;
  uint8_t* uend = underlying->getEnd();
  end = uend - ptr > maxFrameSize ? ptr + maxFrameSize : uend;
  inFrame = true;
}

void FramedOutStream::endFrame(bool last) {
  if (!inFrame) throw FrameException("FramedOutStream::endFrame: not in frame");
  inFrame = false;
  uint8_t* payloadEnd = ptr;
  int frameBytes = int(payloadEnd - underlying->getPtr());
  // An empty last frame is still written, since it marks the end of the message.
  if (frameBytes == hdrSize && !last) {
    // Nothing to send; the reserved space is reused by the next frame.
    ptr = end = underlying->getPtr();
    return;
  }
  if (underlying->getEnd() - underlying->getPtr() < hdrSize)
    throw FrameException("FramedOutStream::endFrame: no space for header");
  ptr = underlying->getPtr();
  writeFrameHeader(frameBytes - hdrSize, last, firstFrame);
  PLAT_ASSERT(ptr == underlying->getPtr() + hdrSize);
  written = addPos(written, frameBytes - hdrSize);
  underlying->setptr(payloadEnd);
  firstFrame = false;
  ptr = end = underlying->getPtr();
}

void FramedOutStream::startMsg() {
  if (inMsg) throw FrameException("FramedOutStream::startMsg: already in msg");
  PLAT_ASSERT(underlying);
  firstFrame = true;
  inMsg = true;
  openFrame(hdrSize + 1);
}

void FramedOutStream::endMsg(bool flush) {
  if (!inFrame) throw FrameException("FramedOutStream::endMsg: not in frame");
  endFrame(true);
  inMsg = false;
  if (flush) {
    underlying->flush();
    // The flush may move the underlying window, so the pointers are taken again.
    ptr = end = underlying->getPtr();
  }
}

void FramedOutStream::flush() {
  if (inMsg && inFrame) endFrame(false);
  underlying->flush();
  if (inMsg)
    openFrame(hdrSize + 1);
  else
    ptr = end = underlying->getPtr();
}

// Outside a frame endFrame throws, which stops writes made before startMsg.
int FramedOutStream::overrun(int itemSize, int nItems) {
  endFrame(false);
  openFrame(hdrSize + itemSize);
  int fit = int((end - ptr) / itemSize);
  return fit < nItems ? fit : nItems;
}

void FramedOutStream::setThrowErrors(bool throwErrors) {
  if (underlying) underlying->setThrowErrors(throwErrors);
}

void FramedOutStream::setUnderlying(OutStream* out) {
  inMsg = false;
  inFrame = false;
  underlying = out;
  ptr = end = out ? out->getPtr() : nullptr;
}

}  // namespace rdr
