#include "kqcore/base/rdr/FramedInStream.h"

namespace rdr {

FramedInStream::FramedInStream(InStream* in) : underlying(in) {}

// Hands the bytes consumed through this window on to the underlying stream.
void FramedInStream::sync() {
  int consumed = int(ptr - underlying->getPtr());
  int frameSize = frameRemaining - consumed;
  PLAT_ASSERT(frameSize >= 0);
  frameRemaining = frameSize;
  msgPos = addPos(msgPos, consumed);
  underlying->setptr(ptr);
}

void FramedInStream::deriveWindow() {
  if (!inMsg_) {
    ptr = end = checkpointPtr = nullptr;
    return;
  }
  ptr = underlying->getPtr();
  const uint8_t* uend = underlying->getEnd();
  end = uend - ptr > frameRemaining ? ptr + frameRemaining : uend;
  PLAT_ASSERT(end >= ptr);
}

bool FramedInStream::underlyingHas(int n) {
  return underlying->nUnread() >= n;
}

int FramedInStream::pos() {
  if (!inMsg_) return msgPos;
  return addPos(msgPos, int(ptr - underlying->getPtr()));
}

void FramedInStream::setCheckpoint() {
  if (!inMsg_) return;
  sync();
  saveCheckpoint();
}

// The checkpoint at the underlying position, where the window then starts.
void FramedInStream::saveCheckpoint() {
  underlying->setCheckpoint();
  deriveWindow();
  checkpointPos = msgPos;
  checkpointPtr = ptr;
  savedLastFrame = lastFrame;
  savedFrameRemaining = frameRemaining;
  savedMsgPos = msgPos;
}

void FramedInStream::rewind() {
  if (!inMsg_) return;
  try {
    underlying->rewind();
  } catch (...) {
    deriveWindow();
    throw;
  }
  lastFrame = savedLastFrame;
  frameRemaining = savedFrameRemaining;
  msgPos = savedMsgPos;
  deriveWindow();
}

// Moves over exhausted non-last frames (empty ones included) to the next
// frame with data, or to the exhausted last frame.
bool FramedInStream::nextFrame(bool wait) {
  sync();
  try {
    while (!lastFrame && frameRemaining == 0) {
      if (underlying->nUnread() == 0 && !underlying->check(wait, 1)) {
        deriveWindow();
        return false;
      }
      readFrameHeader(&frameRemaining, &lastFrame, false);
    }
  } catch (...) {
    deriveWindow();
    throw;
  }
  deriveWindow();
  return true;
}

bool FramedInStream::atEnd() {
  PLAT_ASSERT(inMsg_);
  // Without a header to read: payload left in the window, or the last frame
  // used up.
  if (ptr < end) return false;
  if (lastFrame && ptr - underlying->getPtr() == frameRemaining) return true;
  try {
    nextFrame(true);
  } catch (BlockException&) {
    rewind();
    throw;
  }
  return frameRemaining == 0;
}

bool FramedInStream::overrun(int itemSize) {
  PLAT_ASSERT(inMsg_);
  sync();
  bool r;
  try {
    if (frameRemaining >= itemSize) {
      r = underlyingHas(itemSize) || underlying->check(false, itemSize);
    } else if (ptr != end) {
      // The rest of this frame now; the caller comes back for more.
      r = true;
    } else {
      if (!nextFrame(false)) {
        r = false;
      } else if (frameRemaining > 0) {
        r = underlyingHas(1) || underlying->check(false, 1);
      } else {
        throw EndOfMsg();
      }
    }
  } catch (...) {
    deriveWindow();
    throw;
  }
  deriveWindow();
  return r;
}

bool FramedInStream::frameArrived() {
  PLAT_ASSERT(inMsg_);
  sync();
  bool r;
  try {
    r = underlyingHas(frameRemaining) || underlying->check(false, frameRemaining);
  } catch (...) {
    deriveWindow();
    throw;
  }
  deriveWindow();
  return r;
}

void FramedInStream::setUnderlying(InStream* in) {
  inMsg_ = false;
  underlying = in;
  deriveWindow();
}

bool FramedInStream::startMsg(bool wait) {
  if (inMsg_) return true;
  PLAT_ASSERT(underlying);
  if (!wait && underlying->nUnread() == 0 && !underlying->check(false, 1)) return false;
  try {
    readFrameHeader(&frameRemaining, &lastFrame, true);
  } catch (BlockException&) {
    if (!wait) return false;
    throw;
  }
  inMsg_ = true;
  saveCheckpoint();
  return true;
}

void FramedInStream::endMsg() {
  if (!atEnd()) throw FrameException("FramedInStream::endMsg: data left in msg");
  // Outside a message only the underlying checkpoint matters.
  sync();
  underlying->setCheckpoint();
  checkpointPos = msgPos;
  inMsg_ = false;
  deriveWindow();
}

void FramedInStream::skipMsg() {
  while (!atEnd()) {
    check(true, 1);
    ptr = end;
    setCheckpoint();
  }
}

}  // namespace rdr
