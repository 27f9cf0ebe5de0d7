// A private Xvfb for the agent's tests: a free display number, its own
// process, stopped by its pid.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace xagent::test {

class XTestServer {
 public:
  explicit XTestServer(const char* geometry = "1280x800x24") {
    for (int n = 40 + getpid() % 200, tries = 0; tries < 200 && pid_ <= 0; tries++, n++) {
      // Formatted rather than concatenated: g++ 12 at -O3 warns falsely
      // about the concatenation.
      char lock[64], sock[64], name[16];
      snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
      snprintf(sock, sizeof sock, "/tmp/.X11-unix/X%d", n);
      struct stat st;
      if (stat(lock, &st) == 0 || stat(sock, &st) == 0) continue;
      snprintf(name, sizeof name, ":%d", n);
      name_ = name;
      pid_ = fork();
      if (pid_ == 0) {
        execlp("Xvfb", "Xvfb", name_.c_str(), "-screen", "0", geometry, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      // Another run may have taken the number at the same time: its Xvfb
      // exits at once and the next number is tried.
      for (int i = 0; i < 200 && !dpy_; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(50000);
        dpy_ = XOpenDisplay(name_.c_str());
      }
    }
  }
  ~XTestServer() {
    if (dpy_) XCloseDisplay(dpy_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XTestServer(const XTestServer&) = delete;
  XTestServer& operator=(const XTestServer&) = delete;

  // The test's own connection; null when no server could be started.
  Display* display() const { return dpy_; }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_;
  pid_t pid_ = -1;
  Display* dpy_ = nullptr;
};

}  // namespace xagent::test
