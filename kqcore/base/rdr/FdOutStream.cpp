/*
 * Moves buffered bytes to a descriptor and tells the callback whether it took them, with wait
 * deciding if a full descriptor means waiting or a return of 0.
 */
#include "kqcore/base/rdr/FdOutStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"

namespace rdr {

namespace {
plat::LogSrc fdOutStreamLog("FdOutStream");
}  // namespace

FdOutStream::FdOutStream(int fd_, int maxBufferSize)
    : BufferedLazyOutStream(kDefaultBufferSize, maxBufferSize), fd(fd_) {}

FdOutStream::~FdOutStream() {
  try {
    writePendingNoWait();
  } catch (plat::Exception&) {
  }
  if (ownsFd && fd >= 0) ::close(fd);
}

bool FdOutStream::shutdownWrite() {
  // Equal pointers mean an empty buffer. With bytes pending the half-close is skipped, and the
  // caller has to call again after flushing.
  if (ptr == sentPtr && ::shutdown(fd, SHUT_WR) != 0)
    throw plat::SystemException("shutdown(SHUT_WR)", errno);
  if (callback) callback->writeShutdown(this);
  return true;
}

int FdOutStream::overrun(int itemSize, int nItems) {
  try {
    return BufferedLazyOutStream::overrun(itemSize, nItems);
  } catch (OutStreamFull&) {
    if (callback) callback->writeFull(this);
    throw;
  }
}

long FdOutStream::writeOnce(const uint8_t* data, int length) {
  if (!notSocket) {
    // A peer that has gone away must give EPIPE, not a fatal signal.
    ssize_t n = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return long(n);
    // Remembered, so that later writes go straight to write() without a failing send() first.
    notSocket = true;
  }
  return long(::write(fd, data, size_t(length)));
}

void FdOutStream::waitWritable() {
  if (!plat::waitFdReady(fd, true, timeoutMs)) throw plat::TimedOut("Timed out");
}

int FdOutStream::writeData(const uint8_t* data, int length, bool wait) {
  for (;;) {
    long n = writeOnce(data, length);
    if (n >= 0) {
      if (callback) callback->writeBlocked(this, n == 0);
      return int(n);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!wait) {
        if (callback) callback->writeBlocked(this, true);
        return 0;
      }
      waitWritable();
      continue;
    }
    plat::SystemException e("write", err);
    // A waiting writer gets the error even with throwErrors off. Otherwise 0 is returned and the
    // bytes stay buffered.
    if (throwErrors || wait) throw e;
    fdOutStreamLog.debug("%s", e.str());
    return 0;
  }
}

}  // namespace rdr
