// Test helper: the real freeradius, started in the foreground as the
// current user with a private configuration directory (radiusd.conf, the
// pap, chap, files and always modules, one client with the test's secret, a
// users file) on a loopback UDP port of its own, and stopped by its pid.
//
// Every user has a password (checked by PAP or CHAP); every answer carries
// a Message-Authenticator. A user with a code is challenged after the
// password ("Enter the code from your token", State "st-<user>") and then
// accepted only for that code. A refused password gets the Reply-Message
// "Access denied", a refused code "Wrong code".
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace intText::test {

struct RadiusUser {
  std::string name;
  std::string password;
  // Asked for in a challenge after the password; empty for none.
  std::string code;
};

inline std::string hexOf(const std::string& s) {
  std::string out = "0x";
  char buf[3];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

class FreeRadius {
 public:
  static constexpr const char* kProgram = "/usr/sbin/freeradius";
  static constexpr const char* kChallengeText = "Enter the code from your token";

  FreeRadius(const std::string& secret, const std::vector<RadiusUser>& users) {
    if (access(kProgram, X_OK) != 0) {
      why_ = std::string(kProgram) + " is not installed";
      return;
    }
    char templ[] = "/tmp/radius-test-XXXXXX";
    if (!mkdtemp(templ)) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = templ;
    port_ = freeUdpPort();
    writeConfig(secret, users);
    start();
  }
  ~FreeRadius() {
    stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  // Empty when it runs; else why not.
  const std::string& whyNot() const { return why_; }
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1::" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(dir_ + "/radiusd.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Some free UDP port on 127.0.0.1 (nothing holds it afterwards).
  static int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream out(dir_ + "/" + name);
    out << text;
  }

  // Every answer signed with a Message-Authenticator, which this server
  // version adds only when the reply asks for one (the value is computed as
  // the packet is written).
  static constexpr const char* kSigned = "          &Message-Authenticator := 0x00\n";

  void writeConfig(const std::string& secret, const std::vector<RadiusUser>& users) {
    std::string usersFile;
    std::string codeChecks;
    std::string challenged;
    for (const RadiusUser& u : users) {
      usersFile += u.name + " Cleartext-Password := \"" + u.password + "\"\n";
      if (u.code.empty()) continue;
      std::string state = hexOf("st-" + u.name);
      codeChecks += "    if (&User-Name == \"" + u.name + "\" && &State == " + state +
                    ") {\n      update control {\n        &Cleartext-Password := \"" + u.code +
                    "\"\n      }\n      chap\n      pap\n      return\n    }\n";
      challenged += "      if (ok && !&State && &User-Name == \"" + u.name +
                    "\") {\n        update reply {\n          &Reply-Message := \"" +
                    kChallengeText + "\"\n          &State := " + state + "\n" + kSigned +
                    "        }\n        update control {\n          &Response-Packet-Type := "
                    "Access-Challenge\n        }\n        handled\n      }\n";
    }
    write("users", usersFile);
    std::string d = dir_;
    write("radiusd.conf",
          "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nsbindir = /usr/sbin\n"
          "localstatedir = " +
              d + "\nconfdir = " + d + "\nraddbdir = " + d + "\nlogdir = " + d +
              "\nrun_dir = " + d + "\ndb_dir = " + d + "\nmodconfdir = " + d +
              "\nlibdir = /usr/lib/freeradius\nname = freeradius\npidfile = " + d +
              "/radiusd.pid\n"
              "max_request_time = 30\ncleanup_delay = 0\nmax_requests = 1024\n"
              "hostname_lookups = no\n"
              "log {\n  destination = stdout\n  auth = yes\n}\n"
              "security {\n  allow_core_dumps = no\n  max_attributes = 200\n  reject_delay = 0\n"
              "  status_server = no\n}\n"
              "thread pool {\n  start_servers = 2\n  max_servers = 4\n  min_spare_servers = 1\n"
              "  max_spare_servers = 4\n  max_requests_per_server = 0\n}\n"
              "client test {\n  ipaddr = 127.0.0.1\n  secret = \"" +
              secret +
              "\"\n}\n"
              "modules {\n  pap {\n  }\n  chap {\n  }\n"
              "  always handled {\n    rcode = handled\n  }\n"
              "  always reject {\n    rcode = reject\n  }\n"
              "  files {\n    filename = " +
              d +
              "/users\n  }\n}\n"
              "server default {\n  listen {\n    type = auth\n    ipaddr = 127.0.0.1\n    port = " +
              std::to_string(port_) +
              "\n  }\n"
              "  authorize {\n    if (&State) {\n" +
              codeChecks +
              "      reject\n    }\n    files\n    chap\n    pap\n  }\n"
              "  authenticate {\n    Auth-Type PAP {\n      pap\n" +
              challenged + "    }\n    Auth-Type CHAP {\n      chap\n" + challenged +
              "    }\n  }\n"
              "  post-auth {\n    update reply {\n" +
              kSigned + "    }\n    Post-Auth-Type REJECT {\n      update reply {\n" + kSigned +
              "      }\n      if (&State) {\n"
              "        update reply {\n          &Reply-Message := \"Wrong code\"\n        }\n"
              "      }\n      else {\n        update reply {\n"
              "          &Reply-Message := \"Access denied\"\n        }\n      }\n    }\n  }\n}\n");
    chmod(dir_.c_str(), 0700);
  }

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      int out = open((dir_ + "/radiusd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(kProgram, kProgram, "-f", "-d", dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (log().find("Ready to process requests") != std::string::npos) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "freeradius ended: " + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "freeradius did not get ready: " + log();
    stop();
  }

  std::string dir_;
  std::string why_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace intText::test
