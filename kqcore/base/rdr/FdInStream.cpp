/*
 * Fills the input buffer from a descriptor, where the stream's own mode and time-out decide
 * whether missing data means waiting, TimedOut or a return of 0.
 */
#include "kqcore/base/rdr/FdInStream.h"

#include <unistd.h>

#include <cerrno>

#include "kqcore/base/plat/Time.h"

namespace rdr {

FdInStream::FdInStream(int fd_, int bufferSize)
    : BufferedNonBlockableInStream(bufferSize), fd(fd_) {}

FdInStream::FdInStream(FdInStream&& other) noexcept
    : BufferedNonBlockableInStream(std::move(other)),
      fd(other.fd),
      ownsFd(other.ownsFd),
      timedOut(other.timedOut) {
  // Keeps the other's destructor from closing the descriptor taken over here.
  other.fd = -1;
}

FdInStream::~FdInStream() {
  if (ownsFd && fd >= 0) ::close(fd);
}

void FdInStream::waitReadable() {
  if (!plat::waitFdReady(fd, false, timeoutMs)) throw plat::TimedOut("Timed out");
}

int FdInStream::readData(uint8_t* buf, int length) {
  if (timedOut) throw plat::TimedOut("Timed out");
  // A blocking descriptor would wait in read() and ignore the time-out.
  if (!nonBlocking && timeoutMs >= 0) waitReadable();
  for (;;) {
    ssize_t n = ::read(fd, buf, size_t(length));
    if (n > 0) return int(n);
    if (n == 0) throw EndOfStream("End of IO stream");
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) throw plat::SystemException("read", err);
    // 0 means only that nothing has arrived yet; the end of the input throws instead.
    if (nonBlocking) return 0;
    waitReadable();
  }
}

}  // namespace rdr
