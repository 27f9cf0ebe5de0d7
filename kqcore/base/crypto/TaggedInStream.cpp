#include "kqcore/base/crypto/TaggedInStream.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {
// Keeps a state read back from another process from asking for absurd memory.
constexpr uint32_t kMaxBufSize = 1u << 24;
constexpr uint32_t kMaxPayload = 65535;
}  // namespace

TaggedInStream::TaggedInStream(rdr::InStream* in, int tagLen, bool inPlace, int bufSize)
    : in_(in),
      tagLen_(uint32_t(tagLen)),
      bufSize_(bufSize ? uint32_t(bufSize) : 16800),
      inPlace_(inPlace) {
  PLAT_ASSERT(tagLen >= 0 && tagLen <= 64 && bufSize >= 0);
  allocate(bufSize_);
  ptr = end = checkpointPtr = plain_.data();
  in_->setCheckpoint();
}

TaggedInStream::~TaggedInStream() = default;

void TaggedInStream::allocate(uint32_t bufSize) {
  bufSize_ = bufSize;
  plain_.clear();
  plain_.assign(nullptr, 0, int(bufSize));
  cipher_.clear();
  if (!inPlace_) cipher_.assign(nullptr, 0, int(bufSize));
}

bool TaggedInStream::hasPendingData() const {
  return end + recvPlain_ > checkpointPtr || inMsg_ || verdictPending_;
}

void TaggedInStream::acceptMessage() {
  end += recvPlain_;
  recvPlain_ = 0;
  recvCipher_ = 0;
}

void TaggedInStream::setVerdict(const char* failure) {
  verdictPending_ = false;
  if (failure)
    failure_ = plat::strDup(failure);
  else
    acceptMessage();
  Callback* cb = cb_;
  PLAT_ASSERT(cb);
  cb->verdictReady(this);
}

bool TaggedInStream::overrun(int itemSize) {
  if (verdictPending_) return false;
  if (!failure_.isNull()) throw plat::Exception(failure_.c_str());

  unsigned char* base = plain_.data();
  if (checkpointPtr != base) {
    size_t dist = size_t(checkpointPtr - base);
    size_t keep = size_t(end + recvPlain_ - checkpointPtr);
    std::memmove(base, checkpointPtr, keep);
    posBase_ += uint32_t(dist);
    ptr -= dist;
    end -= dist;
    checkpointPtr -= dist;
  }
  if (end - ptr >= itemSize) return true;

  while (!verdictPending_) {
    if (!inMsg_) {
      if (in_->nUnread() == 0 && !in_->check(false, 1)) return false;
      unsigned char header[2];
      const uint8_t* h = in_->readBytes(header, 2);
      remaining_ = (uint32_t(h[0]) << 8) | h[1];
      inMsg_ = true;
      std::memcpy(header, h, 2);
      processHeader(header);
      in_->setCheckpoint();
    }
    if (remaining_ > 0) {
      // Out of place, the whole ciphertext received so far will become
      // plaintext behind the window, not only what is decrypted yet.
      uint32_t used = uint32_t(end - base) + (inPlace_ ? recvPlain_ : recvCipher_);
      uint32_t room = bufSize_ - used;
      uint32_t m = remaining_ < room ? remaining_ : room;
      if (m == 0) {
        if (end > ptr) return true;
        throw plat::ExceptionFmt("TaggedInStream: message too large");
      }
      if (in_->nUnread() == 0 && !in_->check(false, 1)) return false;
      int k = in_->nUnread() < int(m) ? in_->nUnread() : int(m);
      rdr::Bytes b = in_->takeBytes(k);
      unsigned char* dest = inPlace_ ? plainTail() : cipher_.data() + recvCipher_;
      std::memcpy(dest, b.data, size_t(k));
      remaining_ -= uint32_t(k);
      if (inPlace_)
        recvPlain_ += uint32_t(k);
      else
        recvCipher_ += uint32_t(k);
      processPayload(dest, k);
      in_->setCheckpoint();
    }
    if (remaining_ == 0) {
      unsigned char tag[64];
      const uint8_t* t = in_->readBytes(tag, int(tagLen_));
      if (t != tag) std::memcpy(tag, t, tagLen_);
      bool accepted = checkTag(tag);
      verdictPending_ = !accepted;
      in_->setCheckpoint();
      inMsg_ = false;
      if (accepted) acceptMessage();
    }
    if (end - ptr >= itemSize) break;
  }
  return end - ptr >= itemSize;
}

