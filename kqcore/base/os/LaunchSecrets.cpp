/*
 * Packs secrets into a pipe and, in the process that inherits it, swaps argument references back
 * for the texts. makeSecretPipe and readSecrets are two halves of one format and must change
 * together, as must secretArgRef and parseRef. The writing side fills the pipe before anyone
 * reads, so the contents have to fit its buffer. The reading side drains each descriptor once and
 * keeps the result, because a pipe cannot be read twice.
 */
#include "kqcore/base/os/LaunchSecrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"

namespace os {

namespace {

constexpr const char kPrefix[] = "@launch-secret:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
// Far above any password or token; a bound on what a child reads.
constexpr size_t kMaxPayload = 60000;

// For error paths that still report errno after cleaning up: close may overwrite it.
void closeKeepingErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

// The secrets of one descriptor, read to its end; empty when it cannot be
// read or is malformed.
std::vector<plat::String> readSecrets(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    data.append(buf, size_t(n));
    // Checked after the append, so the buffer can pass the limit by at most one read of 4096
    // bytes.
    if (data.size() > kMaxPayload) return {};
  }
  close(fd);
  std::vector<plat::String> out;
  size_t at = 0;
  while (at < data.size()) {
    // Since `at` never passes the size, this subtraction cannot wrap. The length below is compared
    // with what remains for the same reason, instead of being added to `at`.
    if (data.size() - at < 4) return {};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    at += 4;
    if (len > data.size() - at) return {};
    out.push_back(plat::strDup(data.data() + at, int(len)));
    at += len;
  }
  return out;
}

// "<fd>:<index>" after the prefix.
bool parseRef(const char* text, int& fd, int& index) {
  const char* cursor = text;
  // "7:2" gives fd 7 and index 2, while "7", "7:" and "7:2x" are refused.
  if (!plat::strToInt(fd, &cursor, 10) || *cursor != ':' || fd < 0) return false;
  cursor++;
  return plat::strToInt(index, &cursor, 10) && !*cursor && index >= 0;
}

}  // namespace

plat::String secretArgRef(int fd, int index) {
  return plat::String::format("%s%d:%d", kPrefix, fd, index);
}

int makeSecretPipe(const std::vector<const plat::String*>& secrets, int lowest) {
  std::string data;
  for (const plat::String* s : secrets) {
    size_t len = std::strlen(s->c_str());
    // Highest byte first, as readSecrets expects: "ab" and "xyz" become 0 0 0 2 a b 0 0 0 3 x y z,
    // 13 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(char((len >> shift) & 0xff));
    data.append(s->c_str(), len);
  }
  if (data.size() > kMaxPayload) throw plat::Exception("Secret launch arguments too long");
  int fds[2];
  createPipe(fds);
  // Duplicates to the first free number at or above `lowest`; the original read end is then
  // closed. errno is saved first because that close may change it.
  int readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, lowest);
  int err = errno;
  close(fds[0]);
  if (readEnd < 0) {
    close(fds[1]);
    throw plat::SystemException("fcntl(F_DUPFD_CLOEXEC)", err);
  }
  // Nobody reads yet: whatever the pipe cannot take at once is refused
  // rather than waited for.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    closeKeepingErrno(fds[1]);
    closeKeepingErrno(readEnd);
    throw plat::SystemException("fcntl", errno);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fds[1], data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Decided before the closes, while errno still belongs to the write. EAGAIN means the pipe
      // is full.
      bool full = n < 0 && errno == EAGAIN;
      closeKeepingErrno(fds[1]);
      closeKeepingErrno(readEnd);
      if (full) throw plat::Exception("Secret launch arguments too long");
      throw plat::SystemException("write", errno);
    }
    done += size_t(n);
  }
  // The reader sees end of file only when no write end is open, so the pipe must be closed here.
  close(fds[1]);
  return readEnd;
}

void restoreSecretArgs(char** argv) {
  // Kept for the process's life: argv points into it.
  static auto* byFd = new std::map<int, std::vector<plat::String>>;
  for (char** a = argv; a && *a; a++) {
    if (std::strncmp(*a, kPrefix, kPrefixLen) != 0) continue;
    int fd, index;
    if (!parseRef(*a + kPrefixLen, fd, index))
      throw plat::ExceptionFmt("Launch secret %s is not available", *a + kPrefixLen);
    auto it = byFd->find(fd);
    // A failed read is stored too, as an empty list, so every index into it is reported as not
    // available. Later descriptors can be added without moving texts already handed out, since map
    // entries stay in place.
    if (it == byFd->end()) it = byFd->emplace(fd, readSecrets(fd)).first;
    if (size_t(index) >= it->second.size())
      throw plat::ExceptionFmt("Launch secret %s is not available", *a + kPrefixLen);
    *a = it->second[size_t(index)].data();
  }
}

}  // namespace os
