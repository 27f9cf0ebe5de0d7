/*
 * Packs one frame's rectangle records into payloads of at most maxPayload bytes. The constructor
 * writes the frame header; then the encoder calls startRect, writes its data straight into the
 * payload and calls endRect, which completes the record in place or has writeFragments cut it.
 * emit passes the current payload to the callback and starts the next one in the same buffer. The
 * prev fields, which differences are taken against, return to zero with each payload, while
 * covered_ grows over the whole frame.
 */
#include "kqcore/libs/rfb/VideoPayloadWriter.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/VarInt.h"

namespace rfb {

namespace {

constexpr int kFrameStart = 0x8000;
constexpr int kInitialPayloadRoom = 24576;
// Fragment flags in the low bits of a fragment header; the length sits above.
constexpr int kFirstFragment = 2;
constexpr int kLastFragment = 1;
// A fragment header is always two varint bytes, which hold 14 bits: no fragment
// or whole record may be longer.
constexpr int kFragmentHeaderLen = 2;
// The two low bits carry the flags, which leaves 12 for the length: 4095 * 4 | 3 = 16383, the
// largest 14-bit value.
constexpr int kMaxFragmentLen = ((1 << 14) - 1) >> 2;

// Takes two bytes even for a small value, because startRect reserves them before the length is
// known. A whole record of 10 bytes gives 10 * 4 | 3 = 43.
void writeFragmentHeader(rdr::OutStream& os, int length, int flags) {
  rdr::writeVarU16(os, uint16_t(length * 4 | flags), kFragmentHeaderLen);
}

}  // namespace

VideoEncoderRfb::PayloadWriter::PayloadWriter(rtp::VideoEncoderCallback* callback, plat::Time time,
                                              const Rect& framebuffer, const PixelFormat& pf,
                                              const Region& copied, const Region& changed,
                                              uint8_t (&headerState)[kHeaderStateLen],
                                              int maxPayload, int encoding)
    : callback_(callback), time_(time), maxPayload_(maxPayload), framebuffer_(framebuffer) {
  bufferLimit_ = kBufferLimit;
  // The frame-start payload must fit its headers and one fragment header.
  if (maxPayload <= kHeaderStateLen + kFragmentHeaderLen)
    throw plat::ExceptionFmt("RTP payload limit of %d bytes is too small", maxPayload);
  // This check and the one above come before headerState is written, so when either throws, the
  // caller's format number stays as it was.
  encoder_ = Encoder::createEncoder(encoding, this);
  if (!encoder_) throw plat::ExceptionFmt("No encoder for encoding %d", encoding);

  uint8_t frameHeader[kFrameHeaderLen];
  rdr::FixedMemOutStream fh(frameHeader, sizeof(frameHeader));
  fh.writeU32(uint32_t(framebuffer.width()));
  fh.writeU32(uint32_t(framebuffer.height()));
  pf.write(fh);

  // headerState begins with the last format word, frame-start bit included; the mask drops that
  // bit, so 0x8005 gives 5.
  formatNumber_ = uint16_t((headerState[0] << 8 | headerState[1]) & 0x7fff);
  if (std::memcmp(frameHeader, headerState + kPayloadHeaderLen, kFrameHeaderLen) != 0) {
    // A viewer must not mix payloads of the old and the new format, and it
    // needs the whole frame in the new one.
    formatNumber_ = uint16_t((formatNumber_ + 1) % 32768);
    covered_ = copied.united(changed);
  }
  restartPayload(kFrameStart | formatNumber_);
  payload_.writeBytes(frameHeader, kFrameHeaderLen);
  // restartPayload has just set this, but takePayloadStart must not report the frame's first
  // payload.
  payloadStart_ = false;
  std::memcpy(headerState, payload_.data(), kHeaderStateLen);
}

VideoEncoderRfb::PayloadWriter::~PayloadWriter() = default;

void VideoEncoderRfb::PayloadWriter::restartPayload(int formatWord) {
  payload_.clear(0, kInitialPayloadRoom);
  payload_.writeU16(uint16_t(formatWord));
  fragments_ = 0;
  payloadStart_ = true;
  prevX_ = prevY_ = prevW_ = prevH_ = 0;
  prevDx_ = prevDy_ = 0;
}

// The callback gets a pointer into payload_ and must be done with it on return, because
// restartPayload reuses the buffer.
void VideoEncoderRfb::PayloadWriter::emit(bool last) {
  callback_->writePacket(last, time_, payload_.length(), payload_.data(), covered_, hasCopyRect_);
  hasCopyRect_ = false;
  restartPayload(formatNumber_);
}

rdr::OutStream* VideoEncoderRfb::PayloadWriter::startRect(const Rect& r, int encoding,
                                                          bool translate) {
  if (encoding == kEncodingCopyRect) hasCopyRect_ = true;
  // Kept as an offset, which stays valid if the buffer moves while the encoder writes. endRect
  // fills the two bytes reserved here, so each startRect needs its endRect before the next one.
  lengthPos_ = payload_.length();
  payload_.writeU16(0);
  openRect_ = r;
  Point tl = translate ? r.tl.subtract(framebuffer_.tl) : r.tl;
  // Differences wrap like the viewer's 32-bit sums.
  auto diff = [](int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); };
  rdr::writeVarS16(payload_, int16_t(encoding));
  // After a 64 by 16 rectangle at (10,20), its right neighbour of the same size at (74,20) is
  // written as 64, 0, 0, 0.
  rdr::writeVarS32(payload_, diff(tl.x, prevX_));
  rdr::writeVarS32(payload_, diff(tl.y, prevY_));
  rdr::writeVarS32(payload_, diff(r.width(), prevW_));
  rdr::writeVarS32(payload_, diff(r.height(), prevH_));
  prevX_ = tl.x;
  prevY_ = tl.y;
  prevW_ = r.width();
  prevH_ = r.height();
  return &payload_;
}

