// Buffered output to a descriptor. The buffer starts at 16384 bytes and grows
// up to the maximum before a writer is made to wait; waiting writes give up
// after the time-out with plat::TimedOut. While lazy a writer never waits:
// what does not fit throws OutStreamFull. The owner hears of every write
// through the Callback.
#pragma once

#include "kqcore/base/rdr/BufferedOutStream.h"

namespace rdr {

class FdOutStream : public BufferedLazyOutStream {
 public:
  class Callback {
   public:
    // After every write to the descriptor: blocked is true when nothing
    // could be written (or the write would have had to wait). Called before
    // the buffer accounts for the bytes just written: it must not write to,
    // flush or delete the stream, only note what to do later.
    virtual void writeBlocked(FdOutStream* stream, bool blocked) = 0;
    // shutdownWrite was called (the descriptor is half-closed only once
    // nothing is buffered).
    virtual void writeShutdown(FdOutStream* stream) = 0;
    // A lazy write found the buffer at its maximum and the peer taking
    // nothing: the writer gets OutStreamFull, its message broken off. The
    // same rules as for writeBlocked apply.
    virtual void writeFull(FdOutStream* /*stream*/) {}
    virtual ~Callback() = default;
  };

  // Does not own fd; maxBufferSize -1: the MaxOutBufferSize parameter.
  explicit FdOutStream(int fd, int maxBufferSize = -1);
  // Writes what it can without waiting (errors ignored), then closes the
  // descriptor when owned.
  ~FdOutStream() override;

  // Half-closes the descriptor when nothing is buffered (a failure throws
  // "shutdown(SHUT_WR)"); tells the callback either way. Always true.
  bool shutdownWrite() override;
  // Tells the callback writeFull before OutStreamFull leaves.
  int overrun(int itemSize, int nItems) override;

  void setCallback(Callback* cb) noexcept { callback = cb; }
  Callback* getCallback() const noexcept { return callback; }
  int getFd() const noexcept { return fd; }
  void setOwnsFd(bool own) noexcept { ownsFd = own; }

 protected:
  int writeData(const uint8_t* data, int length, bool wait) override;

  int fd;
  bool ownsFd = false;
  Callback* callback = nullptr;

 private:
  void waitWritable();
  // send() without SIGPIPE on sockets, write() on anything else.
  long writeOnce(const uint8_t* data, int length);

  bool notSocket = false;
};

}  // namespace rdr
