/*
 * Numbers and protects outgoing datagrams and filters incoming ones on their way to and from an
 * inner transport. Sending builds field, payload and tag in one reused buffer and hands it on as a
 * single range. Receiving rebuilds the 64-bit sequence from the field, checks it against the
 * replay window, has the subclass verify the tag and records the sequence last, so a wrongly
 * tagged datagram cannot move the window.
 */
#include "kqcore/base/crypto/TaggedDgram.h"

#include "kqcore/base/plat/Assert.h"

namespace crypto {

namespace {

constexpr int kMaxDatagram = 65536;
constexpr int kInitialBuffer = 1500;

}  // namespace

TaggedDgram::TaggedDgram(const plat::SharedPtr<io::Dgram>& inner, int tagLen)
    : io::DgramWrapper(inner.get()), innerShared_(inner), tagLen_(uint32_t(tagLen)) {
  int size = inner->mtu();
  if (size > kInitialBuffer) size = kInitialBuffer;
  if (size > 0) {
    recvBuf_.resize(size);
    sendBuf_.resize(size);
  }
}

TaggedDgram::~TaggedDgram() {
  // innerShared_ is released after this body, so inner is still alive here. Without this call it
  // would keep a pointer to a destroyed handler.
  if (handler_) inner->setHandler(nullptr);
}

void TaggedDgram::ensure(plat::MBuf<unsigned char>& buf, int len) {
  if (buf.length() < len) buf.resize(len);
}

void TaggedDgram::send(int count, const rdr::Bytes* ranges) {
  int payload = 0;
  for (int i = 0; i < count; i++) payload += ranges[i].length;
  const int total = kHeaderLen + payload + tagLen();
  ensure(sendBuf_, total);
  unsigned char* d = sendBuf_.data();
  const uint32_t field = uint32_t(nextSend_);
  d[0] = static_cast<unsigned char>(field >> 24);
  d[1] = static_cast<unsigned char>(field >> 16);
  d[2] = static_cast<unsigned char>(field >> 8);
  d[3] = static_cast<unsigned char>(field);
  protect(count, ranges, kHeaderLen, d, d + kHeaderLen);
  // Moves on after protect, so nextSendSequence() still gives this datagram's number while the
  // subclass works.
  nextSend_++;
  rdr::Bytes whole{total, d};
  inner->send(1, &whole);
}

bool TaggedDgram::reconstruct(uint32_t field, uint64_t* sequence) const {
  // The wrapped difference, read as signed, picks the nearest number: after 0xfffffff0, field 5
  // differs by 21 and gives 0x100000005. After 5, field 0xffffffff differs by -6, which would fall
  // below zero and is refused.
  const int32_t d = int32_t(field - uint32_t(lastAccepted_));
  if (d < 0 && uint64_t(-int64_t(d)) > lastAccepted_) return false;
  if (d > 0 && lastAccepted_ > UINT64_MAX - (uint64_t(1) << 32)) return false;
  *sequence = lastAccepted_ + uint64_t(int64_t(d));
  return true;
}

bool TaggedDgram::replayed(uint64_t sequence) const {
  if (sequence < windowBase_) return true;
  // Numbers beyond the window count as new; mark slides the window over them once the tag is
  // verified.
  if (sequence >= windowBase_ + kWindow) return false;
  const uint64_t off = sequence - windowBase_;
  return (window_[off / 32] >> (off % 32)) & 1;
}

void TaggedDgram::mark(uint64_t sequence) {
  // The latest accepted number, not the highest: 649 arriving after 650 sets it back to 649.
  lastAccepted_ = sequence;
  if (sequence >= windowBase_ + kWindow) {
    // Slide so that the sequence lies in the last word.
    const uint64_t newWord = sequence / 32 - (kWindow / 32 - 1);
    // For 300, newWord is 9 - 7 = 2, so the window starts at 64 and two words drop out. A shift of
    // 8 or more words clears it.
    const uint64_t shift = newWord - windowBase_ / 32;
    for (int w = 0; w < kWindow / 32; w++)
      window_[w] = shift < uint64_t(kWindow / 32 - w) ? window_[w + int(shift)] : 0;
    windowBase_ = newWord * 32;
  }
  const int64_t pos = int64_t(sequence - windowBase_);
  PLAT_ASSERT(pos >= 0);
  window_[pos / 32] |= uint32_t(1) << (pos % 32);
}

std::optional<rdr::Bytes> TaggedDgram::receive() {
  for (;;) {
    std::optional<rdr::Bytes> dg = inner->receive();
    if (!dg) return std::nullopt;
    const int len = dg->length;
    const unsigned char* d = dg->data;
    if (len >= kMaxDatagram || len < tagLen() + kHeaderLen) continue;
    const uint32_t field =
        (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]);
    uint64_t sequence;
    if (!reconstruct(field, &sequence) || replayed(sequence)) continue;
    const int payload = len - tagLen() - kHeaderLen;
    ensure(recvBuf_, payload);
    if (!unprotect(payload, d + kHeaderLen, kHeaderLen, d, recvBuf_.data(), tagLen(),
                   d + kHeaderLen + payload, sequence))
      continue;
    mark(sequence);
    return rdr::Bytes{payload, recvBuf_.data()};
  }
}

void TaggedDgram::setHandler(io::DgramHandler* handler) {
  if (!handler_ && handler)
    inner->setHandler(this);
  else if (handler_ && !handler)
    inner->setHandler(nullptr);
  handler_ = handler;
}

void TaggedDgram::dgramReadable(io::Dgram*) {
  if (handler_) handler_->dgramReadable(this);
}

void TaggedDgram::notifyReadable() {
  if (handler_) handler_->dgramReadable(this);
}

int TaggedDgram::mtu() {
  int m = inner->mtu() - tagLen() - kHeaderLen;
  return m > 0 ? m : 0;
}

int TaggedDgram::maxRecvSize() {
  int m = inner->maxRecvSize() - tagLen() - kHeaderLen;
  return m > 0 ? m : 0;
}

void TaggedDgram::raiseMaxRecvSize(int size) {
  inner->raiseMaxRecvSize(size + tagLen() + kHeaderLen);
}

int64_t TaggedDgram::maxRate() {
  return io::rateLessHeaders(inner->maxRate(), mtu(), tagLen() + kHeaderLen);
}

}  // namespace crypto
