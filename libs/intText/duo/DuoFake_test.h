// Test helper: the fake second-factor service (DuoFake_test.py) on port 443
// of a loopback address of its own, behind a test CA made by the openssl
// command in a private directory (keys never leave it). The CA goes into a
// "cacerts.pem" that a test puts into a data directory of the program it
// runs. The fake is stopped by its pid.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/FirstLineChild_test.h"
#include "kqcore/base/os/TestProgramCopy.h"

#ifndef DUO_FAKE_PATH
#error "DUO_FAKE_PATH names DuoFake_test.py"
#endif

namespace intText {
namespace test {

constexpr char kDuoIkey[] = "DIWJ8X6AEYOR5OMC6TQ1";
constexpr char kDuoSkey[] = "Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep";

inline bool runShell(const std::string& cmd) {
  return system(cmd.c_str()) == 0;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory that the trusted-path check accepts as a data directory (root
// wants every step to "/" to be root's alone), removed with its files.
class TrustedDir {
 public:
  TrustedDir() {
    std::string tmpl = std::string(os::TestProgramCopy::rootTrustedBase()) + "/kq-duo.XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    if (!path_.empty()) chmod(path_.c_str(), 0700);
  }
  ~TrustedDir() {
    if (!path_.empty()) runShell("rm -rf '" + path_ + "'");
  }
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class DuoFake {
 public:
  // `users`: "NAME=SCENARIO" pairs for names that are not scenarios
  // themselves.
  explicit DuoFake(const std::vector<std::string>& users = {}) {
    if (dir_.path().empty() || !makePki()) return;
    // The certificate names every candidate; the first free one is served.
    for (const std::string& addr : candidates_) {
      std::vector<std::string> args = {"python3", DUO_FAKE_PATH,
                                       "--addr",  addr,
                                       "--host",  addr,
                                       "--cert",  dir_.path() + "/leaf.pem",
                                       "--key",   dir_.path() + "/leaf.key",
                                       "--ikey",  kDuoIkey,
                                       "--skey",  kDuoSkey,
                                       "--log",   log()};
      for (const std::string& u : users) args.insert(args.end(), {"--user", u});
      if (start(args)) {
        addr_ = addr;
        return;
      }
    }
  }
  ~DuoFake() { stop(); }
  DuoFake(const DuoFake&) = delete;
  DuoFake& operator=(const DuoFake&) = delete;

  bool ok() const { return !addr_.empty(); }
  // The address the fake serves (its API host name).
  const std::string& host() const { return addr_; }
  // The `DuoCredentials` value for it, with another secret when given.
  std::string credentials(const std::string& secret = kDuoSkey) const {
    return std::string("https://") + kDuoIkey + ":" + secret + "@" + addr_;
  }
  // The test CA, as the trust store of a data directory holds it.
  std::string caPem() const { return readWhole(dir_.path() + "/ca.pem"); }
  bool writeTrustStore(const std::string& dir) const {
    std::ofstream out(dir + "/cacerts.pem");
    out << caPem();
    out.close();
    return out.good();
  }
  std::string log() const { return dir_.path() + "/requests.log"; }
  // One JSON line per request, in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  bool makePki() {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 6; i++)
      candidates_.push_back("127." + std::to_string(100 + rng() % 100) + "." +
                            std::to_string(1 + rng() % 250) + "." +
                            std::to_string(1 + rng() % 250));
    std::string san;
    for (const std::string& a : candidates_) san += (san.empty() ? "IP:" : ",IP:") + a;
    std::ofstream ext(dir_.path() + "/leaf.cnf");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\nsubjectAltName=" << san << "\n";
    ext.close();
    std::string d = "cd '" + dir_.path() + "' && ";
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    return runShell(d + "openssl req -x509 " + ec +
                    " -keyout ca.key -out ca.pem -days 2 -sha256 -subj '/CN=Second factor test CA'"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null") &&
           runShell(d + "openssl req " + ec +
                    " -keyout leaf.key -out leaf.csr -subj /CN=fake 2>/dev/null") &&
           runShell(d +
                    "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -days 2 -sha256 -extfile leaf.cnf -out leaf.pem 2>/dev/null");
  }

  // Runs the fake; true once it says it listens.
  bool start(const std::vector<std::string>& args) {
    std::string line = os::test::startReadingFirstLine(args, &pid_);
    if (line.rfind("listening ", 0) == 0) return true;
    stop();
    return false;
  }
  void stop() { os::test::stopChild(pid_); }

  TrustedDir dir_;
  std::vector<std::string> candidates_;
  std::string addr_;
  pid_t pid_ = -1;
};

// The fake, trusted by this process while it lives: its CA is the trust
// store of a private data directory set as the system configuration
// directory (never the machine's store).
class TrustedDuoFake {
 public:
  explicit TrustedDuoFake(const std::vector<std::string>& users = {}) : fake(users) {
    if (!fake.ok() || trust.path().empty() || !fake.writeTrustStore(trust.path())) return;
    const char* old = os::AppInfo::getSystemConfigDir();
    old_ = old ? old : "";
    os::AppInfo::setSystemConfigDir(trust.path().c_str());
    ok_ = true;
  }
  ~TrustedDuoFake() {
    if (ok_ && !old_.empty()) os::AppInfo::setSystemConfigDir(old_.c_str());
  }
  bool ok() const { return ok_; }

  DuoFake fake;

 private:
  TrustedDir trust;
  std::string old_;
  bool ok_ = false;
};

}  // namespace test
}  // namespace intText
