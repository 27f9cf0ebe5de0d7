/*
 * Checks directory creation, removal, working directory changes and file lookup against a real
 * scratch directory made for each test. The fixture fixes the process umask at 022 while a test
 * runs, so exact permission bits can be compared, and puts the old mask back afterwards. Tests
 * that change the working directory save it first and return to it, since it is shared by the
 * whole process. Failures are checked both as exceptions with their full text and, for the NoThrow
 * forms, as false plus errno.
 */
#include "kqcore/base/plat/Dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace plat {
namespace {

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // umask returns the previous mask, so this one call both sets 022 and saves what TearDown
    // restores.
    oldMask = umask(022);
  }
  void TearDown() override { umask(oldMask); }

  FileTestDir dir;
  mode_t oldMask = 0;
};

TEST_F(DirTest, MkDirModes) {
  std::string a = dir / "a";
  EXPECT_TRUE(mkDir(a.c_str(), false, false));
  // 0755 is what 0777 leaves under the fixture's mask 022.
  EXPECT_EQ(FileTestDir::mode(a), 0755u);
  EXPECT_FALSE(mkDir(a.c_str(), true, false));  // existing: left alone
  EXPECT_EQ(FileTestDir::mode(a), 0755u);
  EXPECT_FALSE(mkDir(a.c_str(), false, true));  // fixing needs the private flag too
  EXPECT_EQ(FileTestDir::mode(a), 0755u);
  // The result tells whether a directory was created, not whether its mode changed: this call
  // returns false and still turns 0755 into 0700.
  EXPECT_FALSE(mkDir(a.c_str(), true, true));
  EXPECT_EQ(FileTestDir::mode(a), 0700u);

  std::string p = dir / "p";
  EXPECT_TRUE(mkDir(p.c_str(), true, false));
  EXPECT_EQ(FileTestDir::mode(p), 0700u);
}

TEST_F(DirTest, MkDirErrors) {
  // A regular file in the way is an error, while an existing directory just gives false.
  std::string file = dir.write("file", "x");
  try {
    mkDir(file.c_str(), false, false);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(e.getErrno(), EEXIST);
    EXPECT_EQ(std::string(e.str()), "mkDir(" + file + "): File exists (17)");
  }
  // mkDir creates the last component alone, so the missing parent "x" gives ENOENT (2).
  std::string deep = dir / "x/y";
  try {
    mkDir(deep.c_str(), false, false);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(std::string(e.str()), "mkDir(" + deep + "): No such file or directory (2)");
    EXPECT_STREQ(e.type(), "System-2");
  }
}

TEST_F(DirTest, MkDirsCreatesParents) {
  std::string deep = dir / "x/y/z";
  EXPECT_TRUE(mkDirs(deep.c_str(), true, false));
  EXPECT_TRUE(isDirectory(deep.c_str()));
  // The private mode also applies to the parents created on the way, not just to the last
  // directory.
  EXPECT_EQ(FileTestDir::mode(dir / "x"), 0700u);
  EXPECT_FALSE(mkDirs(deep.c_str(), true, false));

  // Relative, from inside the test directory.
  String cwd;
  getCwd(cwd);
  chDir(dir.path().c_str());
  // The relative path also ends in a slash, which must not count as a further, empty component.
  EXPECT_TRUE(mkDirs("r/s/", false, false));
  chDir(cwd);
  EXPECT_TRUE(isDirectory((dir / "r/s").c_str()));

  dir.write("file", "x");
  // A regular file in the middle of the path cannot become a parent, so this throws.
  EXPECT_THROW(mkDirs((dir / "file/sub/dir").c_str(), false, false), SystemException);
}

TEST_F(DirTest, MkDirMatchParent) {
  std::string parent = dir / "parent";
  ASSERT_EQ(mkdir(parent.c_str(), 0750), 0);
  // chmod ignores the umask and sets the setgid bit (02000) explicitly, so the parent's mode is
  // exactly 02751.
  ASSERT_EQ(chmod(parent.c_str(), 02751), 0);
  std::string child = parent + "/child";
  EXPECT_TRUE(mkDirMatchParent(child.c_str(), false));
  // The mask 07755 removes write permission for group and others; 02751 has neither, so the
  // child's mode equals the parent's.
  EXPECT_EQ(FileTestDir::mode(child), 02751u & 07755u);
  std::string priv = parent + "/priv";
  EXPECT_TRUE(mkDirMatchParent(priv.c_str(), true));
  // The private flag drops the group and other bits (0051) but leaves setgid, hence 02700.
  EXPECT_EQ(FileTestDir::mode(priv), 02700u);
  EXPECT_FALSE(mkDirMatchParent(priv.c_str(), false));
}

