// Test helper: an account made for one test (useradd), so that a server run
// as it has a control socket of its own; removed again with that socket's
// directory.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "kqcore/base/plat/Dir.h"

namespace qorSvr {

class TestUser {
 public:
  TestUser() {
    static std::atomic<int> serial{0};
    int n = serial++;
    name_ = "kqctl" + std::to_string(getpid()) + "u" + std::to_string(n);
    // A uid of this process's own: a freed one handed to another test while
    // processes of its old owner still end would share a socket directory.
    std::string uid = std::to_string(200000 + (getpid() % 100000) * 16 + n % 16);
    std::string cmd = "useradd -M -N -s /usr/sbin/nologin -u " + uid + " " + name_ +
                      " >/dev/null 2>&1 || useradd -M -N -s /usr/sbin/nologin " + name_ +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (struct passwd* pw = getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~TestUser() {
    if (!uid_) return;
    plat::rmDirNoThrow(socketDir().c_str(), true);
    // Forced: the desktop agent of a killed server may still be ending.
    std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  uid_t uid() const { return uid_; }
  const std::string& name() const { return name_; }
  std::string socketDir() const { return "/tmp/.tvq-" + std::to_string(uid_); }
  std::string socketPath() const { return socketDir() + "/ktvqserver-x11.CtrlComms"; }

 private:
  std::string name_;
  uid_t uid_ = 0;
};

}  // namespace qorSvr
