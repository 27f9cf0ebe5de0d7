// Test helper: runs a function in a forked child process, with a one-byte
// handshake each way, and reaps the child by its pid. The function's result
// is the child's exit code (99 when it throws). Gtest assertions do not work
// in the child; it reports through its exit code.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

// In a child's function: exit with `code` when `cond` does not hold.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) return code;   \
  } while (0)

namespace os {

class TestChild {
 public:
  explicit TestChild(const std::function<int(TestChild&)>& fn) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(toParent_[0]);
      int rc = 99;
      try {
        rc = fn(*this);
      } catch (...) {
      }
      _exit(rc);
    }
    close(toChild_[0]);
    close(toParent_[1]);
    toChild_[0] = toParent_[1] = -1;
  }
  ~TestChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]})
      if (fd >= 0) close(fd);
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  pid_t pid() const { return pid_; }

  // In the child.
  void signalReady() { writeByte(toParent_[1]); }
  bool waitForGo() { return readByte(toChild_[0]); }

  // In the parent. waitReady gives up after a generous time-out.
  bool waitReady() { return readByte(toParent_[0]); }
  void go() { writeByte(toChild_[1]); }
  // The exit code, or -1 when the child did not exit normally. Waits at most
  // timeoutMs; a child still running then is killed, reaped, and -2 given.
  int waitFor(int timeoutMs = 60000) {
    for (int waited = 0;; waited += 10) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0) {
        reaped_ = true;
        return -1;
      }
      if (waited >= timeoutMs) {
        kill(pid_, SIGKILL);
        wait();
        return -2;
      }
      usleep(10000);
    }
  }
  // The exit code, or -1 when the child did not exit normally.
  int wait() {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    return r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static void writeByte(int fd) {
    char c = 1;
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  static bool readByte(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    char c;
    return read(fd, &c, 1) == 1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

// Installs a SIGCHLD handler for the test's life. A process with an event loop
// has one (the background reaper's), which ends the poll sleeps of a bounded
// wait when a child exits; tests that run without a loop install this one.
class SigchldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = &noteChild;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &saved_);
  }
  void TearDown() override { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  static void noteChild(int) {}
  struct sigaction saved_ {};
};

}  // namespace os
