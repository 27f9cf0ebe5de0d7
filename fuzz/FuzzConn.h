// What the targets that drive a live connection share: a socket pair whose
// far end the target writes as the peer, with the event loop turning in
// between, and reading what the near end sent back.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/SocketUtil.h"

namespace fuzz {

// A stream socket pair: near() for the code under test, far() for the
// target, which never blocks on it.
class Pair {
 public:
  Pair() {
    io::makeSocketPair(SOCK_STREAM, fds_);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Taken by whoever closes it.
  int near() const { return fds_[0]; }
  int far() const { return fds_[1]; }

  // Appends what has arrived to `got`; false once the near end has closed.
  bool readAvailable(std::string& got) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) return true;
      got.append(buf, size_t(n));
    }
  }

  // Writes `bytes` as the socket takes them, letting the loop run in
  // between, until all are written and the loop has settled or the near
  // end has closed. What came back is appended to `got` (when given).
  void feed(io::FdSelectManager& mgr, const std::string& bytes, std::string* got = nullptr,
            int passes = 64) {
    std::string sink;
    size_t off = 0;
    for (int pass = 0; pass < passes; pass++) {
      if (off < bytes.size()) {
        ssize_t n = ::write(fds_[1], bytes.data() + off, bytes.size() - off);
        if (n > 0) off += size_t(n);
      }
      mgr.processEvents(0);
      bool open = readAvailable(got ? *got : sink);
      if (!got) sink.clear();
      if (!open || (off == bytes.size() && pass > 3)) break;
    }
  }

  // Runs the loop until `got` holds `n` bytes or the near end has closed
  // (a bounded number of passes); false when they did not come.
  bool await(io::FdSelectManager& mgr, std::string& got, size_t n) {
    for (int pass = 0; pass < 64 && got.size() < n; pass++) {
      mgr.processEvents(0);
      if (!readAvailable(got)) break;
    }
    return got.size() >= n;
  }

  // The peer stops writing.
  void shutdownWrite() { ::shutdown(fds_[1], SHUT_WR); }

 private:
  int fds_[2];
};

// Hands out a descriptor (taken) as the connection made.
class PairConnector : public io::IoConnectorBase {
 public:
  explicit PairConnector(int fd) : fd_(fd) {}
  ~PairConnector() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void startConnect() override {
    int taken = fd_;
    fd_ = -1;
    connected(new io::FdIo(taken, true, false));
  }
  void abortConnect() override {}

 private:
  int fd_;
};

// Lets the loop finish what closing started.
inline void settle(io::FdSelectManager& mgr) {
  for (int i = 0; i < 3; i++) mgr.processEvents(0);
}

}  // namespace fuzz
