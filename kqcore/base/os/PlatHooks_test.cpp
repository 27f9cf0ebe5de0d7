/*
 * Checks the format and length limit of stack traces, and that installing the hooks replaces
 * whatever was set before. The hook tests first put in a null or counting hook, because static
 * initialisation may already have installed the real ones.
 */
#include "kqcore/base/os/PlatHooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/SharedMem.h"

namespace os {
namespace {

int tmpDirCalls = 0;
void countingTmpDir(plat::DString& out, const char*) {
  tmpDirCalls++;
  out.clear();
  out.append("/nowhere");
}

__attribute__((noinline)) size_t traceAtDepth(int depth, std::vector<plat::String>& lines) {
  if (depth > 0) {
    size_t n = traceAtDepth(depth - 1, lines);
    asm volatile("" ::: "memory");  // keeps the call from becoming a loop
    return n;
  }
  getStackTrace(lines);
  return lines.size();
}

TEST(StackTraceTest, NumberedLinesAtMost62) {
  std::vector<plat::String> lines;
  // A depth of 100 makes 101 nested calls, enough to reach the limit of 62 lines.
  EXPECT_EQ(traceAtDepth(100, lines), 62u);
  for (size_t i = 0; i < lines.size(); i++) {
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%2d ", int(i + 1));
    EXPECT_EQ(std::string(lines[i].c_str()).rfind(prefix, 0), 0u) << lines[i].c_str();
    // Number and space take three characters, so a longer line has symbol text too.
    EXPECT_GT(lines[i].length(), 3);
  }
  size_t shallow = traceAtDepth(0, lines);
  EXPECT_GE(shallow, 1u);
  EXPECT_LT(shallow, 62u);
}

TEST(PlatHooksTest, StackTraceHookIsInstalled) {
  plat::setStackTraceHook(nullptr);
  installPlatHooks();
  EXPECT_EQ(plat::stackTraceHook(), &getStackTrace);
}

TEST(PlatHooksTest, SharedMemUsesTheCheckedPerUserDirectory) {
  plat::SharedMem::setUserTmpDirHook(&countingTmpDir);
  installPlatHooks();
  // Counting from zero after installation, a single call would show the old hook still in place.
  tmpDirCalls = 0;
  plat::DString viaPlat, direct;
  plat::SharedMem::getUserTmpDir(viaPlat);
  getUserTmpDir(direct);
  EXPECT_EQ(tmpDirCalls, 0);
  EXPECT_STREQ(viaPlat.c_str(), direct.c_str());
}

}  // namespace
}  // namespace os
