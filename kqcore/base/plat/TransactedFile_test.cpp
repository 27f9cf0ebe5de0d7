/*
 * Writes through real files in a test directory and checks contents, modes and leftover
 * temporaries after commits, abandoned writers and failures. Two things are replaced to make
 * hidden steps visible: fsync, defined here, records what is synced and can be made to fail, and
 * the random source can repeat itself so that a test knows the next temporary name. Both are
 * global switches, which must be off again before the next test.
 */
#include "kqcore/base/plat/TransactedFile.h"

#include <dirent.h>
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
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/RandomSource.h"

// Watches the syncs of this test program: what each one synced, and whether the
// temporary file was still there at that moment.
namespace {
// Null means no recording. It points at a vector local to a test, which resets it before the
// vector goes away.
std::vector<std::string>* syncLog = nullptr;
int syncFailure = 0;
}  // namespace

// A definition in the program takes precedence over the C library's, so the calls made by commit
// arrive here.
extern "C" int fsync(int fd) {
  if (syncLog) {
    char buf[4096];
    // The link gives the file's path at this moment, so a sync before the rename shows the
    // temporary name. readlink adds no terminator; its result is the length.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
    syncLog->push_back(n > 0 ? std::string(buf, size_t(n)) : "?");
  }
  if (syncFailure) {
    errno = syncFailure;
    return -1;
  }
  // Goes straight to the kernel, since calling fsync would call this function again.
  return int(syscall(SYS_fsync, fd));
}

namespace plat {
namespace {

class TransactedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // A fixed mask makes the expected modes independent of the environment: a new 0664 file comes
    // out as 0644.
    oldMask = umask(022);
    target = dir / "config";
  }
  void TearDown() override {
    umask(oldMask);
    // Runs even when a fatal assertion ended the test early, so a predictable source does not
    // reach the next one.
    setRandomSource(nullptr);
  }

  // The temporary files of a target in the directory now.
  std::vector<std::string> temps(const std::string& name = "config") const {
    std::vector<std::string> found;
    DIR* d = opendir(dir.path().c_str());
    // A directory that cannot be opened gives an empty list.
    while (dirent* e = d ? readdir(d) : nullptr)
      if (strStartsWith(e->d_name, (name + ".tmp-").c_str())) found.push_back(dir / e->d_name);
    if (d) closedir(d);
    return found;
  }

  FileTestDir dir;
  mode_t oldMask = 0;
  std::string target;
};

// Random bytes that repeat on demand, so a test knows the next temporary name.
unsigned char nextRandom = 0;
void repeatableRandom(void* buf, size_t len) {
  // One call fills the buffer with a single value and the next call uses the following one.
  // Setting nextRandom back to 0 replays the same names.
  memset(buf, nextRandom++, len);
}

TEST_F(TransactedFileTest, CommitReplacesTarget) {
  dir.write("config", "old");
  {
    TransactedFile t(target.c_str(), 0);
    std::string temp = t.tempPath();
    EXPECT_EQ(temps(), std::vector<std::string>{temp});
    EXPECT_TRUE(TransactedFile::isTempName(temp.c_str())) << temp;
    fputs("new contents", t);
    EXPECT_EQ(FileTestDir::read(target), "old") << "visible before commit";
    t.commit();
    EXPECT_STREQ(t.tempPath(), "");
    EXPECT_FALSE(pathExistsNoThrow(temp.c_str()));
    // The first commit closed the stream, so this one returns at once.
    t.commit();  // nothing left to do
  }
  EXPECT_EQ(FileTestDir::read(target), "new contents");
}

