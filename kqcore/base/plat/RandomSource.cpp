/*
 * Routes requests for random bytes through one atomic function pointer that starts out at a
 * getrandom loop.
 */
#include "kqcore/base/plat/RandomSource.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

void kernelRandomFill(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked or be interrupted, so loop until len is used up.
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemException("getrandom", errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::atomic<RandomFillFn> source{&kernelRandomFill};

}  // namespace

void setRandomSource(RandomFillFn fn) {
  source.store(fn ? fn : &kernelRandomFill);
}

void randomFill(void* buf, size_t len) {
  source.load()(buf, len);
}

}  // namespace plat
