// A private Xvfb for the agent's tests: a free display number, its own
// process, stopped by its pid.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/libs/xagent/XServerStart_test.h"

namespace xagent::test {

class XTestServer {
 public:
  explicit XTestServer(const char* geometry = "1280x800x24") {
    StartedX x = startXServer(40 + getpid() % 200, 200, [&](const std::string& name) {
      return std::vector<std::string>{"Xvfb", name, "-screen", "0", geometry, "-nolisten", "tcp"};
    });
    pid_ = x.pid;
    name_ = x.name;
    if (pid_ > 0) dpy_ = XOpenDisplay(name_.c_str());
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
  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  Display* dpy_ = nullptr;
};

}  // namespace xagent::test
