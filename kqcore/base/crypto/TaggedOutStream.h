// Output stream that sends what is written as tagged messages: a u16
// big-endian payload length, the payload and a tag. The protection (MAC or
// cipher) comes from the subclass through protectMessage.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {
class InStream;
}

namespace crypto {

class TaggedOutStream : public rdr::OutStream {
 public:
  // The payload of one message is at most bufSize bytes (0 gives 6600; the
  // length field limits it to 65535).
  TaggedOutStream(rdr::OutStream* out, int tagLen, int bufSize);
  ~TaggedOutStream() override;

  int length() override;
  void flush() override;
  rdr::OutStream* bottomStream() override { return out_->bottomStream(); }
  int spaceAvailable() override;
  bool shutdownWrite() override { return out_->shutdownWrite(); }
  int overrun(int itemSize, int nItems) override;

  // The state for a connection hand-over; a subclass appends its own. A
  // state that is refused leaves the stream as it was.
  virtual void unserialize(rdr::InStream& is);
  virtual void serialize(rdr::OutStream& os);

  int plainLen() const { return int(ptr - payload()); }

 protected:
  // Length field at frame()[0..1], payload behind it: transform the payload
  // in place if needed, write the tag behind it, advance the counter.
  virtual bool protectMessage() = 0;

  // A checked base state, read but not yet applied: a subclass reads and
  // checks its own part before it adopts both.
  struct State {
    uint32_t bufSize = 0;
    uint32_t written = 0;
    int pending = 0;
    plat::MBuf<unsigned char> frame{0, true};
  };
  State readState(rdr::InStream& is) const;
  void adoptState(State&& state) noexcept;

  void finishMessage();
  unsigned char* frame() { return frame_.data(); }
  int tagLen() const { return int(tagLen_); }

 private:
  unsigned char* payload() const { return const_cast<unsigned char*>(frame_.data()) + 2; }
  plat::MBuf<unsigned char> newFrame(uint32_t bufSize) const;

  rdr::OutStream* out_;
  uint32_t bufSize_;
  uint32_t bytesWritten_ = 0;
  uint32_t tagLen_;
  plat::MBuf<unsigned char> frame_{0, true};
};

}  // namespace crypto
