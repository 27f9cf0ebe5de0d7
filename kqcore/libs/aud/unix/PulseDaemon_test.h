// Test helper: a PulseAudio daemon of a test account of its own, with a
// private home and runtime directory, loading only the native protocol and
// one null sink "kqsink". Stopped by its pid; the account goes with it. The
// account's home in the user database is the private home.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <memory>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/aud/unix/PulseMainloop.h"

namespace aud {

class PulseDaemon {
 public:
  static constexpr const char* kProgram = "/usr/bin/pulseaudio";
  static constexpr const char* kSink = "kqsink";

  // Empty why() when the daemon is up and takes connections.
  PulseDaemon() {
    if (access(kProgram, X_OK) != 0) {
      why_ = "pulseaudio is not installed";
      return;
    }
    if (geteuid() != 0) {
      why_ = "needs root to run the daemon as a test account";
      return;
    }
    if (!makeUser()) return;
    home_ = "/tmp/kqpulse-" + std::to_string(uid_);
    runtime_ = "/run/user/" + std::to_string(uid_);
    plat::rmDirNoThrow(home_.c_str(), true);
    plat::rmDirNoThrow(runtime_.c_str(), true);
    mkdir("/run/user", 0755);
    for (const std::string& d : {home_, runtime_}) {
      if (mkdir(d.c_str(), 0700) != 0 || chown(d.c_str(), uid_, gid_) != 0) {
        why_ = "cannot make " + d;
        return;
      }
    }
    if (std::system(("usermod -d " + home_ + " " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "usermod failed";
      return;
    }
    start();
  }

  ~PulseDaemon() {
    stop(SIGTERM);
    if (!home_.empty()) plat::rmDirNoThrow(home_.c_str(), true);
    if (!runtime_.empty()) plat::rmDirNoThrow(runtime_.c_str(), true);
    if (uid_) std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Ends the daemon by its pid with `signal` and reaps it.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A new daemon of the same account, with the same cookie; false when it
  // does not come up.
  bool restart() {
    stop(SIGTERM);
    start();
    return why_.empty();
  }

  const std::string& why() const { return why_; }
  const std::string& runtimeDir() const { return runtime_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  std::string socketPath() const { return runtime_ + "/pulse/native"; }
  std::string server() const { return "unix:" + socketPath(); }
  std::string cookiePath() const { return home_ + "/.config/pulse/cookie"; }
  std::string log() const {
    std::ifstream in(home_ + "/daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  bool makeUser() {
    static std::atomic<int> serial{0};
    int n = serial++;
    name_ = "kqpa" + std::to_string(getpid()) + "u" + std::to_string(n);
    std::string uid = std::to_string(300000 + (getpid() % 100000) * 16 + n % 16);
    std::string cmd = "useradd -M -N -s /usr/sbin/nologin -u " + uid + " " + name_ +
                      " >/dev/null 2>&1 || useradd -M -N -s /usr/sbin/nologin " + name_ +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "useradd failed";
      return false;
    }
    struct passwd* pw = getpwnam(name_.c_str());
    if (!pw) {
      why_ = "no account after useradd";
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    return true;
  }

  void start() {
    std::string logPath = home_ + "/daemon.log";
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(98);
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(96);
      if (chdir(home_.c_str()) != 0) _exit(95);
      clearenv();
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
      setenv("PATH", "/usr/bin:/bin", 1);
      // The sink before the socket: a client let in as soon as the socket
      // answers must find it.
      execl(kProgram, kProgram, "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--log-target=stderr", "-L", "module-null-sink sink_name=kqsink", "-L",
            "module-native-protocol-unix", static_cast<char*>(nullptr));
      _exit(97);
    }
    if (pid_ < 0) {
      why_ = "fork failed";
      return;
    }
    // Until the socket answers and the cookie is written, or the daemon ends.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "pulseaudio cannot run here: " + log();
        return;
      }
      if (socketLive() && access(cookiePath().c_str(), R_OK) == 0) return;
    }
    why_ = "pulseaudio never listened: " + log();
  }

  bool socketLive() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = socketPath();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  std::string why_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_, runtime_;
  pid_t pid_ = -1;
};

// The text of the plat::Exception that `f` throws; empty when it throws none.
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const plat::Exception& e) {
    return e.str();
  }
  return "";
}

// A main loop whose waits are bounded by `waitMs`.
inline std::unique_ptr<PulseMainloop> mainloopWaiting(int waitMs) {
  pulseWaitTimeParam().setParam(waitMs, 50);
  auto loop = std::make_unique<PulseMainloop>();
  pulseWaitTimeParam().unsetParam(50, true);
  return loop;
}

// Tests with a daemon of their own, skipped where it cannot run.
class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulselib::pulseAvailable()) GTEST_SKIP() << "no PulseAudio client library";
    if (!daemon_.why().empty()) GTEST_SKIP() << daemon_.why();
    // Generous: the connection is made under whatever load the machine has.
    loop_ = mainloopWaiting(60000);
  }

  io::FdSelectManager manager_;
  PulseDaemon daemon_;
  std::unique_ptr<PulseMainloop> loop_;
};

}  // namespace aud