TEST_F(TransactedFileTest, CommitSyncsFileThenDirectory) {
  // The recorded paths are resolved ones, so the expected directory must have its symbolic links
  // resolved too.
  char* real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string realDir = real;
  free(real);
  dir.write("config", "old");

  std::vector<std::string> log;
  std::string temp;
  syncLog = &log;
  {
    TransactedFile t(target.c_str(), 0);
    // Taken before the commit, which clears the name.
    temp = pathBaseName(t.tempPath()).c_str();
    fputs("new", t);
    t.commit();
  }
  syncLog = nullptr;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], realDir + "/" + temp);  // the data, before the rename
  EXPECT_EQ(log[1], realDir);               // the directory entry, after it
  EXPECT_EQ(FileTestDir::read(target), "new");

  // A failed sync leaves the old target and removes the temporary.
  syncFailure = EIO;
  {
    TransactedFile t(target.c_str(), 0);
    fputs("lost", t);
    try {
      // Fails at the sync of the data, before the rename is reached; the destructor then removes
      // the temporary.
      t.commit();
      ADD_FAILURE() << "no exception";
    } catch (const SystemException& e) {
      EXPECT_STREQ(e.str(), "fsync: Input/output error (5)");
    }
  }
  syncFailure = 0;
  EXPECT_EQ(FileTestDir::read(target), "new");
  EXPECT_TRUE(temps().empty());
}

TEST_F(TransactedFileTest, AbandonLeavesTargetAndNoTemporary) {
  dir.write("config", "old");
  {
    TransactedFile t(target.c_str(), 0);
    fputs("half written", t);
    EXPECT_EQ(temps().size(), 1u);
  }
  EXPECT_EQ(FileTestDir::read(target), "old");
  EXPECT_TRUE(temps().empty());

  // A new target is not created either.
  std::string fresh = dir / "fresh";
  { TransactedFile t(fresh.c_str(), 0); }
  EXPECT_FALSE(pathExistsNoThrow(fresh.c_str()));
  EXPECT_TRUE(temps("fresh").empty());
}

// Two writers of one target, as two processes saving the same setting: each
// commit puts exactly its own complete version in place.
TEST_F(TransactedFileTest, WritersOfOneTargetKeepTheirOwnTemporaries) {
  dir.write("config", "old");
  // A fixed name without the dash and digits, which no writer may take over or remove.
  std::string oldStyle = dir.write("config.tmp", "another file");
  TransactedFile a(target.c_str(), 0);
  fputs("A-", a);
  // Puts the first part on disk before the second writer opens, so a shared temporary would mix or
  // truncate the contents.
  a.flush();
  TransactedFile b(target.c_str(), 0);
  EXPECT_STRNE(a.tempPath(), b.tempPath());
  fputs("B-PART", b);
  b.flush();
  fputs("FULL", a);
  a.commit();
  EXPECT_EQ(FileTestDir::read(target), "A-FULL");
  fputs("-REST", b);
  b.commit();
  EXPECT_EQ(FileTestDir::read(target), "B-PART-REST");
  EXPECT_EQ(FileTestDir::read(oldStyle), "another file");
  EXPECT_TRUE(temps().empty());

  // An abandoned writer removes only its own temporary.
  {
    TransactedFile c(target.c_str(), 0);
    TransactedFile d(target.c_str(), 0);
    fputs("D", d);
    { TransactedFile gone(target.c_str(), 0); }
    // Those of c and d; the third writer took its own along. After d commits, c is abandoned and
    // must leave d's version in place.
    EXPECT_EQ(temps().size(), 2u);
    d.commit();
  }
  EXPECT_EQ(FileTestDir::read(target), "D");
  EXPECT_TRUE(temps().empty());
}

