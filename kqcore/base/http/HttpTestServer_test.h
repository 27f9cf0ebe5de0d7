// A scripted HTTP/1.1 server of the tests on a loopback port chosen by the
// kernel: each request it reads (headers and a Content-Length body) gets
// the next scripted answer, written in the given slices with a short pause
// between them, so that the client meets every split. It records what it
// received and on which connection.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/io/IoTestUtil_test.h"

namespace httptest {

// A proxy configuration of the test's own, installed for its scope: direct
// by default, so that no proxy of the environment steers the tests.
class ScopedProxyConfig : public http::ProxyConfig {
 public:
  explicit ScopedProxyConfig(const char* server = "") : server_(server) {
    old = current();
    current() = this;
  }
  ~ScopedProxyConfig() override { current() = old; }
  void setFlag(int) override {}
  int flag() const override { return 0; }
  plat::String server() const override { return plat::String(server_.c_str()); }
  void setServer(const char* t) override { server_ = t ? t : ""; }
  plat::String userName() const override { return plat::String(user_.c_str()); }
  void setUserName(const char* t) override { user_ = t ? t : ""; }
  plat::SecureString password() const override { return plat::SecureString(password_.c_str()); }
  void setPassword(const char* t) override { password_ = t ? t : ""; }

 private:
  http::ProxyConfig* old;
  std::string server_, user_, password_;
};

struct Answer {
  std::vector<std::string> slices;
  bool closeAfter = false;  // close the connection once written
  bool silent = false;      // never answer; wait until the client goes
  int pauseMs = 2;          // between slices
};

// The answer's bytes in slices of `step` bytes.
inline Answer split(const std::string& text, size_t step, bool closeAfter = false) {
  Answer a;
  for (size_t at = 0; at < text.size(); at += step) a.slices.push_back(text.substr(at, step));
  a.closeAfter = closeAfter;
  return a;
}

struct Received {
  std::string request;  // headers and body as received
  int connection;       // 0 for the first accepted connection, ...
};

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
inline int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits up to ms for fd to become readable.
inline bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

class HttpTestServer {
 public:
  HttpTestServer() {
    listenFd = listenLoopback(&port);
    thread = std::thread([this] { run(); });
  }
  ~HttpTestServer() {
    stop = true;
    thread.join();
    ::close(listenFd);
  }

  void add(const Answer& a) {
    std::lock_guard<std::mutex> l(mutex);
    answers.push_back(a);
  }
  void add(const std::string& text) { add(split(text, text.size())); }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mutex);
    return got;
  }
  int connections() const { return accepted; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;

 private:
  void run() {
    while (!stop) {
      if (!waitReadable(listenFd, 20)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd, accepted++);
      ::close(fd);
    }
  }

  // Reads one request; false when the client went or the server stops.
  bool readRequest(int fd, std::string& buffer, std::string& request) {
    for (;;) {
      size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = end + 4;
        std::string head = buffer.substr(0, end);
        const char* cl = strcasestr(head.c_str(), "\r\nContent-Length:");
        if (cl) want += size_t(std::atoi(cl + 17));
        if (buffer.size() >= want) {
          request = buffer.substr(0, want);
          buffer.erase(0, want);
          return true;
        }
      }
      if (stop) return false;
      if (!waitReadable(fd, 20)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer.append(buf, size_t(n));
    }
  }

  void serve(int fd, int connection) {
    std::string buffer, request;
    while (readRequest(fd, buffer, request)) {
      Answer a;
      {
        std::lock_guard<std::mutex> l(mutex);
        got.push_back({request, connection});
        if (answers.empty()) return;
        a = answers.front();
        answers.pop_front();
      }
      if (a.silent) {
        char c;
        while (!stop && (!waitReadable(fd, 20) || ::recv(fd, &c, 1, 0) > 0)) {
        }
        return;
      }
      for (const std::string& slice : a.slices) {
        if (::send(fd, slice.data(), slice.size(), MSG_NOSIGNAL) < 0) return;
        if (a.pauseMs) ::usleep(useconds_t(a.pauseMs) * 1000);
      }
      if (a.closeAfter) return;
    }
  }

  int listenFd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::mutex mutex;
  std::deque<Answer> answers;
  std::vector<Received> got;
  std::thread thread;
};

// A tinyproxy of the test's own on a loopback port, wanting the Basic
// credentials user / secret; stopped by its pid.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) {
    ::close(listenLoopback(&port));
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                        << "BasicAuth user secret\nAllow 127.0.0.1\nLogLevel Info\n";
    pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Tinyproxy() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      iotest::reapChild(pid);
    }
  }
  // Waits until it accepts connections; false when it did not start.
  bool ready() {
    plat::Time end = plat::getMonoTime() + plat::Time(iotest::kDeadlineMs) * 10000;
    while (plat::getMonoTime() < end) {
      int fd = connectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      usleep(20000);
    }
    return false;
  }

  pid_t pid = -1;
  int port = 0;
};

}  // namespace httptest
