#include "kqcore/base/os/TestProgramCopy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// Test programs fork children that end with exit() (a program's -help, say),
// which runs the parent's static destructors in the child as well.
TEST(TestProgramCopyTest, OnlyTheProcessThatMadeItRemovesIt) {
  auto* copy = new os::TestProgramCopy();
  ASSERT_TRUE(copy->ok());
  const std::string path = copy->path();
  pid_t child = fork();
  if (child == 0) {
    delete copy;
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(access(path.c_str(), X_OK), 0) << "a forked child removed " << path;
  delete copy;
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
