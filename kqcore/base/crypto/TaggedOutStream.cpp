/*
 * Collects written bytes in a frame buffer and sends them as messages of length, payload and tag.
 * Writers fill the payload area between ptr and end; when it is full or flush is called,
 * finishMessage adds the length, lets the subclass protect the frame and passes it to the
 * underlying stream. Plaintext still waiting in the frame is part of the state that can be handed
 * to another stream.
 */
#include "kqcore/base/crypto/TaggedOutStream.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"

namespace crypto {

namespace {
constexpr uint32_t kOutMaxPayload = 65535;
}  // namespace

TaggedOutStream::TaggedOutStream(rdr::OutStream* out, int tagLen, int bufSize)
    : out_(out), bufSize_(bufSize ? uint32_t(bufSize) : 6600), tagLen_(uint32_t(tagLen)) {
  // A larger payload could not be described by the u16 length field.
  PLAT_ASSERT(bufSize >= 0 && bufSize_ <= kOutMaxPayload);
  frame_ = newFrame(bufSize_);
  ptr = payload();
  end = payload() + bufSize_;
}

TaggedOutStream::~TaggedOutStream() = default;

plat::MBuf<unsigned char> TaggedOutStream::newFrame(uint32_t bufSize) const {
  // Two length bytes in front and the tag behind. end stops at the payload's limit, so writers
  // cannot run into the tag's place.
  return plat::MBuf<unsigned char>(int(tagLen_ + bufSize + 2), true);
}

int TaggedOutStream::overrun(int itemSize, int nItems) {
  if (itemSize > int(bufSize_))
    throw plat::Exception("TaggedOutStream overrun: max itemSize exceeded");
  finishMessage();
  // With 6600 bytes and items of 4, 1650 fit; a request for 2000 gets 1650, a request for 10 gets
  // 10.
  int fit = int(bufSize_) / itemSize;
  return nItems < fit ? nItems : fit;
}

void TaggedOutStream::finishMessage() {
  int len = plainLen();
  // Nothing pending means no message, so repeated flushes do not emit empty ones.
  if (len == 0) return;
  frame_[0] = static_cast<unsigned char>(len >> 8);
  frame_[1] = static_cast<unsigned char>(len);
  // The length is stored first, so the subclass finds it in the frame. If it returns false nothing
  // is written here, yet the bytes are counted and the frame is reused.
  if (protectMessage()) out_->writeBytes(frame_.data(), 2 + len + int(tagLen_));
  bytesWritten_ += uint32_t(len);
  ptr = payload();
}

void TaggedOutStream::flush() {
  finishMessage();
  out_->flush();
}

int TaggedOutStream::length() {
  // Counts payload only, without length fields and tags.
  return int(bytesWritten_ + uint32_t(plainLen()));
}

int TaggedOutStream::spaceAvailable() {
  int64_t avail = out_->spaceAvailable();
  if (avail >= kUnlimited) return kUnlimited;
  // Whole frames, then the payload of a last partial frame, less what is
  // already pending.
  const int64_t overhead = int64_t(tagLen_) + 2;
  // With bufSize_ 6600 and a 16-byte tag a frame takes 6618. 20000 bytes hold 3 frames and 146
  // more, of which 128 are payload: 19800 + 128 = 19928, less what is pending.
  const int64_t frameSize = int64_t(bufSize_) + overhead;
  int64_t frames = avail / frameSize;
  int64_t space = frames * int64_t(bufSize_);
  int64_t rest = avail - frames * frameSize - overhead;
  if (rest > 0) space += rest;
  space -= plainLen();
  return space > 0 ? int(space) : 0;
}

void TaggedOutStream::serialize(rdr::OutStream& os) {
  os.writeU32(bufSize_);
  os.writeU32(bytesWritten_);
  os.writeU32(uint32_t(plainLen()));
  os.writeBytes(payload(), plainLen());
}

TaggedOutStream::State TaggedOutStream::readState(rdr::InStream& is) const {
  State s;
  s.bufSize = is.readU32();
  s.written = is.readU32();
  s.pending = is.readS32();
  if (s.bufSize == 0 || s.bufSize > kOutMaxPayload)
    throw plat::Exception("TaggedOutStream: bufSize out of range");
  // The sign is checked first, as the cast would turn a negative count into a huge one.
  if (s.pending < 0 || uint32_t(s.pending) > s.bufSize)
    throw plat::Exception("TaggedOutStream: plainLen exceeds bufSize");
  // The tag length is not in the state but comes from this stream, so both ends must be built with
  // the same one.
  s.frame = newFrame(s.bufSize);
  unsigned char* payload = s.frame.data() + 2;
  const uint8_t* p = is.readBytes(payload, s.pending);
  if (p != payload) std::memcpy(payload, p, size_t(s.pending));
  return s;
}

void TaggedOutStream::adoptState(State&& s) noexcept {
  bufSize_ = s.bufSize;
  bytesWritten_ = s.written;
  frame_ = std::move(s.frame);
  // Continues behind the pending bytes, so the next message starts with them.
  ptr = payload() + s.pending;
  end = payload() + bufSize_;
}

void TaggedOutStream::unserialize(rdr::InStream& is) {
  adoptState(readState(is));
}

}  // namespace crypto
