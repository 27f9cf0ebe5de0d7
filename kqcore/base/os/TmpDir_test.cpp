/*
 * Runs makePrivateDir and getUserTmpDir on real directories and compares modes, owners and refusal
 * texts. The makePrivateDir tests stay inside a fresh test directory. The getUserTmpDir test works
 * in /tmp itself, under a path component set through AppInfo, and removes what it made there,
 * since no test directory does that for it.
 */
#include "kqcore/base/os/TmpDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

using plat::FileTestDir;

// An empty result means the path was accepted, and possibly created on the way.
std::string refusal(const std::string& path) {
  try {
    makePrivateDir(path.c_str());
  } catch (const plat::Exception& e) {
    return e.str();
  }
  return "";
}

TEST(MakePrivateDirTest, CreatesOrAcceptsOnlyAPrivateOwnDirectory) {
  FileTestDir dir;
  std::string p = dir / "p";
  makePrivateDir(p.c_str());
  EXPECT_EQ(FileTestDir::mode(p), 0700u);
  makePrivateDir(p.c_str());  // already there and fine

  // A new directory that lost bits to the umask is ours to fix.
  mode_t old = umask(0277);
  // Under umask 0277 a mkdir with 0700 yields 0500, so the owner's write bit has to be put back
  // afterwards.
  makePrivateDir((dir / "masked").c_str());
  umask(old);
  EXPECT_EQ(FileTestDir::mode(dir / "masked"), 0700u);
}

TEST(MakePrivateDirTest, RefusesWhatSomeoneElseMayControl) {
  FileTestDir dir;
  // "link" leads to a directory that would itself be accepted, so its refusal shows that the link
  // is not followed.
  std::string target = dir / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
  dir.write("file", "");

  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"link", "it is a symbolic link"},
      {"dangling", "it is a symbolic link"},
      {"open", "mode 0755, not 0700"},
      {"file", "it is not a directory"},
  };
  for (const Case& c : cases) {
    std::string p = dir / c.name;
    EXPECT_EQ(refusal(p), "Unsafe directory " + p + ": " + c.reason);
  }
  // Nothing was changed on the way.
  EXPECT_EQ(FileTestDir::mode(dir / "open"), 0755u);
  EXPECT_NE(access((dir / "nowhere").c_str(), F_OK), 0);

  // Giving a directory to another uid takes root, so the case is skipped otherwise; this is also
  // why the expected text can end in "not 0".
  if (geteuid() == 0) {
    std::string foreign = dir / "foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(foreign), "Unsafe directory " + foreign + ": owned by uid 65534, not 0");
    struct stat st;
    ASSERT_EQ(lstat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

TEST(UserTmpDirTest, NamedAfterPathComponentAndUid) {
  // The pid keeps parallel runs from sharing one directory in /tmp.
  std::string comp = "h9os-" + std::to_string(getpid());
  AppInfo::set("os_tests", "TestCo", comp.c_str(), nullptr, nullptr);
  std::string own = "/tmp/." + comp + "-" + std::to_string(geteuid());

  plat::DString out;
  getUserTmpDir(out);
  EXPECT_EQ(out.c_str(), own);
  EXPECT_EQ(FileTestDir::mode(own), 0700u);
  getUserTmpDir(out, "");
  EXPECT_EQ(out.c_str(), own);
  getUserTmpDir(out, "alice");
  EXPECT_EQ(out.c_str(), "/tmp/." + comp + "-alice");
  EXPECT_NE(access(out.c_str(), F_OK), 0);  // another user's: only named
  // The name must be free again, or the symlink below would fail with EEXIST.
  ASSERT_TRUE(plat::rmDirNoThrow(own.c_str(), false));

  // Planted before us: refused, and left as it is.
  ASSERT_EQ(symlink("/", own.c_str()), 0);
  EXPECT_THROW(getUserTmpDir(out), plat::Exception);
  unlink(own.c_str());
}

}  // namespace
}  // namespace os
