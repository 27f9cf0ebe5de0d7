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
// Piece flags in the low bits of a piece header; the length sits above.
constexpr int kFirstPiece = 2;
constexpr int kLastPiece = 1;
// A piece header is always two varint bytes, which hold 14 bits: no piece
// or whole record may be longer.
constexpr int kPieceHeaderLen = 2;
constexpr int kMaxPieceLen = ((1 << 14) - 1) >> 2;

void writePieceHeader(rdr::OutStream& os, int length, int flags) {
  rdr::writeVarU16(os, uint16_t(length * 4 | flags), kPieceHeaderLen);
}

}  // namespace

VideoEncoderRfb::PayloadWriter::PayloadWriter(rtp::VideoEncoderCallback* callback, plat::Time time,
                                              const Rect& framebuffer, const PixelFormat& pf,
                                              const Region& copied, const Region& changed,
                                              uint8_t (&headerState)[kHeaderStateLen],
                                              int maxPayload, int encoding)
    : callback_(callback), time_(time), maxPayload_(maxPayload), framebuffer_(framebuffer) {
  bufferLimit_ = kBufferLimit;
  // The frame-start payload must fit its headers and one piece header.
  if (maxPayload <= kHeaderStateLen + kPieceHeaderLen)
    throw plat::ExceptionFmt("RTP payload limit of %d bytes is too small", maxPayload);
  encoder_ = Encoder::createEncoder(encoding, this);
  if (!encoder_) throw plat::ExceptionFmt("No encoder for encoding %d", encoding);

  uint8_t frameHeader[kFrameHeaderLen];
  rdr::FixedMemOutStream fh(frameHeader, sizeof(frameHeader));
  fh.writeU32(uint32_t(framebuffer.width()));
  fh.writeU32(uint32_t(framebuffer.height()));
  pf.write(fh);

  formatNumber_ = uint16_t((headerState[0] << 8 | headerState[1]) & 0x7fff);
  if (std::memcmp(frameHeader, headerState + kPayloadHeaderLen, kFrameHeaderLen) != 0) {
    // A viewer must not mix payloads of the old and the new format, and it
    // needs the whole frame in the new one.
    formatNumber_ = uint16_t((formatNumber_ + 1) % 32768);
    covered_ = copied.united(changed);
  }
  restartPayload(kFrameStart | formatNumber_);
  payload_.writeBytes(frameHeader, kFrameHeaderLen);
  payloadStart_ = false;
  std::memcpy(headerState, payload_.data(), kHeaderStateLen);
}

VideoEncoderRfb::PayloadWriter::~PayloadWriter() = default;

void VideoEncoderRfb::PayloadWriter::restartPayload(int formatWord) {
  payload_.clear(0, kInitialPayloadRoom);
  payload_.writeU16(uint16_t(formatWord));
  pieces_ = 0;
  payloadStart_ = true;
  prevX_ = prevY_ = prevW_ = prevH_ = 0;
  prevDx_ = prevDy_ = 0;
}

void VideoEncoderRfb::PayloadWriter::emit(bool last) {
  callback_->writePacket(last, time_, payload_.length(), payload_.data(), covered_, hasCopyRect_);
  hasCopyRect_ = false;
  restartPayload(formatNumber_);
}

rdr::OutStream* VideoEncoderRfb::PayloadWriter::startRect(const Rect& r, int encoding,
                                                          bool translate) {
  if (encoding == kEncodingCopyRect) hasCopyRect_ = true;
  lengthPos_ = payload_.length();
  payload_.writeU16(0);
  openRect_ = r;
  Point tl = translate ? r.tl.subtract(framebuffer_.tl) : r.tl;
  // Differences wrap like the viewer's 32-bit sums.
  auto diff = [](int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); };
  rdr::writeVarS16(payload_, int16_t(encoding));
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
  prevDx_ = offset.x;
  prevDy_ = offset.y;
  endRect(false);
}

void VideoEncoderRfb::PayloadWriter::endRect(bool) {
  int n = payload_.length() - lengthPos_ - kPieceHeaderLen;
  if (payload_.length() <= maxPayload_ && n <= kMaxPieceLen) {
    rdr::FixedMemOutStream header(const_cast<uint8_t*>(payload_.data()) + lengthPos_,
                                  kPieceHeaderLen);
    writePieceHeader(header, n, kFirstPiece | kLastPiece);
    covered_.unionWith(Region(openRect_));
    pieces_++;
  } else {
    writePieces(n);
  }
  lengthPos_ = -1;
}

void VideoEncoderRfb::PayloadWriter::writePieces(int n) {
  spill_.clear();
  spill_.writeBytes(payload_.data() + lengthPos_ + kPieceHeaderLen, n);
  payload_.truncate(lengthPos_);
  int done = 0;
  bool first = true;
  for (;;) {
    int len = std::min({n - done, room() - kPieceHeaderLen, kMaxPieceLen});
    if (len <= 0) {
      // Not even one byte fits behind a piece header here.
      emit(false);
      continue;
    }
    bool last = done + len == n;
    writePieceHeader(payload_, len, (first ? kFirstPiece : 0) | (last ? kLastPiece : 0));
    payload_.writeBytes(spill_.data() + done, len);
    done += len;
    covered_.unionWith(Region(openRect_));
    pieces_++;
    if (last) return;
    emit(false);
    first = false;
  }
}

}  // namespace rfb