TEST_F(DirTest, RmDirRecursiveKeepsLinkTargets) {
  std::string outside = dir / "outside";
  ASSERT_TRUE(mkDir(outside.c_str(), false, false));
  std::string kept = dir.write("outside/kept", "x");
  ASSERT_TRUE(mkDirs((dir / "tree/a/b").c_str(), false, false));
  dir.write("tree/a/b/f", "x");
  dir.write("tree/g", "x");
  // The link sits inside the tree and points out of it. A removal that followed it would delete
  // outside/kept, which is read back below.
  ASSERT_EQ(symlink(outside.c_str(), (dir / "tree/a/link").c_str()), 0);

  EXPECT_FALSE(rmDirNoThrow((dir / "tree").c_str(), false));
  // errno is the sole error detail of the NoThrow form, so it is checked before another call can
  // change it.
  EXPECT_EQ(errno, ENOTEMPTY);
  try {
    rmDir((dir / "tree").c_str(), false);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(std::string(e.str()), "rmDir(" + (dir / "tree") + "): Directory not empty (39)");
  }
  rmDir((dir / "tree").c_str(), true);
  EXPECT_FALSE(isDirectory((dir / "tree").c_str()));
  EXPECT_EQ(FileTestDir::read(kept), "x");

  // The path itself a link to a directory: the target's entries stay.
  std::string top = dir / "toplink";
  ASSERT_EQ(symlink(outside.c_str(), top.c_str()), 0);
  EXPECT_FALSE(rmDirNoThrow(top.c_str(), true));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(FileTestDir::read(kept), "x");
}

TEST_F(DirTest, ChDirAndCwd) {
  String cwd;
  getCwd(cwd);
  ASSERT_FALSE(cwd.empty());
  EXPECT_FALSE(chDirNoThrow((dir / "missing").c_str()));
  EXPECT_THROW(chDir((dir / "missing").c_str()), SystemException);
  chDir(dir.path().c_str());
  String here;
  getCwd(here);
  // The scratch path may itself contain links, while getCwd reports the resolved path, so realpath
  // supplies the expected value. With a null buffer it allocates the result, which the caller must
  // free.
  char* real = realpath(dir.path().c_str(), nullptr);
  EXPECT_STREQ(here.c_str(), real);
  free(real);
  chDir(cwd);
}

TEST_F(DirTest, FindFiles) {
  ASSERT_TRUE(mkDirs((dir / "one").c_str(), false, false));
  ASSERT_TRUE(mkDirs((dir / "two/deeper").c_str(), false, false));
  std::string inTwo = dir.write("two/name", "x");
  std::string deeper = dir.write("two/deeper/name", "x");

  std::vector<String> dirs;
  dirs.emplace_back((dir / "one").c_str());
  // The trailing slash must not be doubled: the result has to equal inTwo exactly. "one" is listed
  // first but has no such file, so the search goes on to this entry.
  dirs.emplace_back((dir.path() + "/two/").c_str());
  EXPECT_EQ(std::string(findFileInDirs(dirs, "name").c_str()), inTwo);
  EXPECT_TRUE(findFileInDirs(dirs, "none").isNull());
  // An empty entry names no directory: "/tmp" exists, but is not found.
  std::vector<String> empty;
  empty.emplace_back("");
  EXPECT_TRUE(findFileInDirs(empty, "tmp").isNull());

  EXPECT_EQ(std::string(findFileRecursive((dir / "one").c_str(), "name").c_str()), "");
  EXPECT_EQ(std::string(findFileRecursive((dir / "two/deeper").c_str(), "name").c_str()), deeper);
  // A directory is searched before its own name is compared.
  std::string inner = dir.write("two/deeper/deeper", "x");
  EXPECT_EQ(std::string(findFileRecursive(dir.path().c_str(), "deeper").c_str()), inner);
  EXPECT_TRUE(findFileRecursive(dir.path().c_str(), "none").isNull());
  // A start directory that does not exist gives a null result, not an exception.
  EXPECT_TRUE(findFileRecursive((dir / "missing").c_str(), "name").isNull());
}

}  // namespace
}  // namespace plat
