// Shell steps of the tests that make real accounts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kqcore/base/os/TestProgramCopy.h"

namespace sysauth::test {

inline bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The password goes to chpasswd's input, never its arguments.
inline bool setPassword(const std::string& user, const std::string& password) {
  FILE* p = popen("chpasswd 2>/dev/null", "w");
  if (!p) return false;
  std::fprintf(p, "%s:%s\n", user.c_str(), password.c_str());
  return pclose(p) == 0;
}

// What a command prints, without the final line feeds.
inline std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A PAM service that asks an account's password, then a one-time code of
// pam_oath from `oathFile` ("HOTP <user> - <hex secret>" lines, counters
// may be skipped within a window of 50), then runs the account rules, and
// changes passwords with pam_unix.
inline bool writeOneTimeCodeService(const std::string& service, const std::string& oathFile) {
  std::ofstream pam("/etc/pam.d/" + service);
  pam << "auth required pam_unix.so nodelay\n"
      << "auth required pam_oath.so usersfile=" << oathFile << " window=50 digits=6\n"
      << "account required pam_unix.so\n"
      << "password required pam_unix.so nodelay\n";
  pam.close();
  return pam.good();
}

// The one-time code of a hex secret at a counter.
inline std::string oneTimeCode(const std::string& secret, int counter) {
  return commandOutput("oathtool --hotp -c " + std::to_string(counter) + " " + secret);
}

// Accounts, groups and PAM services named `prefix`, pid, one letter (PAM:
// "pam" or "pamrec") of test runs that died before their clean-up (their
// pid is gone) are removed.
inline void removeStaleTestAccounts(const std::string& prefix) {
  for (const char* db : {"/etc/passwd", "/etc/group"}) {
    std::ifstream in(db);
    for (std::string line; std::getline(in, line);) {
      std::string name = line.substr(0, line.find(':'));
      if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 2) continue;
      std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 1);
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
      run(std::string(db[5] == 'p' ? "userdel -f " : "groupdel ") + name);
      for (const char* tail : {"pam", "pamrec"})
        unlink(("/etc/pam.d/" + prefix + pid + tail).c_str());
    }
  }
}

// An account with a password, a PAM service of its own made of
// `pamLines`, and a copy of a helper program where root trusts it; all
// removed again (needs root: ok() is false without).
class PamTestAccount {
 public:
  PamTestAccount(const std::string& prefix, const std::string& pamLines, const char* helper,
                 const std::string& password)
      : helper_(helper, os::TestProgramCopy::rootTrustedBase()) {
    std::string base = prefix + std::to_string(getpid());
    user_ = base + "u";
    service_ = base + "pam";
    if (geteuid() != 0) return;
    removeStaleTestAccounts(prefix);
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << pamLines;
    pam.close();
    ok_ =
        pam.good() && helper_.ok() && run("useradd -M -N " + user_) && setPassword(user_, password);
  }
  ~PamTestAccount() {
    if (geteuid() != 0) return;
    run("userdel -f " + user_);
    unlink(("/etc/pam.d/" + service_).c_str());
  }
  PamTestAccount(const PamTestAccount&) = delete;
  PamTestAccount& operator=(const PamTestAccount&) = delete;

  bool ok() const { return ok_; }
  const std::string& user() const { return user_; }
  const std::string& service() const { return service_; }
  const std::string& helper() const { return helper_.path(); }

 private:
  os::TestProgramCopy helper_;
  std::string user_, service_;
  bool ok_ = false;
};

}  // namespace sysauth::test
