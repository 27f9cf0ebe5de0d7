// Test helper: the server program with its agent and user interface copied
// where every account may reach them and root trusts them. A test that runs
// the server (or a command of it) as another account starts this copy: that
// account cannot always enter the build directory (a clone in a private
// temporary directory or under /root), and its exec would be refused there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/os/TestProgramCopy.h"
#include "libs/qorSvr/RunProgram_test.h"

namespace qorSvr {

// A copy of the server with its agent, user interface, file-operations
// helper and annotation overlay: it looks for them beside itself, and run as
// root it trusts only a program whose whole path is root's alone. The configuration layers beside
// it (tvq/config.d and tvq/policy.d) are the copy's own.
class ServerCopy {
 public:
  ServerCopy() : copy_(KTVQSERVER_PATH, os::TestProgramCopy::rootTrustedBase()) {
    ok_ = copy_.ok() && !copy_.write("ktvqagent", readFile(KTVQAGENT_PATH), 0755).empty() &&
          !copy_.write("ktvqserverui", readFile(KTVQSERVERUI_PATH), 0755).empty() &&
          !copy_.write("ktvqfopshelper", readFile(KTVQFOPSHELPER_PATH), 0755).empty() &&
          !copy_.write("ktvqannotator", readFile(KTVQANNOTATOR_PATH), 0755).empty();
  }
  bool ok() const { return ok_; }
  // Another program beside the copy, as it is installed.
  bool addBeside(const std::string& name, const std::string& from) {
    return !copy_.write(name, readFile(from), 0755).empty();
  }
  const std::string& path() const { return copy_.path(); }
  const std::string& dir() const { return copy_.dir(); }

 private:
  os::TestProgramCopy copy_;
  bool ok_ = false;
};

// The copy that the tests share.
inline const std::string& serverProgram() {
  static ServerCopy copy;
  EXPECT_TRUE(copy.ok());
  return copy.path();
}

}  // namespace qorSvr
