// A datagram transport over another one in which every datagram is a u32
// big-endian sequence number (the low 32 bits of the sender's 64-bit count),
// the payload and a tag. Incoming datagrams that are too short or too long,
// replayed, older than the 256-datagram window or wrongly tagged are dropped
// silently; only verified payloads reach the owner. The protection comes
// from the subclass, keyed per direction.
#pragma once

#include <cstdint>
#include <optional>

#include "kqcore/base/io/DgramWrapper.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace crypto {

class TaggedDgram : public io::DgramWrapper, private io::DgramHandler {
 public:
  static constexpr int DIR_OUT = 0;
  static constexpr int DIR_IN = 1;
  static constexpr int kHeaderLen = 4;
  static constexpr int kWindow = 256;

  ~TaggedDgram() override;

  void send(int count, const rdr::Bytes* ranges) override;
  // The payload of the next verified datagram (valid until the next call).
  std::optional<rdr::Bytes> receive() override;
  void setHandler(io::DgramHandler* handler) override;
  // The inner values less the tag and the sequence field.
  int mtu() override;
  int maxRecvSize() override;
  void raiseMaxRecvSize(int size) override;
  int64_t maxRate() override;

  // Tells the owner that datagrams may be waiting.
  virtual void notifyReadable();

  uint64_t nextSendSequence() const { return nextSend_; }
  uint64_t lastAcceptedSequence() const { return lastAccepted_; }

 protected:
  TaggedDgram(const plat::SharedPtr<io::Dgram>& inner, int tagLen);

  // Writes the protected payload (the concatenated ranges) at `out` and the
  // tag directly behind it, then advances the sending counter.
  virtual void protect(int count, const rdr::Bytes* ranges, int headerLen,
                       const unsigned char* header, unsigned char* out) = 0;
  // True, with the plaintext at `out`, when the tag is right; never throws
  // for a bad datagram.
  virtual bool unprotect(int len, const unsigned char* payload, int headerLen,
                         const unsigned char* header, unsigned char* out, int tagLen,
                         const unsigned char* tag, uint64_t sequence) = 0;

  int tagLen() const { return int(tagLen_); }

 private:
  void dgramReadable(io::Dgram* dgram) override;
  // The 64-bit sequence of a received field; false for one out of range.
  bool reconstruct(uint32_t field, uint64_t* sequence) const;
  bool replayed(uint64_t sequence) const;
  void mark(uint64_t sequence);
  static void ensure(plat::MBuf<unsigned char>& buf, int len);

  plat::SharedPtr<io::Dgram> innerShared_;
  uint32_t tagLen_;
  uint64_t lastAccepted_ = 0;
  uint64_t nextSend_ = 0;
  uint64_t windowBase_ = 0;
  uint32_t window_[kWindow / 32] = {};
  io::DgramHandler* handler_ = nullptr;
  plat::MBuf<unsigned char> recvBuf_{0, true};
  plat::MBuf<unsigned char> sendBuf_{0, true};
};

}  // namespace crypto
