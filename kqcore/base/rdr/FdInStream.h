// Buffered input from a descriptor. Blocking by default: a read waits for
// data at most timeoutMs (-1: without limit) and then throws plat::TimedOut;
// in non-blocking mode a read that finds no data returns nothing at once.
#pragma once

#include "kqcore/base/rdr/BufferedInStream.h"

namespace rdr {

class FdInStream : public BufferedNonBlockableInStream {
 public:
  // Does not own fd; bufferSize negative: 16800.
  explicit FdInStream(int fd, int bufferSize = -1);
  // Takes the other's fields; the other's descriptor becomes -1.
  FdInStream(FdInStream&& other) noexcept;
  // Closes the descriptor when owned (the result is ignored).
  ~FdInStream() override;

  int getFd() const noexcept { return fd; }
  void setOwnsFd(bool own) noexcept { ownsFd = own; }
  // Set by the owning transport when its time-out expires: the next read
  // from the descriptor throws plat::TimedOut.
  void setTimedOut(bool on) noexcept { timedOut = on; }
  bool isTimedOut() const noexcept { return timedOut; }

 protected:
  int readData(uint8_t* buf, int length) override;

  int fd;
  bool ownsFd = false;
  bool timedOut = false;

 private:
  // Waits until fd is readable or the time-out passes (plat::TimedOut).
  void waitReadable();
};

// An FdInStream that owns its descriptor.
class FdInStreamOwn : public FdInStream {
 public:
  explicit FdInStreamOwn(int fd, int bufferSize = -1) : FdInStream(fd, bufferSize) {
    ownsFd = true;
  }
};

}  // namespace rdr
