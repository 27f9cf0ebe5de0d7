/*
 * Checks that helperProgramPath accepts a helper only when it lies beside the running executable.
 * The same script is planted first in a temporary directory at the front of PATH, where the lookup
 * must give null, and then in the program directory, where it must give that exact path. Later
 * steps take away the execute bit and try a relative and an empty name before PATH and the files
 * are put back.
 */
#include "libs/score/HelperProgram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kqcore/base/os/AppInfo.h"

namespace score {
namespace {

// A failing ASSERT returns from this function alone, so the calling test goes on to its own
// checks.
void writeProgram(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\nexit 0\n", f);
  std::fclose(f);
  chmod(path.c_str(), 0755);
}

// PATH could name a directory that an unprivileged user writes to.
TEST(HelperProgramTest, FoundBesideTheExecutableNeverThroughPath) {
  // The process id keeps parallel runs apart, since the second copy goes into the program
  // directory they may share.
  std::string name = "score-helper-" + std::to_string(getpid());
  char dirTemplate[] = "/tmp/score-path-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string pathDir = dirTemplate;
  writeProgram(pathDir + "/" + name);
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (pathDir + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(helperProgramPath(name.c_str()).isNull());

  std::string beside = std::string(os::getProgramDir().c_str()) + "/" + name;
  writeProgram(beside);
  EXPECT_STREQ(helperProgramPath(name.c_str()).c_str(), beside.c_str());
  chmod(beside.c_str(), 0644);
  EXPECT_TRUE(helperProgramPath(name.c_str()).isNull());  // not executable

  EXPECT_TRUE(helperProgramPath(("../" + name).c_str()).isNull());
  EXPECT_TRUE(helperProgramPath("").isNull());
  unlink(beside.c_str());
  unlink((pathDir + "/" + name).c_str());
  rmdir(pathDir.c_str());
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace score
