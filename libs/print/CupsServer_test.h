// A private cupsd for the tests: started in the foreground on a loopback port
// of its own with private configuration, spool, cache, log and state
// directories, and a ServerBin that links the system's helpers and filters and
// holds the "ktvq" backend. CUPS_SERVER points the client library and the
// command-line tools at it while it runs; it is stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/plat/FileTestDir.h"

namespace print::test {

constexpr const char* kCupsd = "/usr/sbin/cupsd";

// A printer description small enough to read at a glance.
constexpr const char* kPpd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KQTEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test Printer"
*ShortNickName: "Test Printer"
*NickName: "Test Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Page Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageRegion Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/Letter: "612 792"
)ppd";

// The backend of the queues' "ktvq:" device URIs: it copies each job into
// the test directory as "out-<job id>".
constexpr const char* kBackend = R"sh(#!/bin/sh
[ $# -eq 0 ] && { echo 'direct ktvq "Test" "Test"'; exit 0; }
out="$(dirname "$0")/../../out-$1"
if [ -n "$6" ]; then cat "$6" > "$out.tmp"; else cat > "$out.tmp"; fi
mv "$out.tmp" "$out"
)sh";

inline int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool answers(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Output of a shell command run against the test's server.
inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One private cupsd for the whole suite, on a loopback port of its own.
class CupsServer {
 public:
  struct Options {
    // A program copied in as the "ktvq" backend; empty: a script that copies
    // each job into the test directory as "out-<job id>".
    std::string backend;
    // "SetEnv" lines of cups-files.conf: the backend's environment.
    std::vector<std::pair<std::string, std::string>> env;
  };
  CupsServer() : CupsServer(Options{}) {}
  explicit CupsServer(const Options& options) {
    if (access(kCupsd, X_OK) != 0) {
      why_ = "no cupsd installed";
      return;
    }
    if (geteuid() != 0) {
      why_ = "cupsd needs root to run from a private configuration";
      return;
    }
    dlopen("libcups.so.2", RTLD_LAZY | RTLD_NODELETE);
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"bin", "bin/backend", "spool", "cache", "log", "state", "tmp"})
      mkdir((dir_ / d).c_str(), 0755);
    // The daemon's own helpers come from the system; the backend is ours.
    for (const char* d : {"daemon", "notifier", "filter", "cgi-bin"})
      symlink((std::string("/usr/lib/cups/") + d).c_str(), (dir_ / "bin/" + d).c_str());
    std::string backend = dir_ / "bin/backend/ktvq";
    if (options.backend.empty()) {
      dir_.write("bin/backend/ktvq", kBackend);
    } else {
      std::ifstream in(options.backend, std::ios::binary);
      std::ofstream(backend, std::ios::binary) << in.rdbuf();
    }
    chown(backend.c_str(), 0, 0);
    chmod(backend.c_str(), 0700);
    ppd_ = dir_.write("test.ppd", kPpd);
    port_ = freeLoopbackPort();
    std::ostringstream conf;
    conf << "Listen 127.0.0.1:" << port_ << "\nLogLevel info\nWebInterface No\nBrowsing No\n"
         << "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    const std::string& t = dir_.path();
    std::ostringstream files;
    files << "ServerRoot " << t << "\nServerBin " << t << "/bin\nRequestRoot " << t
          << "/spool\nCacheDir " << t << "/cache\nStateDir " << t << "/state\nTempDir " << t
          << "/tmp\nErrorLog " << t << "/log/error_log\nAccessLog " << t
          << "/log/access_log\nPageLog " << t << "/log/page_log\nPrintcap " << t << "/printcap\n"
          << "User lp\nGroup lp\nSystemGroup root\nSandboxing Relaxed\n";
    // Only cups-files.conf takes SetEnv: in cupsd.conf it is ignored.
    for (const auto& [name, value] : options.env)
      files << "SetEnv " << name << " " << value << "\n";
    std::string confPath = dir_.write("cupsd.conf", conf.str());
    std::string filesPath = dir_.write("cups-files.conf", files.str());
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(kCupsd, kCupsd, "-f", "-c", confPath.c_str(), "-s", filesPath.c_str(), nullptr);
      _exit(127);
    }
    while (!answers(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "cupsd did not start: " + readFile(t + "/log/error_log");
        return;
      }
      usleep(20000);
    }
    server_ = "127.0.0.1:" + std::to_string(port_);
    setenv("CUPS_SERVER", server_.c_str(), 1);
  }
  ~CupsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& why() const { return why_; }
  bool running() const { return pid_ > 0; }
  const std::string& ppd() const { return ppd_; }
  const std::string& dir() const { return dir_.path(); }
  // "127.0.0.1:<port>", also in CUPS_SERVER while the daemon runs.
  const std::string& server() const { return server_; }
  std::string backendPath() const { return dir_ / "bin/backend/ktvq"; }
  std::string out(int job) const { return dir_ / ("out-" + std::to_string(job)); }
  // The command-line client aimed at this server.
  std::string tool(const char* name) const { return std::string(name) + " -h " + server_; }
  // The names listed after "Users allowed:" by the command-line client.
  std::string allowedUsers(const std::string& queue) const {
    std::istringstream in(run(tool("lpstat") + " -l -p " + queue));
    std::string line, users;
    bool inList = false;
    while (std::getline(in, line)) {
      if (line.find("Users allowed:") != std::string::npos) {
        inList = true;
        continue;
      }
      if (inList) {
        if (line.find(':') != std::string::npos) break;
        size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos) users += (users.empty() ? "" : ",") + line.substr(b);
      }
    }
    return users;
  }
  // True when CUPS takes a raw job from `user` for the queue.
  bool accepts(const std::string& queue, const std::string& user) const {
    std::string out = run(tool("lp") + " -U " + user + " -d " + queue + " -o raw " + ppd_);
    return out.find("request id is") != std::string::npos;
  }

  // The names of every queue.
  std::vector<std::string> queues() const {
    std::istringstream in(run(tool("lpstat") + " -e"));
    std::vector<std::string> names;
    for (std::string name; in >> name;) names.push_back(name);
    return names;
  }
  void removeQueues() const {
    for (const std::string& q : queues()) run(tool("lpadmin") + " -x " + q);
  }

 private:
  plat::FileTestDir dir_;
  std::string why_, ppd_, server_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The one daemon of the test program: the client library keeps the server it
// first reached for the whole process. Stopped at exit.
inline CupsServer& sharedCupsServer() {
  static CupsServer server;
  return server;
}

}  // namespace print::test