void VideoEncoderRfb::PayloadWriter::writeCopyRect(const Rect& r, const Point& offset) {
  rdr::OutStream* os = startRect(r, kEncodingCopyRect, true);
  rdr::writeVarS32(*os, int32_t(uint32_t(offset.x) - uint32_t(prevDx_)));
  rdr::writeVarS32(*os, int32_t(uint32_t(offset.y) - uint32_t(prevDy_)));
  // Set before endRect, which may start a new payload and reset these to 0; set afterwards, they
  // would be wrong for the first offset in that payload.
  prevDx_ = offset.x;
  prevDy_ = offset.y;
  endRect(false);
}

void VideoEncoderRfb::PayloadWriter::endRect(bool) {
  int n = payload_.length() - lengthPos_ - kFragmentHeaderLen;
  if (payload_.length() <= maxPayload_ && n <= kMaxFragmentLen) {
    rdr::FixedMemOutStream header(const_cast<uint8_t*>(payload_.data()) + lengthPos_,
                                  kFragmentHeaderLen);
    writeFragmentHeader(header, n, kFirstFragment | kLastFragment);
    covered_.unionWith(Region(openRect_));
    fragments_++;
  } else {
    writeFragments(n);
  }
  lengthPos_ = -1;
}

// emit clears payload_, so the record moves to spill_ first. With a limit of 1200 bytes, a record
// of 298 bytes at offset 1000 gives a first fragment of 198 bytes behind its header; the next
// payload starts with the 2-byte format word and takes the other 100.
void VideoEncoderRfb::PayloadWriter::writeFragments(int n) {
  spill_.clear();
  spill_.writeBytes(payload_.data() + lengthPos_ + kFragmentHeaderLen, n);
  payload_.truncate(lengthPos_);
  int done = 0;
  bool first = true;
  for (;;) {
    int len = std::min({n - done, room() - kFragmentHeaderLen, kMaxFragmentLen});
    if (len <= 0) {
      // Not even one byte fits behind a fragment header here.
      emit(false);
      // A new payload holds just the format word, and the constructor refused limits too small for
      // the headers, so the next pass writes at least one byte and the loop ends.
      continue;
    }
    bool last = done + len == n;
    writeFragmentHeader(payload_, len, (first ? kFirstFragment : 0) | (last ? kLastFragment : 0));
    payload_.writeBytes(spill_.data() + done, len);
    done += len;
    covered_.unionWith(Region(openRect_));
    fragments_++;
    // The payload stays open, so the next rectangle can follow the last fragment.
    if (last) return;
    emit(false);
    first = false;
  }
}

}  // namespace rfb
