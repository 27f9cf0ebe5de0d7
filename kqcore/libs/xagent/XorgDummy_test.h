// Test helper: a private Xorg server with the dummy video driver (RandR can
// change its size), on the first free display number from a per-process
// start, with a configuration and log of its own. It needs root; when it
// cannot start, name() is empty and whyNot() says what the log said.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/xagent/XServerStart_test.h"

namespace xagent::test {

class XorgDummy {
 public:
  // The initial mode, one of the driver's standard ones.
  explicit XorgDummy(const char* mode = "640x480") {
    if (geteuid() != 0) {
      why_ = "Xorg needs root here";
      return;
    }
    if (access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
      why_ = "the dummy video driver is not installed";
      return;
    }
    std::string conf = dir_ / "xorg.conf";
    std::ofstream(conf) << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
                           "  VideoRam 256000\nEndSection\n"
                           "Section \"Monitor\"\n  Identifier \"mon\"\n  HorizSync 5.0-1000.0\n"
                           "  VertRefresh 5.0-200.0\nEndSection\n"
                           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
                           "  Monitor \"mon\"\n  DefaultDepth 24\n  SubSection \"Display\"\n"
                           "    Depth 24\n    Modes \""
                        << mode << "\"\n  EndSubSection\nEndSection\n";
    std::string log = dir_ / "xorg.log";
    // Xorg fails the same way on every number for most reasons: few tries.
    StartedX x = startXServer(600 + getpid() % 300, 10, [&](const std::string& name) {
      return std::vector<std::string>{"Xorg",      name,        "-noreset", "-novtswitch",
                                      "-sharevts", "-nolisten", "tcp",      "-logfile",
                                      log,         "-config",   conf};
    });
    pid_ = x.pid;
    name_ = x.name;
    if (name_.empty()) why_ = "Xorg did not start: " + lastLines(plat::FileTestDir::read(log));
  }
  ~XorgDummy() { stop(); }
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  const std::string& name() const { return name_; }
  const std::string& whyNot() const { return why_; }

 private:
  static std::string lastLines(const std::string& text) {
    size_t at = text.size() > 600 ? text.size() - 600 : 0;
    return text.substr(at);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; i++) {
      reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  plat::FileTestDir dir_;
  std::string name_;
  std::string why_;
  pid_t pid_ = -1;
};

}  // namespace xagent::test
