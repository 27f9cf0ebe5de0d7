// A scripted SOCKS5 proxy for the proxy connector tests: it listens on
// 127.0.0.1 (any free port) and, on its own thread, plays a list of steps:
// take the next connection when asked, read exactly the bytes the client
// should send, answer with the scripted reply. Afterwards it reads each
// connection to its end, so that `received` shows whether the client sent
// anything it should not have.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace iotest {

struct Socks5Step {
  bool accept = false;  // take a new connection first (the first step always does)
  std::string expect;   // bytes the client must send now
  std::string reply;    // then written in one go (or byte by byte)
};

class Socks5TestServer {
 public:
  static constexpr int kWaitMs = 20000;

  Socks5TestServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 4) != 0)
      abort();
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Socks5TestServer() {
    join();
    ::close(listenFd_);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1::" + std::to_string(port_); }

  void run(std::vector<Socks5Step> steps, bool byteByByte = false) {
    thread_ = std::thread([this, steps = std::move(steps), byteByByte] {
      play(steps, byteByByte);
      done_ = true;
    });
  }
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Everything read, one entry per connection; valid after join.
  const std::vector<std::string>& received() const { return received_; }

 private:
  static bool waitFor(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
  }

  // Reads up to n bytes (n < 0: to the end); stops at the end or time-out.
  void readInto(int fd, std::string& into, long n) {
    char buf[1024];
    while (n != 0 && waitFor(fd)) {
      size_t want = n < 0 || n > long(sizeof buf) ? sizeof buf : size_t(n);
      ssize_t r = ::recv(fd, buf, want, 0);
      if (r <= 0) return;
      into.append(buf, size_t(r));
      if (n > 0) n -= r;
    }
  }

  void finish(int fd) {
    if (fd < 0) return;
    readInto(fd, received_.back(), -1);
    ::close(fd);
  }

  void play(const std::vector<Socks5Step>& steps, bool byteByByte) {
    int fd = -1;
    for (size_t i = 0; i < steps.size(); i++) {
      const Socks5Step& s = steps[i];
      if (i == 0 || s.accept) {
        finish(fd);
        fd = waitFor(listenFd_) ? ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) return;
        received_.emplace_back();
      }
      std::string got;
      readInto(fd, got, long(s.expect.size()));
      received_.back() += got;
      if (got != s.expect) break;
      for (size_t k = 0; k < s.reply.size(); k += byteByByte ? 1 : s.reply.size()) {
        size_t n = byteByByte ? 1 : s.reply.size();
        if (::send(fd, s.reply.data() + k, n, MSG_NOSIGNAL) != ssize_t(n)) break;
        if (byteByByte) usleep(2000);
      }
    }
    finish(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::vector<std::string> received_;
};

// Bytes from a list of values and texts: bytes({5, 1, 0}), bytes("abc").
inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

}  // namespace iotest
