// The viewer's record protection of 5.0: every record is a u16 plaintext
// length, the payload and a tag. AES-GCM encrypts the payload with the two
// length bytes as additional data and a 16-byte tag; HMAC-SHA1 leaves it
// plain and tags the 16-byte record counter, the length bytes and the
// payload. The 12-byte nonce or the 16-byte counter starts at the value of
// the keying material and steps by one, little-endian, after each record.
//
// Both streams work over blocking streams and are keyed only between
// records. Tests can corrupt or repeat an outgoing record.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "tools/v5client/KeySchedule.h"

struct mbedtls_gcm_context;

namespace v5client {

// One direction's protection state.
class RecordKey {
 public:
  enum class Kind { None, AesGcm, HmacSha1 };

  RecordKey();
  ~RecordKey();
  RecordKey(const RecordKey&) = delete;
  RecordKey& operator=(const RecordKey&) = delete;

  // key of 16 or 32 bytes, 12-byte nonce.
  void setAesGcm(const unsigned char* key, int keyLen, const unsigned char nonce[12]);
  // 64-byte key, 16-byte counter.
  void setHmacSha1(const unsigned char key[64], const unsigned char counter[16]);
  Kind kind() const noexcept { return kind_; }
  int tagBytes() const noexcept { return kind_ == Kind::AesGcm ? 16 : 20; }

  // In place; tag receives tagBytes(). Steps the nonce or counter.
  void seal(unsigned char* data, int len, unsigned char* tag);
  // False when the tag does not verify (nothing is stepped then).
  bool open(unsigned char* data, int len, const unsigned char* tag);

  // The nonce or counter of the next record (12 or 16 bytes).
  const std::vector<unsigned char>& next() const noexcept { return counter_; }

 private:
  void hmacTag(const unsigned char* data, int len, unsigned char* tag) const;
  void step();

  Kind kind_ = Kind::None;
  mbedtls_gcm_context* gcm_ = nullptr;
  Secret hmacKey_;
  std::vector<unsigned char> counter_;
};

class RecordOutStream : public rdr::OutStream {
 public:
  static constexpr int kDefaultRecordSize = 8192;

  explicit RecordOutStream(rdr::OutStream* out, int maxRecord = kDefaultRecordSize);

  RecordKey& key() noexcept { return key_; }
  // Sends what has been written as one record (nothing when empty) without
  // flushing the stream below. Called before the key changes.
  void finishRecord();

  void flush() override;
  int length() override { return int(written_ + (ptr - buf_.data())); }
  int spaceAvailable() override { return kUnlimited; }
  int overrun(int itemSize, int nItems) override;

  // Test hooks: flip one bit of the next record's tag; send the last record
  // again exactly as it went out.
  void corruptNextRecord() noexcept { corruptNext_ = true; }
  void replayLastRecord();
  int recordsSent() const noexcept { return records_; }

 private:
  rdr::OutStream* out_;
  RecordKey key_;
  std::vector<unsigned char> buf_;
  std::vector<unsigned char> last_;
  int64_t written_ = 0;
  int records_ = 0;
  bool corruptNext_ = false;
};

class RecordInStream : public rdr::InStream {
 public:
  explicit RecordInStream(rdr::InStream* in);

  RecordKey& key() noexcept { return key_; }
  // Unread plaintext of the current keys: a key change must not find any.
  bool hasUnread() const noexcept { return ptr < end; }
  int recordsRead() const noexcept { return records_; }

  int pos() override { return int(consumed_ + (ptr - buf_.data())); }

 protected:
  bool overrun(int itemSize) override;

 private:
  void readRecord();

  rdr::InStream* in_;
  RecordKey key_;
  std::vector<unsigned char> buf_;
  std::vector<unsigned char> record_;
  int64_t consumed_ = 0;
  int records_ = 0;
};

}  // namespace v5client
