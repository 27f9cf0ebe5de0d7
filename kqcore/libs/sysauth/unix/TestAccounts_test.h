// Shell steps of the tests that make real accounts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace sysauth::test