void TaggedInStream::serializePtrOut(rdr::OutStream& os, const uint8_t* p) {
  int64_t offset = p - plain_.data();
  if (offset < 0 || offset > int64_t(bufSize_))
    throw plat::Exception("TaggedInStream::serializePtrOut: ptr exceeds bufSize");
  os.writeU32(uint32_t(offset));
}

uint32_t TaggedInStream::serializePtrIn(rdr::InStream& is) {
  uint32_t v = is.readU32();
  if (v > bufSize_) throw plat::Exception("TaggedInStream::serializePtrIn: ptr exceeds bufSize");
  return v;
}

void TaggedInStream::serialize(rdr::OutStream& os) {
  os.writeU32(bufSize_);
  os.writeU32(posBase_);
  os.writeU32(remaining_);
  os.writeU32(uint32_t(checkpointPos));
  os.writeU8(rewindable ? 1 : 0);
  os.writeU8(inMsg_ ? 1 : 0);
  serializePtrOut(os, checkpointPtr);
  serializePtrOut(os, ptr);
  serializePtrOut(os, end);
  os.writeU32(recvPlain_);
  os.writeU32(recvCipher_);
  os.writeBytes(checkpointPtr, int(end + recvPlain_ - checkpointPtr));
  if (!inPlace_) os.writeBytes(cipher_.data(), int(recvCipher_));
}

void TaggedInStream::unserialize(rdr::InStream& is) {
  uint32_t bufSize = is.readU32();
  if (bufSize == 0 || bufSize > kMaxBufSize)
    throw plat::Exception("TaggedInStream: bufSize out of range");
  allocate(bufSize);
  ptr = end = checkpointPtr = plain_.data();
  posBase_ = is.readU32();
  uint32_t remaining = is.readU32();
  int checkpointPosIn = is.readS32();
  bool rewindableIn = is.readU8() != 0;
  bool inMsg = is.readU8() != 0;
  uint32_t cp = serializePtrIn(is);
  uint32_t rp = serializePtrIn(is);
  uint32_t ep = serializePtrIn(is);
  uint32_t recvPlain = serializePtrIn(is);
  uint32_t recvCipher = serializePtrIn(is);
  // The window must lie inside the buffer, in order, and a message cannot
  // hold more than the length field allows.
  // Out of place, the plaintext is never ahead of the ciphertext, and all
  // of the received ciphertext must have room as plaintext behind the window.
  const uint32_t received = inPlace_ ? recvPlain : recvCipher;
  if (cp > rp || rp > ep || uint64_t(ep) + recvPlain > bufSize || remaining > kMaxPayload ||
      (inPlace_ && recvCipher != 0) || (!inPlace_ && recvPlain > recvCipher) ||
      uint64_t(ep) + received > bufSize || uint64_t(remaining) + received > kMaxPayload ||
      (!inMsg && (remaining != 0 || recvPlain != 0 || recvCipher != 0)))
    throw plat::Exception("TaggedInStream: inconsistent state");
  unsigned char* base = plain_.data();
  int plainBytes = int(ep + recvPlain - cp);
  const uint8_t* p = is.readBytes(base + cp, plainBytes);
  if (p != base + cp) std::memcpy(base + cp, p, size_t(plainBytes));
  if (!inPlace_) {
    p = is.readBytes(cipher_.data(), int(recvCipher));
    if (p != cipher_.data()) std::memcpy(cipher_.data(), p, recvCipher);
  }
  remaining_ = remaining;
  checkpointPos = checkpointPosIn;
  rewindable = rewindableIn;
  inMsg_ = inMsg;
  checkpointPtr = base + cp;
  ptr = base + rp;
  end = base + ep;
  recvPlain_ = recvPlain;
  recvCipher_ = recvCipher;
  verdictPending_ = false;
  failure_ = plat::String();
}

}  // namespace crypto
