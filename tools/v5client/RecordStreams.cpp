/*
 * Carries a byte stream as length-prefixed records, each sealed or opened with a per-direction key
 * and counter. Written bytes gather in a buffer until it is full or flushed, then go out as one
 * record; on the reading side, running short of data pulls in whole records and appends their
 * verified plaintext to what is still unread. The counters are not sent, so both ends must start
 * from the same value and handle the same records in the same order. Keys must be set before the
 * first record passes.
 */
#include "tools/v5client/RecordStreams.h"

#include <mbedtls/gcm.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/String.h"
#include "tools/refviewer/ViewerError.h"

namespace v5client {

namespace {

// The largest length the u16 field can hold.
constexpr int kMaxRecord = 65535;

}  // namespace

RecordKey::RecordKey() : hmacKey_(0, true) {}

RecordKey::~RecordKey() {
  if (gcm_) {
    mbedtls_gcm_free(gcm_);
    delete gcm_;
  }
}

// The context is created once and reused when the key is set again. The nonce starts over from the
// given value each time.
void RecordKey::setAesGcm(const unsigned char* key, int keyLen, const unsigned char nonce[12]) {
  if (!gcm_) {
    gcm_ = new mbedtls_gcm_context;
    mbedtls_gcm_init(gcm_);
  }
  if (mbedtls_gcm_setkey(gcm_, MBEDTLS_CIPHER_ID_AES, key, unsigned(keyLen) * 8) != 0)
    throw std::invalid_argument("bad AES-GCM key");
  counter_.assign(nonce, nonce + 12);
  kind_ = Kind::AesGcm;
}

void RecordKey::setHmacSha1(const unsigned char key[64], const unsigned char counter[16]) {
  hmacKey_ = secretOf(key, 64);
  counter_.assign(counter, counter + 16);
  kind_ = Kind::HmacSha1;
}

// Adds one with the lowest byte first and stops at the first byte that does not wrap: ff ff 03
// becomes 00 00 04.
void RecordKey::step() {
  for (unsigned char& b : counter_)
    if (++b) break;
}

// The receiver computes this with its own counter, so a repeated or reordered record does not
// match its tag.
void RecordKey::hmacTag(const unsigned char* data, int len, unsigned char* tag) const {
  unsigned char lenBytes[2] = {uint8_t(len >> 8), uint8_t(len)};
  crypto::HmacSha mac(160, hmacKey_.length(), hmacKey_.data());
  mac.update(int(counter_.size()), counter_.data());
  mac.update(2, lenBytes);
  mac.update(len, data);
  mac.final(tag, 20);
}

// The counter steps only after success; a throw leaves it where it was.
void RecordKey::seal(unsigned char* data, int len, unsigned char* tag) {
  unsigned char lenBytes[2] = {uint8_t(len >> 8), uint8_t(len)};
  if (kind_ == Kind::AesGcm) {
    if (mbedtls_gcm_crypt_and_tag(gcm_, MBEDTLS_GCM_ENCRYPT, size_t(len), counter_.data(), 12,
                                  lenBytes, 2, data, data, 16, tag) != 0)
      throw std::runtime_error("AES-GCM encryption failed");
  } else if (kind_ == Kind::HmacSha1) {
    hmacTag(data, len, tag);
  } else {
    throw std::logic_error("record written before the keys were set");
  }
  step();
}

bool RecordKey::open(unsigned char* data, int len, const unsigned char* tag) {
  unsigned char lenBytes[2] = {uint8_t(len >> 8), uint8_t(len)};
  if (kind_ == Kind::AesGcm) {
    if (mbedtls_gcm_auth_decrypt(gcm_, size_t(len), counter_.data(), 12, lenBytes, 2, tag, 16, data,
                                 data) != 0)
      return false;
  } else if (kind_ == Kind::HmacSha1) {
    unsigned char expected[20];
    hmacTag(data, len, expected);
    // The comparison takes the same time wherever the tags differ, so timing does not tell how
    // many bytes matched.
    if (!plat::constantTimeEqual(expected, tag, 20)) return false;
  } else {
    return false;
  }
  step();
  return true;
}

// The size is forced into 16 to 65535: 0 becomes 16, and 100000 becomes 65535 to suit the length
// field.
RecordOutStream::RecordOutStream(rdr::OutStream* out, int maxRecord)
    : out_(out), buf_(size_t(std::clamp(maxRecord, 16, kMaxRecord))) {
  ptr = buf_.data();
  end = ptr + buf_.size();
}

// Seals a copy, not buf_ itself, because replayLastRecord needs the finished bytes later. Five
// bytes under AES-GCM make a record of 2 + 5 + 16 = 23. An empty buffer sends nothing, since the
// reader refuses empty records.
void RecordOutStream::finishRecord() {
  int len = int(ptr - buf_.data());
  if (len == 0) return;
  int tagLen = key_.tagBytes();
  last_.resize(size_t(2 + len + tagLen));
  last_[0] = uint8_t(len >> 8);
  last_[1] = uint8_t(len);
  std::memcpy(last_.data() + 2, buf_.data(), size_t(len));
  key_.seal(last_.data() + 2, len, last_.data() + 2 + len);
  if (corruptNext_) {
    // The last byte belongs to the tag. Changing it after sealing leaves payload and counter
    // correct, so just the tag check can fail.
    last_.back() ^= 0x01;
    corruptNext_ = false;
  }
  out_->writeBytes(last_.data(), int(last_.size()));
  written_ += len;
  records_++;
  ptr = buf_.data();
}

void RecordOutStream::flush() {
  finishRecord();
  out_->flush();
}

// Sends what is buffered and returns how many whole items fit the emptied buffer: with 1000 bytes
// and 4-byte items that is 250, or nItems if fewer are wanted.
int RecordOutStream::overrun(int itemSize, int nItems) {
  if (itemSize > int(buf_.size())) throw std::length_error("item larger than a record");
  finishRecord();
  int fit = int(buf_.size()) / itemSize;
  return fit < nItems ? fit : nItems;
}

// Neither the counter nor the record count moves, so the copy carries a tag for a counter the peer
// has already passed.
void RecordOutStream::replayLastRecord() {
  if (last_.empty()) return;
  out_->writeBytes(last_.data(), int(last_.size()));
  out_->flush();
}

RecordInStream::RecordInStream(rdr::InStream* in) : in_(in) {
  // Overrun reads on only while it holds less than 65535 bytes, and one record adds at most 65535,
  // so twice that is enough.
  buf_.reserve(2 * kMaxRecord);
  ptr = end = buf_.data();
  setRewindable(false);
}

bool RecordInStream::overrun(int itemSize) {
  // Keep what is unread, then append whole records until the item fits.
  size_t unread = size_t(end - ptr);
  size_t start = size_t(ptr - buf_.data());
  // Bytes dropped from the front are counted here, which keeps pos() steady while the unread rest
  // moves to the start of the buffer.
  consumed_ += int64_t(start);
  if (unread) std::memmove(buf_.data(), ptr, unread);
  buf_.resize(unread);
  // What fits: a record more than an item of up to one record's size.
  int want = std::min(itemSize, kMaxRecord);
  while (int(buf_.size()) < want || buf_.empty()) readRecord();
  ptr = buf_.data();
  end = ptr + buf_.size();
  return true;
}

void RecordInStream::readRecord() {
  // Checked before the length is read, so nothing is taken from the stream below without a key.
  if (key_.kind() == RecordKey::Kind::None)
    refviewer::protocolError("protected record before the keys were set");
  int len = in_->readU16();
  if (len == 0) refviewer::protocolError("empty protected record");
  int tagLen = key_.tagBytes();
  record_.resize(size_t(len + tagLen));
  const uint8_t* p = in_->readBytes(record_.data(), len + tagLen);
  if (p != record_.data()) std::memcpy(record_.data(), p, record_.size());
  // Plaintext joins buf_ only once its tag has verified, so a reader never sees bytes of a refused
  // record.
  if (!key_.open(record_.data(), len, record_.data() + len))
    refviewer::protocolError("record %d fails its %s tag", records_ + 1,
                             key_.kind() == RecordKey::Kind::AesGcm ? "AES-GCM" : "HMAC-SHA1");
  size_t at = buf_.size();
  if (at + size_t(len) > buf_.capacity()) throw std::length_error("record buffer exceeded");
  buf_.resize(at + size_t(len));
  std::memcpy(buf_.data() + at, record_.data(), size_t(len));
  records_++;
}

}  // namespace v5client
