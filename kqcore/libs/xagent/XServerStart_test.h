// Test helper: starts a private X server (Xvfb, Xorg) on the first free
// display number from a start, and waits for it to listen.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace xagent::test {

struct StartedX {
  pid_t pid = -1;
  std::string name;  // ":N", empty when none started
};

// The pid in the lock file of display `n` (the server writes it as text);
// 0 while there is none.
inline pid_t lockHolder(int n) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  long pid = 0;
  return lock >> pid ? pid_t(pid) : 0;
}

// `commandFor(":N")` gives the server's command line. A number whose lock
// or socket exists is skipped; a server that exits (another run took the
// number meanwhile) or does not listen within 30 s moves on to the next.
inline StartedX startXServer(
    int first, int tries,
    const std::function<std::vector<std::string>(const std::string&)>& commandFor) {
  for (int n = first; n < first + tries; n++) {
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    struct stat st;
    if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0 ||
        stat(sock.c_str(), &st) == 0)
      continue;
    std::string name = ":" + std::to_string(n);
    std::vector<std::string> command = commandFor(name);
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) return {};
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      // The socket may be another run's server on the same number, seen
      // before ours found the lock taken and exited: the lock names the
      // server that holds the number.
      if (stat(sock.c_str(), &st) == 0 && lockHolder(n) != 0) {
        if (lockHolder(n) == pid) return {pid, name};
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  return {};
}

}  // namespace xagent::test
