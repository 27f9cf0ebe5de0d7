// Helpers shared by the io tests: a log destination that keeps what it gets,
// a scoped `Log` setting, loop driving with a generous deadline, and a
// transport that counts its destruction.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace iotest {

constexpr int kDeadlineMs = 20000;

struct LogLine {
  int level;
  std::string src;
  std::string text;
};

// The destination "iotest": keeps every line written to it.
class CaptureDest : public plat::LogDest {
 public:
  static CaptureDest& instance() {
    static CaptureDest* d = new CaptureDest;
    return *d;
  }
  void write(int level, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    lines_.push_back({level, src ? src : "", text ? text : ""});
  }
  std::vector<LogLine> lines() {
    plat::Lock l(mutex_);
    return lines_;
  }
  void clear() {
    plat::Lock l(mutex_);
    lines_.clear();
  }
  // Lines of `src` whose text contains `needle`.
  int count(const char* src, const char* needle) {
    plat::Lock l(mutex_);
    int n = 0;
    for (auto& line : lines_)
      if (line.src == src && line.text.find(needle) != std::string::npos) n++;
    return n;
  }

 private:
  CaptureDest() : plat::LogDest("iotest") {}
  plat::Mutex mutex_;
  std::vector<LogLine> lines_;
};

// Sets `Log` for the scope; the capture destination is cleared.
class ScopedLog {
 public:
  explicit ScopedLog(const char* value) {
    CaptureDest::instance().clear();
    plat::LogSrc::setLoggingInitialised();
    plat::LogSrc::logParam().setParam(value, plat::kPriorityPreference);
  }
  ~ScopedLog() { plat::LogSrc::logParam().unsetParam(plat::kPriorityPreference, true); }
};

// Runs passes (each waiting at most passMs) until `done` or the deadline;
// returns `done()`.
inline bool runUntil(io::FdSelectManager& mgr, const std::function<bool()>& done,
                     int deadlineMs = kDeadlineMs, int passMs = 100) {
  plat::Time end = plat::getMonoTime() + plat::Time(deadlineMs) * 10000;
  while (!done()) {
    if (plat::getMonoTime() > end) return false;
    mgr.processEvents(passMs);
  }
  return true;
}

// Runs fn on a worker thread while mgr's loop turns (a blocking client
// against a server on this thread); "error: " and what fn threw, or "".
inline std::string runOnWorker(io::FdSelectManager& mgr, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::string error;
  std::thread t([&] {
    try {
      fn();
    } catch (std::exception& e) {
      error = std::string("error: ") + e.what();
    } catch (plat::Exception& e) {
      error = std::string("error: ") + e.str();
    }
    done = true;
  });
  runUntil(
      mgr, [&] { return done.load(); }, 30000, 5);
  t.join();
  return error;
}

// Counts its destruction in *deleted.
class CountedFdIo : public io::FdIo {
 public:
  // outMaxBufferSize -1: MaxOutBufferSize.
  CountedFdIo(int fd, int* deleted, int outMaxBufferSize = -1)
      : io::FdIo(fd, true, false, -1, outMaxBufferSize), deleted_(deleted) {}
  ~CountedFdIo() override { (*deleted_)++; }

 private:
  int* deleted_;
};

inline void socketPair(int fds[2]) {
  io::makeSocketPair(SOCK_STREAM, fds);
}

// A connected loopback TCP pair: [0] the accepted end, [1] the connecting
// one. False when any step failed.
inline bool tcpLoopbackPair(int fds[2]) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  fds[1] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && ::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[0] = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(l);
  return ok && fds[0] >= 0;
}

// Forks a child over a new socket pair: the child (with a 60 s alarm as a
// safety net) exits with child(its end); the parent keeps the other end in
// *parentFd. The pid, or -1 when fork failed.
inline pid_t forkWithSocket(int* parentFd, const std::function<int(int)>& child) {
  int fds[2];
  socketPair(fds);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    close(fds[0]);
    _exit(child(fds[1]));
  }
  close(fds[1]);
  *parentFd = fds[0];
  return pid;
}

// Reaps `pid`, killing it when it has not ended by the deadline; the exit
// status, or -1 when it had to be killed.
inline int reapChild(pid_t pid, int deadlineMs = kDeadlineMs) {
  plat::Time end = plat::getMonoTime() + plat::Time(deadlineMs) * 10000;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (plat::getMonoTime() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

// Reads what is available without waiting; false at end of stream.
inline bool readAvailable(int fd, std::string& into, size_t max = 1 << 20) {
  char buf[4096];
  size_t want = max < sizeof buf ? max : sizeof buf;
  ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
  if (n > 0) into.append(buf, size_t(n));
  return n != 0;
}

}  // namespace iotest
