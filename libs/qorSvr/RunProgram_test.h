// Test helper: runs a program as a child process with a small, fixed
// environment in a private directory, standard output and error going to
// files there; the child is reaped by its pid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kqcore/base/plat/Dir.h"

namespace qorSvr {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent of `pid`; 0 when it is gone.
inline pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');  // the program name may hold spaces and parentheses
  char state = 0;
  int parent = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

// Whether `pid` has ended: gone, or a zombie its parent has not reaped yet.
inline bool processEnded(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Whether `pid` is `ancestor` or one of its descendants.
inline bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; depth++, pid = parentOf(pid))
    if (pid == ancestor) return true;
  return false;
}

// The pid of the process whose program is `path`, started by `ancestor` when
// one is given (tests that run side by side each find their own); -1 when
// there is none.
inline pid_t findProgram(const std::string& path, pid_t ancestor = -1) {
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile("/proc/" + name + "/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != path) continue;
    pid_t pid = pid_t(std::stol(name));
    if (ancestor <= 0 || descendsFrom(pid, ancestor)) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

class RunProgram {
 public:
  // A fresh directory below `base`.
  explicit RunProgram(const std::string& base = "/tmp") {
    std::string templ = base + "/qorsvr-run-XXXXXX";
    char full[4096];
    // Absolute: the child changes into it before it starts the program.
    if (mkdtemp(templ.data()) && realpath(templ.c_str(), full)) dir_ = full;
  }
  ~RunProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) plat::rmDirNoThrow(dir_.c_str(), true);
  }
  RunProgram(const RunProgram&) = delete;
  RunProgram& operator=(const RunProgram&) = delete;

  const std::string& dir() const { return dir_; }

  // Starts `program` with the arguments, or runs `body` in the child when
  // given (its result is the exit code).
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::function<int()>& body = nullptr) {
    reaped_ = false;
    pid_ = fork();
    if (pid_ != 0) return;
    // The sanitizer settings of the test run reach the program too.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) kept.emplace_back(name, v);
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("LANG", "C", 1);
    setenv("HOSTNAME", "testhost", 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir_.c_str()) != 0) _exit(98);
    if (asUser && (chown(dir_.c_str(), asUser, asUser) != 0 || setgroups(0, nullptr) != 0 ||
                   setgid(asUser) != 0 || setuid(asUser) != 0))
      _exit(96);
    if (body) _exit(body());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(97);
  }

  // The exit code; -1 for a signal; -2 (and killed) after the time limit;
  // -3 when no child was started (pid -1 would reach every process of the
  // user). A child already reaped gives its exit code again.
  int wait(int seconds = 120) {
    if (pid_ <= 0) return reaped_ ? exitCode_ : -3;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return reaped(status);
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Until standard error holds `text`, or the time limit.
  bool waitForStderr(const std::string& text, int seconds = 120) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         std::chrono::steady_clock::now() < end;) {
      if (err().find(text) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped(status);
        return err().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid() const { return pid_; }
  // Signals the child while it is there: once it is reaped its pid is -1,
  // and kill(-1) would reach every process the test may signal.
  void signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The account the child runs as (0: unchanged); it is given the directory.
  uid_t asUser = 0;
  // Set in the child after the fixed ones.
  std::vector<std::pair<std::string, std::string>> env;
  std::string out() const { return readFile(dir_ + "/stdout"); }
  std::string err() const { return readFile(dir_ + "/stderr"); }

 private:
  // Keeps the exit code of a child reaped while waiting for its output, for
  // a later wait().
  int reaped(int status) {
    pid_ = -1;
    reaped_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
};

}  // namespace qorSvr
