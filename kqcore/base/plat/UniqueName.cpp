/*
 * Builds random name suffixes and creates files under them. The exclusive open decides whether a
 * name is free, so two processes cannot both win the same one.
 */
#include "kqcore/base/plat/UniqueName.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/RandomSource.h"

namespace plat {

namespace {

constexpr int kAttempts = 10;
constexpr char kNameDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

void appendUniqueDigits(DString& path) {
  unsigned char bytes[8];
  randomFill(bytes, sizeof(bytes));
  uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  for (int i = 0; i < kUniqueNameDigits; i++) {
    path.appendChar(kNameDigits[v % 62]);
    v /= 62;
  }
}

bool isUniqueDigits(const char* text) {
  size_t n = std::strlen(text);
  return n == size_t(kUniqueNameDigits) && std::strspn(text, kNameDigits) == n;
}

int createUniqueFd(DString& path, int oflags, mode_t mode) {
  int baseLen = path.length();
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // Drops the previous attempt's digits; otherwise a second name would carry sixteen.
    path.truncate(baseLen);
    appendUniqueDigits(path);
    int fd = fileOpenFdNoThrow(path.c_str(), oflags | O_CREAT | O_EXCL, mode);
    // Only a taken name leads to another draw; other errors return at once with errno untouched.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace plat