TEST_F(TransactedFileTest, TempNames) {
  struct {
    const char* path;
    bool temp;
  } cases[] = {
      {"config.tmp-0aZ9bY8c", true},  {"/d/config.tmp-0aZ9bY8c", true},
      {"d/.tmp-00000000", true},      {"config.tmp", false},
      {"config.tmp-0aZ9bY8", false},  {"config.tmp-0aZ9bY8cd", false},
      {"config.tmp-0aZ9bY8_", false}, {"config.tmp-0aZ9bY8c/x", false},
      {"config.tmp_0aZ9bY8c", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TransactedFile::isTempName(c.path), c.temp) << c.path;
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
    // Removes what the previous case committed, whose mode would otherwise carry over.
    unlink(target.c_str());
    if (c.targetExists) {
      dir.write("config", "old");
      ASSERT_EQ(chmod(target.c_str(), c.targetMode), 0);
    }
    TransactedFile t(target.c_str(), c.flags);
    // Checked before anything is written, because the permissions must already be right then.
    EXPECT_EQ(FileTestDir::mode(t.tempPath()), c.tempMode);
    fputs("new", t);
    t.commit();
    EXPECT_EQ(FileTestDir::mode(target), c.tempMode);
    EXPECT_EQ(FileTestDir::read(target), "new");
  }
}

// Whatever already has the next temporary name (a link to another file, a
// dangling link, a hard link, another writer's file) is left alone.
TEST_F(TransactedFileTest, ExistingEntryAtTheTemporaryNameIsNotTouched) {
  setRandomSource(repeatableRandom);
  std::string next;
  nextRandom = 0;
  { next = TransactedFile(target.c_str(), 0).tempPath(); }
  // Its contents and mode would change if a writer opened the planted entry, through the symbolic
  // link or the hard link.
  std::string victim = dir.write("victim", "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string nowhere = dir / "nowhere";
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    unlink(next.c_str());
    int planted = kind == 0   ? symlink(victim.c_str(), next.c_str())
                  : kind == 1 ? symlink(nowhere.c_str(), next.c_str())
                              : link(victim.c_str(), next.c_str());
    ASSERT_EQ(planted, 0);
    // Rewinds the source so that the writer's first try hits the planted name and its second gets
    // a free one.
    nextRandom = 0;
    {
      TransactedFile t(target.c_str(), 0);
      EXPECT_NE(t.tempPath(), next);
      fputs("new", t);
      t.commit();
    }
    EXPECT_EQ(FileTestDir::read(victim), "precious");
    EXPECT_EQ(FileTestDir::mode(victim), 0600u);
    EXPECT_FALSE(pathExistsNoThrow(nowhere.c_str()));
    EXPECT_EQ(FileTestDir::read(target), "new");
    struct stat st;
    // lstat does not follow links, so this shows that the target itself is a regular file and not
    // a renamed link.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(lstat(next.c_str(), &st), 0) << "the entry is still there";
  }

  // Ten names taken in a row: the open fails rather than reuse one.
  setRandomSource([](void* buf, size_t len) { memset(buf, 0, len); });
  // Zero bytes lead to the name in next on each try, and the hard link planted last still holds
  // it.
  try {
    TransactedFile t(target.c_str(), 0);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(std::string(e.str()), "Error opening \"" + next + "\": File exists (17)");
  }
}

TEST_F(TransactedFileTest, OpenFailure) {
  std::string bad = dir / "missing/config";
  try {
    TransactedFile t(bad.c_str(), 0);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    std::string text = e.str();
    EXPECT_TRUE(strStartsWith(text.c_str(), ("Error opening \"" + bad + ".tmp-").c_str()));
    EXPECT_TRUE(strEndsWith(text.c_str(), "\": No such file or directory (2)")) << text;
  }
  TransactedFile quiet(bad.c_str(), FilePtr::kNoThrow);
  EXPECT_FALSE(quiet.isOpen());
  // With a null stream this does nothing, so a caller using kNoThrow may commit without a check.
  quiet.commit();
  EXPECT_FALSE(pathExistsNoThrow(bad.c_str()));
}

TEST_F(TransactedFileTest, CommitFailureKeepsTarget) {
  // The target is a non-empty directory: the rename fails.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  dir.write("config/inside", "x");
  std::string temp;
  {
    TransactedFile t(target.c_str(), 0);
    temp = t.tempPath();
    fputs("new", t);
    try {
      // The data is synced and the stream closed by the time the rename fails, so only the
      // temporary's name is left for the destructor to act on.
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
