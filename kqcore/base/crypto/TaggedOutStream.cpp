#include "kqcore/base/crypto/TaggedOutStream.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"

namespace crypto {

namespace {
constexpr uint32_t kMaxPayload = 65535;
}  // namespace

TaggedOutStream::TaggedOutStream(rdr::OutStream* out, int tagLen, int bufSize)
    : out_(out), bufSize_(bufSize ? uint32_t(bufSize) : 6600), tagLen_(uint32_t(tagLen)) {
  // A larger payload could not be described by the u16 length field.
  PLAT_ASSERT(bufSize >= 0 && bufSize_ <= kMaxPayload);
  allocate(bufSize_);
}

TaggedOutStream::~TaggedOutStream() = default;

void TaggedOutStream::allocate(uint32_t bufSize) {
  bufSize_ = bufSize;
  frame_.clear();
  frame_.setWipe(true);
  frame_.assign(nullptr, 0, int(tagLen_ + bufSize_ + 2));
  ptr = payload();
  end = payload() + bufSize_;
}

int TaggedOutStream::overrun(int itemSize, int nItems) {
  if (itemSize > int(bufSize_))
    throw plat::Exception("TaggedOutStream overrun: max itemSize exceeded");
  finishMessage();
  int fit = int(bufSize_) / itemSize;
  return nItems < fit ? nItems : fit;
}

void TaggedOutStream::finishMessage() {
  int len = plainLen();
  if (len == 0) return;
  frame_[0] = static_cast<unsigned char>(len >> 8);
  frame_[1] = static_cast<unsigned char>(len);
  if (protectMessage()) out_->writeBytes(frame_.data(), 2 + len + int(tagLen_));
  bytesWritten_ += uint32_t(len);
  ptr = payload();
}

void TaggedOutStream::flush() {
  finishMessage();
  out_->flush();
}

int TaggedOutStream::length() {
  return int(bytesWritten_ + uint32_t(plainLen()));
}

int TaggedOutStream::spaceAvailable() {
  int64_t avail = out_->spaceAvailable();
  if (avail >= kUnlimited) return kUnlimited;
  // Whole frames, then the payload of a last partial frame, less what is
  // already pending.
  const int64_t overhead = int64_t(tagLen_) + 2;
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

void TaggedOutStream::unserialize(rdr::InStream& is) {
  uint32_t bufSize = is.readU32();
  uint32_t written = is.readU32();
  int32_t pending = is.readS32();
  if (bufSize == 0 || bufSize > kMaxPayload)
    throw plat::Exception("TaggedOutStream: bufSize out of range");
  if (pending < 0 || uint32_t(pending) > bufSize)
    throw plat::Exception("TaggedOutStream: plainLen exceeds bufSize");
  allocate(bufSize);
  bytesWritten_ = written;
  const uint8_t* p = is.readBytes(payload(), pending);
  if (p != payload()) std::memcpy(payload(), p, size_t(pending));
  ptr = payload() + pending;
}

}  // namespace crypto
