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

#include "libs/qorSvr/RunProgram_test.h"

namespace qorSvr {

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
    std::string conf = dir_.dir() + "/xorg.conf";
    std::ofstream(conf) << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
                           "  VideoRam 256000\nEndSection\n"
                           "Section \"Monitor\"\n  Identifier \"mon\"\n  HorizSync 5.0-1000.0\n"
                           "  VertRefresh 5.0-200.0\nEndSection\n"
                           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
                           "  Monitor \"mon\"\n  DefaultDepth 24\n  SubSection \"Display\"\n"
                           "    Depth 24\n    Modes \""
                        << mode << "\"\n  EndSubSection\nEndSection\n";
    std::string log = dir_.dir() + "/xorg.log";
    for (int n = 600 + getpid() % 300, tries = 0; tries < 50 && name_.empty(); tries++, n++) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat st;
      if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0 ||
          stat(sock.c_str(), &st) == 0)
        continue;
      std::string name = ":" + std::to_string(n);
      pid_ = fork();
      if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xorg", "Xorg", name.c_str(), "-noreset", "-novtswitch", "-sharevts", "-nolisten",
               "tcp", "-logfile", log.c_str(), "-config", conf.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
      }
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < end;) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (stat(sock.c_str(), &st) == 0) {
          name_ = name;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (name_.empty()) {
        stop();
        why_ = "Xorg did not start: " + lastLines(readFile(log));
      }
    }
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

  RunProgram dir_;
  std::string name_;
  std::string why_;
  pid_t pid_ = -1;
};

}  // namespace qorSvr
