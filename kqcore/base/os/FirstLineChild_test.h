// Test helper: starts a program (a fake server the test talks to) with its
// standard output on a pipe and reads the first line it writes, which such
// fakes use to say where they listen; and stops it again. The child dies
// with the test program.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace os::test {

// `args[0]` is looked up in PATH. The child's pid goes to `pid` (-1 when
// none started); the line comes without its newline, empty when the
// program wrote none before it closed its output.
inline std::string startReadingFirstLine(const std::vector<std::string>& args, pid_t* pid) {
  *pid = -1;
  int out[2];
  if (args.empty() || pipe(out) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  *pid = fork();
  if (*pid == 0) {
    // Not left behind by a test program that dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (*pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return line;
}

// SIGTERM, then SIGKILL when the child has not ended within `graceMs` (a
// script's handler may never run: a signal that lands just before it
// blocks in a system call waits for the next one), and reaps it.
inline void stopChild(pid_t& pid, int graceMs = 3000) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

}  // namespace os::test
