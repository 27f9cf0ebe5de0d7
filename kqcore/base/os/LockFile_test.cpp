/*
 * Exercises LockFile against real files in a temporary directory, looking at the lock state, the
 * contents and the modes left on disk. Contention is produced with a child process, since lockf
 * locks belong to a process and a second attempt from the same one would not conflict. Inner
 * scopes make destructors run at a chosen point, so that removal of the file can be checked
 * afterwards.
 */
#include "kqcore/base/os/LockFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

using plat::FileTestDir;

TEST(LockFileTest, LockHeldByAnotherProcess) {
  FileTestDir dir;
  std::string path = dir / "lock";
  {
    TestChild child([&](TestChild& c) {
      LockFile lock(path.c_str(), "child\n", false, false);
      if (!lock.isLocked()) return 1;
      // Signalled after the lock is taken, so the parent's attempts cannot run too early;
      // waitForGo then keeps the lock held until they are done.
      c.signalReady();
      c.waitForGo();
      return 0;
    });
    ASSERT_TRUE(child.waitReady());

    LockFile second(path.c_str(), "parent\n", false, false);
    EXPECT_FALSE(second.isLocked());
    // The losing attempt must leave the holder's contents alone, so "parent\n" must not appear.
    EXPECT_EQ(FileTestDir::read(path), "child\n");
    LockFile probe(path.c_str(), nullptr, true, false);
    EXPECT_TRUE(probe.isLocked());

    child.go();
    EXPECT_EQ(child.wait(), 0);
  }
  // The child's lock went with it, and so did its file.
  EXPECT_FALSE(LockFile(path.c_str(), nullptr, true, false).isLocked());
  // A file that exists but that no process has locked counts as unlocked, as after a crash.
  dir.write("lock", "stale\n");
  EXPECT_FALSE(LockFile(path.c_str(), nullptr, true, false).isLocked());
}

TEST(LockFileTest, PidFileAndModes) {
  FileTestDir dir;
  std::string path = dir / "pid";
  {
    // Fixes the umask while the file is made, so the 0644 expected below does not depend on the
    // caller's environment.
    mode_t old = umask(022);
    std::unique_ptr<LockFile> pid = LockFile::createPidFile(path.c_str());
    umask(old);
    ASSERT_TRUE(pid->isLocked());
    EXPECT_EQ(FileTestDir::read(path), std::to_string(getpid()) + "\n");
    EXPECT_EQ(FileTestDir::mode(path), 0644u);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // removed with the object

  LockFile priv((dir / "priv").c_str(), "", false, true);
  EXPECT_TRUE(priv.isLocked());
  EXPECT_EQ(FileTestDir::mode(dir / "priv"), 0600u);
  priv.release();
  EXPECT_FALSE(priv.isLocked());
  EXPECT_EQ(access((dir / "priv").c_str(), F_OK), 0);  // release keeps the file
}

TEST(LockFileTest, DestructionRemovesTheLockedFileOnly) {
  FileTestDir dir;
  std::string a = dir / "a", b = dir / "b";
  {
    LockFile lock(a.c_str(), "mine", false, false);
    ASSERT_TRUE(lock.isLocked());
    // After the rename the locked file is called "b" and an unrelated one takes the name "a".
    // Unlinking by the remembered path would delete the wrong file.
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    dir.write("a", "someone else's");
  }
  EXPECT_NE(access(b.c_str(), F_OK), 0);
  EXPECT_EQ(FileTestDir::read(a), "someone else's");
}

TEST(LockFileTest, SymbolicLinkIsRefused) {
  FileTestDir dir;
  std::string target = dir.write("target", "keep");
  std::string link = dir / "link";
  mode_t mode = FileTestDir::mode(target);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  try {
    LockFile lock(link.c_str(), "x", false, false);
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    // rfind with position 0 is a prefix test, leaving the system's error text after it free.
    EXPECT_EQ(std::string(e.str()).rfind("open(" + link + ")", 0), 0u) << e.str();
  }
  EXPECT_EQ(FileTestDir::read(target), "keep");
  // An unchanged mode shows that no chmod went through the link either.
  EXPECT_EQ(FileTestDir::mode(target), mode);
}

}  // namespace
}  // namespace os
