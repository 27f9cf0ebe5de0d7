// The server program as a process for the benchmarks: a root-trusted copy
// with the agent beside it, as installed, serving a display on a loopback
// port with no security and no user interface.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"

namespace bench {

inline std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server with the agent beside it (and the annotation overlay, which a
// 6.0 session starts, when the benchmark has it), in a directory a root
// server trusts.
inline const std::string& serverProgram() {
  static os::TestProgramCopy copy(KTVQSERVER_PATH, os::TestProgramCopy::rootTrustedBase());
  static const bool agent = !copy.write("ktvqagent", readAll(KTVQAGENT_PATH), 0755).empty();
  (void)agent;
#ifdef KTVQANNOTATOR_PATH
  static const bool annotator =
      !copy.write("ktvqannotator", readAll(KTVQANNOTATOR_PATH), 0755).empty();
  (void)annotator;
#endif
  return copy.path();
}

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// `ktvqserver-x11 -virtual` on the display, with `env` (NAME=VALUE) added to
// its environment; its pid.
inline pid_t startServer(const std::string& display, int port,
                         const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string portArg = "RfbPort=" + std::to_string(port);
    const std::string& program = serverProgram();
    execl(program.c_str(), program.c_str(), "-virtual", "SecurityTypes=None", portArg.c_str(),
          "localhost=1", "StartUI=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace bench
