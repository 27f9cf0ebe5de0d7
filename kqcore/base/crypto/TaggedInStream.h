// Input stream of tagged messages (u16 big-endian payload length, payload,
// tag) read from an underlying stream. A message's plaintext becomes
// readable only after the subclass has accepted its tag.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"

namespace rdr {
class OutStream;
}

namespace crypto {

class TaggedInStream : public rdr::InStream {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // A deferred verdict has been delivered with setVerdict.
    virtual void verdictReady(TaggedInStream* stream) = 0;
  };

  // inPlace: the payload is checked (and decrypted) where it lands in the
  // plaintext buffer; else it lands in a ciphertext buffer first. bufSize 0
  // gives 16800.
  TaggedInStream(rdr::InStream* in, int tagLen, bool inPlace, int bufSize);
  ~TaggedInStream() override;

  int pos() override { return int(ptr - plain_.data()) + int(posBase_); }

  // The state for a connection hand-over; a subclass appends its own. A
  // state that is refused leaves the stream as it was.
  virtual void unserialize(rdr::InStream& is);
  virtual void serialize(rdr::OutStream& os);

  // Plaintext after the checkpoint, a partly read message or a pending
  // verdict: keys must not change now.
  bool hasPendingData() const;
  // Delivers a deferred verdict: null accepts the message, a text fails it.
  void setVerdict(const char* failure);
  void setCallback(Callback* cb) { cb_ = cb; }

 protected:
  bool overrun(int itemSize) override;

  virtual void processHeader(const unsigned char* header) = 0;
  // In place: the bytes lie in the plaintext buffer; otherwise in the
  // ciphertext buffer, and the subclass puts their plaintext at
  // plainTail() and calls addPlain.
  virtual void processPayload(unsigned char* data, int len) = 0;
  // True accepts; a bad tag throws; false defers the verdict.
  virtual bool checkTag(const unsigned char* tag) = 0;

  // A checked base state, read but not yet applied: a subclass reads and
  // checks its own part before it adopts both. Offsets count from the start
  // of the plaintext buffer.
  struct State {
    uint32_t bufSize = 0;
    uint32_t posBase = 0;
    uint32_t remaining = 0;
    int checkpointPos = 0;
    bool rewindable = false;
    bool inMsg = false;
    uint32_t checkpoint = 0, read = 0, end = 0;
    uint32_t recvPlain = 0, recvCipher = 0;
    plat::MBuf<unsigned char> plain{0, true};
    plat::MBuf<unsigned char> cipher{0, true};
  };
  State readState(rdr::InStream& is) const;
  void adoptState(State&& state) noexcept;

  bool inMessage() const { return inMsg_; }
  int tagLen() const { return int(tagLen_); }
  unsigned char* plainTail() { return const_cast<unsigned char*>(end) + recvPlain_; }
  void addPlain(int n) { recvPlain_ += uint32_t(n); }
  // The current message: payload bytes still to come, plaintext placed
  // behind the window, and (out of place) the ciphertext received so far.
  uint32_t remainingPayload() const { return remaining_; }
  uint32_t receivedPlain() const { return recvPlain_; }
  uint32_t receivedCipher() const { return recvCipher_; }
  unsigned char* cipherBuffer() { return cipher_.data(); }

 private:
  void acceptMessage();
  void serializePtrOut(rdr::OutStream& os, const uint8_t* p);
  uint32_t serializePtrIn(rdr::InStream& is, uint32_t bufSize) const;

  rdr::InStream* in_;
  Callback* cb_ = nullptr;
  plat::String failure_;
  uint32_t tagLen_;
  uint32_t bufSize_;
  uint32_t posBase_ = 0;
  uint32_t remaining_ = 0;
  uint32_t recvPlain_ = 0;
  uint32_t recvCipher_ = 0;
  bool inPlace_;
  bool inMsg_ = false;
  bool verdictPending_ = false;
  plat::MBuf<unsigned char> plain_{0, true};
  plat::MBuf<unsigned char> cipher_{0, true};
};

}  // namespace crypto
