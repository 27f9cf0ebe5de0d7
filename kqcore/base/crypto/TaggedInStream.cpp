/*
 * Turns a stream of tagged messages into plain readable bytes. overrun does the work: it reads
 * header, payload and tag from the underlying stream, passes each to the subclass, and moves end
 * over the new plaintext once the tag is accepted. The plaintext buffer thus holds the readable
 * window from checkpointPtr to end, followed by recvPlain_ bytes that are not yet accepted. A
 * subclass may defer its verdict, and reading then stops until setVerdict is called. The state can
 * be written out and taken over by another stream.
 */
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
  plain_ = plat::MBuf<unsigned char>(int(bufSize_), true);
  if (!inPlace_) cipher_ = plat::MBuf<unsigned char>(int(bufSize_), true);
  ptr = end = checkpointPtr = plain_.data();
  in_->setCheckpoint();
}

TaggedInStream::~TaggedInStream() = default;

bool TaggedInStream::hasPendingData() const {
  return end + recvPlain_ > checkpointPtr || inMsg_ || verdictPending_;
}

// The plaintext already lies directly behind end, so accepting it means moving end; nothing is
// copied.
void TaggedInStream::acceptMessage() {
  end += recvPlain_;
  recvPlain_ = 0;
  recvCipher_ = 0;
}

// A failure is stored and thrown by the next overrun, and its plaintext stays beyond end, out of
// the reader's reach. The pending flag is cleared before the callback runs, so the callback can
// read at once. A callback must have been set by then.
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
  // Moves the bytes from the checkpoint on to the buffer start to gain room, including plaintext
  // not yet accepted. posBase_ grows by the same distance to keep pos() steady: with checkpoint
  // 400 and ptr 500, ptr becomes 100 and posBase_ gains 400.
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
      // Without input the call gives up here, but inMsg_, remaining_ and the counts keep the
      // progress, so the next call resumes inside the same message.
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
      // With bufSize_ 16800, end at 16000 and 500 bytes received, 300 are left. As m never exceeds
      // room, used cannot pass bufSize_ and the subtraction cannot wrap.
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
      // The counts are already advanced: in place, plainTail() now points behind these bytes. Out
      // of place, recvPlain_ has not moved, so plainTail() is where their plaintext belongs.
      processPayload(dest, k);
      in_->setCheckpoint();
    }
    // A message with an empty payload comes straight here after its header.
    if (remaining_ == 0) {
      // Large enough because the constructor limits tagLen to 64.
      unsigned char tag[64];
      const uint8_t* t = in_->readBytes(tag, int(tagLen_));
      if (t != tag) std::memcpy(tag, t, tagLen_);
      bool accepted = checkTag(tag);
      // A deferred verdict ends the loop, so no further message is read until it arrives.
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

uint32_t TaggedInStream::serializePtrIn(rdr::InStream& is, uint32_t bufSize) const {
  uint32_t v = is.readU32();
  if (v > bufSize) throw plat::Exception("TaggedInStream::serializePtrIn: ptr exceeds bufSize");
  return v;
}

// The order of the writes is the format readState expects, so change both together. Bytes before
// the checkpoint are left out. A pending verdict is not recorded, and readState refuses payload
// counts outside a message, so write the state when no verdict is pending.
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

// Fills a local State and throws before any member changes, which is why a refused state leaves
// the stream untouched.
TaggedInStream::State TaggedInStream::readState(rdr::InStream& is) const {
  State s;
  s.bufSize = is.readU32();
  if (s.bufSize == 0 || s.bufSize > kMaxBufSize)
    throw plat::Exception("TaggedInStream: bufSize out of range");
  s.posBase = is.readU32();
  s.remaining = is.readU32();
  s.checkpointPos = is.readS32();
  s.rewindable = is.readU8() != 0;
  s.inMsg = is.readU8() != 0;
  s.checkpoint = serializePtrIn(is, s.bufSize);
  s.read = serializePtrIn(is, s.bufSize);
  s.end = serializePtrIn(is, s.bufSize);
  s.recvPlain = serializePtrIn(is, s.bufSize);
  s.recvCipher = serializePtrIn(is, s.bufSize);
  // The window must lie inside the buffer, in order, and a message cannot
  // hold more than the length field allows.
  // Out of place, the plaintext is never ahead of the ciphertext, and all
  // of the received ciphertext must have room as plaintext behind the window.
  const uint32_t received = inPlace_ ? s.recvPlain : s.recvCipher;
  // For example, bufSize 16800 with end 16000 and 900 received bytes is refused, as 16900 does not
  // fit. So is remaining 60000 with 6000 received, as 66000 exceeds the length field.
  if (s.checkpoint > s.read || s.read > s.end || uint64_t(s.end) + s.recvPlain > s.bufSize ||
      s.remaining > kMaxPayload || (inPlace_ && s.recvCipher != 0) ||
      (!inPlace_ && s.recvPlain > s.recvCipher) || uint64_t(s.end) + received > s.bufSize ||
      uint64_t(s.remaining) + received > kMaxPayload ||
      (!s.inMsg && (s.remaining != 0 || s.recvPlain != 0 || s.recvCipher != 0)))
    throw plat::Exception("TaggedInStream: inconsistent state");
  s.plain = plat::MBuf<unsigned char>(int(s.bufSize), true);
  // The bytes go back to their old offset, so the stored offsets stay valid in the new buffer.
  unsigned char* at = s.plain.data() + s.checkpoint;
  const int plainBytes = int(s.end + s.recvPlain - s.checkpoint);
  const uint8_t* p = is.readBytes(at, plainBytes);
  // readBytes may return a pointer to bytes held elsewhere, in which case they still have to be
  // copied.
  if (p != at) std::memcpy(at, p, size_t(plainBytes));
  if (!inPlace_) {
    s.cipher = plat::MBuf<unsigned char>(int(s.bufSize), true);
    p = is.readBytes(s.cipher.data(), int(s.recvCipher));
    if (p != s.cipher.data()) std::memcpy(s.cipher.data(), p, s.recvCipher);
  }
  return s;
}

void TaggedInStream::adoptState(State&& s) noexcept {
  bufSize_ = s.bufSize;
  plain_ = std::move(s.plain);
  cipher_ = std::move(s.cipher);
  // Taken after the move, since the pointers below must refer to the adopted buffer.
  unsigned char* base = plain_.data();
  posBase_ = s.posBase;
  remaining_ = s.remaining;
  checkpointPos = s.checkpointPos;
  rewindable = s.rewindable;
  inMsg_ = s.inMsg;
  checkpointPtr = base + s.checkpoint;
  ptr = base + s.read;
  end = base + s.end;
  recvPlain_ = s.recvPlain;
  recvCipher_ = s.recvCipher;
  verdictPending_ = false;
  failure_ = plat::String();
}

void TaggedInStream::unserialize(rdr::InStream& is) {
  adoptState(readState(is));
}

}  // namespace crypto
