#include "kqcore/base/plat/TransactedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"

// Watches the syncs of this test program: what each one synced, and whether the
// temporary file was still there at that moment.
namespace {
std::vector<std::string>* syncLog = nullptr;
int syncFailure = 0;
}  // namespace

extern "C" int fsync(int fd) {
  if (syncLog) {
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
    syncLog->push_back(n > 0 ? std::string(buf, size_t(n)) : "?");
  }
  if (syncFailure) {
    errno = syncFailure;
    return -1;
  }
  return int(syscall(SYS_fsync, fd));
}

namespace plat {
namespace {

class TransactedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    oldMask = umask(022);
    target = dir / "config";
    temp = target + ".tmp";
  }
  void TearDown() override { umask(oldMask); }

  FileTestDir dir;
  mode_t oldMask = 0;
  std::string target;
  std::string temp;
};

TEST_F(TransactedFileTest, CommitReplacesTarget) {
  dir.write("config", "old");
  {
    TransactedFile t(target.c_str(), 0);
    EXPECT_STREQ(t.tempPath(), temp.c_str());
    fputs("new contents", t);
    EXPECT_EQ(FileTestDir::read(target), "old") << "visible before commit";
    t.commit();
    EXPECT_STREQ(t.tempPath(), "");
    EXPECT_FALSE(pathExistsNoThrow(temp.c_str()));
    t.commit();  // nothing left to do
  }
  EXPECT_EQ(FileTestDir::read(target), "new contents");
}

TEST_F(TransactedFileTest, CommitSyncsFileThenDirectory) {
  char* real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string realDir = real;
  free(real);
  dir.write("config", "old");

  std::vector<std::string> log;
  syncLog = &log;
  {
    TransactedFile t(target.c_str(), 0);
    fputs("new", t);
    t.commit();
  }
  syncLog = nullptr;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], realDir + "/config.tmp");  // the data, before the rename
  EXPECT_EQ(log[1], realDir);                  // the directory entry, after it
  EXPECT_EQ(FileTestDir::read(target), "new");

  // A failed sync leaves the old target and removes the temporary.
  syncFailure = EIO;
  {
    TransactedFile t(target.c_str(), 0);
    fputs("lost", t);
    try {
      t.commit();
      ADD_FAILURE() << "no exception";
    } catch (const SystemException& e) {
      EXPECT_STREQ(e.str(), "fsync: Input/output error (5)");
    }
  }
  syncFailure = 0;
  EXPECT_EQ(FileTestDir::read(target), "new");
  EXPECT_FALSE(pathExistsNoThrow(temp.c_str()));
}

TEST_F(TransactedFileTest, AbandonLeavesTargetAndNoTemporary) {
  dir.write("config", "old");
  {
    TransactedFile t(target.c_str(), 0);
    fputs("half written", t);
    EXPECT_TRUE(pathExistsNoThrow(temp.c_str()));
  }
  EXPECT_EQ(FileTestDir::read(target), "old");
  EXPECT_FALSE(pathExistsNoThrow(temp.c_str()));

  // A new target is not created either.
  std::string fresh = dir / "fresh";
  { TransactedFile t(fresh.c_str(), 0); }
  EXPECT_FALSE(pathExistsNoThrow(fresh.c_str()));
  EXPECT_FALSE(pathExistsNoThrow((fresh + ".tmp").c_str()));
}

TEST_F(TransactedFileTest, Permissions) {
  struct {
    bool targetExists;
    mode_t targetMode;
    int flags;
    mode_t tempMode;  // also the committed target's
  } cases[] = {
      {false, 0, 0, 0644},
      {false, 0, FilePtr::kPrivate, 0600},
      {true, 0640, 0, 0640},
      {true, 0604, 0, 0604},
      {true, 0640, FilePtr::kPrivate, 0600},
      {true, 0700, FilePtr::kPrivate, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "exists " << c.targetExists << " mode " << std::oct
                                    << c.targetMode << " flags " << c.flags);
    unlink(target.c_str());
    if (c.targetExists) {
      dir.write("config", "old");
      ASSERT_EQ(chmod(target.c_str(), c.targetMode), 0);
    }
    TransactedFile t(target.c_str(), c.flags);
    EXPECT_EQ(FileTestDir::mode(temp), c.tempMode);
    fputs("new", t);
    t.commit();
    EXPECT_EQ(FileTestDir::mode(target), c.tempMode);
    EXPECT_EQ(FileTestDir::read(target), "new");
  }
}

TEST_F(TransactedFileTest, LinkAtTemporaryPathIsNotFollowed) {
  std::string victim = dir.write("victim", "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  {
    TransactedFile t(target.c_str(), 0);
    fputs("new", t);
    t.commit();
  }
  EXPECT_EQ(FileTestDir::read(victim), "precious");
  EXPECT_EQ(FileTestDir::mode(victim), 0600u);
  EXPECT_EQ(FileTestDir::read(target), "new");
  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A dangling link is not followed either.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), temp.c_str()), 0);
  { TransactedFile t(target.c_str(), 0); }
  EXPECT_FALSE(pathExistsNoThrow((dir / "nowhere").c_str()));

  // Nor is a hard link to another file written through.
  ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0);
  {
    TransactedFile t(target.c_str(), 0);
    fputs("newer", t);
  }
  EXPECT_EQ(FileTestDir::read(victim), "precious");
  EXPECT_EQ(FileTestDir::read(target), "new");
}

TEST_F(TransactedFileTest, OpenFailure) {
  std::string bad = dir / "missing/config";
  try {
    TransactedFile t(bad.c_str(), 0);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(std::string(e.str()),
              "Error opening \"" + bad + ".tmp\": No such file or directory (2)");
  }
  TransactedFile quiet(bad.c_str(), FilePtr::kNoThrow);
  EXPECT_FALSE(quiet.isOpen());
  quiet.commit();
  EXPECT_FALSE(pathExistsNoThrow(bad.c_str()));
}

TEST_F(TransactedFileTest, CommitFailureKeepsTarget) {
  // The target is a non-empty directory: the rename fails.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  dir.write("config/inside", "x");
  {
    TransactedFile t(target.c_str(), 0);
    fputs("new", t);
    try {
      t.commit();
      FAIL() << "no exception";
    } catch (const SystemException& e) {
      EXPECT_TRUE(strStartsWith(e.str(), ("fileRename(" + temp + "," + target + "): ").c_str()))
          << e.str();
    }
  }
  EXPECT_FALSE(pathExistsNoThrow(temp.c_str()));
  EXPECT_EQ(FileTestDir::read(target + "/inside"), "x");
}

}  // namespace
}  // namespace plat
