/*
 * Runs the functions of File.h against real files and checks results, error texts and the state
 * left on disk. The fixture gives each of its tests a fresh FileTestDir, so names such as "f"
 * never clash between tests. systemError turns a thrown SystemException into its text, which lets
 * whole messages be compared. The tests that install the end-of-file hook or change the current
 * directory undo this before they end, because both outlive the fixture.
 */
#include "kqcore/base/plat/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace plat {
namespace {

class FileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. With an empty path, dir / "f" would
  // be "/f", in the root directory.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  FileTestDir dir;
};

// The text of the SystemException that `fn` throws, or "" when none.
template <typename Fn>
std::string systemError(Fn fn) {
  try {
    fn();
  } catch (const SystemException& e) {
    return e.str();
  }
  return "";
}

TEST_F(FileTest, FactsAndErrorTexts) {
  std::string file = dir.write("f", "hello");
  std::string missing = dir / "missing";
  // This path uses a regular file as if it were a directory, so the lookup fails with ENOTDIR
  // instead of ENOENT. fileExists has to report false for both.
  std::string throughFile = file + "/x";

  EXPECT_TRUE(fileExists(file.c_str()));
  EXPECT_FALSE(fileExists(missing.c_str()));
  EXPECT_FALSE(fileExists(throughFile.c_str()));  // ENOTDIR
  EXPECT_TRUE(pathExistsNoThrow(dir.path().c_str()));
  EXPECT_FALSE(pathExistsNoThrow(missing.c_str()));
  EXPECT_EQ(fileGetSize(file.c_str()), 5);

  const std::string enoent = ": No such file or directory (2)";
  EXPECT_EQ(systemError([&] { fileGetSize(missing.c_str()); }),
            "fileGetSize(" + missing + ")" + enoent);
  EXPECT_EQ(systemError([&] { fileGetTime(missing.c_str()); }),
            "fileGetTime(" + missing + ")" + enoent);
  EXPECT_EQ(systemError([&] { fileRemove(missing.c_str()); }),
            "fileRemove(" + missing + ")" + enoent);
  EXPECT_EQ(systemError([&] { fileRename(missing.c_str(), file.c_str()); }),
            "fileRename(" + missing + "," + file + ")" + enoent);
  EXPECT_EQ(systemError([&] { fileOpenFd(missing.c_str(), O_RDONLY); }),
            "fileOpenFd(" + missing + ")" + enoent);
  EXPECT_EQ(systemError([&] { fileSetTime(missing.c_str(), 0); }),
            "fileSetTime(" + missing + ")" + enoent);
  // The forms that do not throw report failure by their return value and leave the cause in errno.
  EXPECT_FALSE(fileRemoveNoThrow(missing.c_str()));
  EXPECT_FALSE(fileRenameNoThrow(missing.c_str(), file.c_str()));
  EXPECT_EQ(fileOpenFdNoThrow(missing.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // Cleared so that the ENOENT left by the previous call cannot satisfy the check after
  // fileOpenStream.
  errno = 0;
  EXPECT_EQ(fileOpenStream(missing.c_str(), O_RDONLY, "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  std::string renamed = dir / "g";
  fileRename(file.c_str(), renamed.c_str());
  EXPECT_EQ(FileTestDir::read(renamed), "hello");
  fileRemove(renamed.c_str());
  EXPECT_FALSE(fileExists(renamed.c_str()));
}

TEST_F(FileTest, TimesInWholeSeconds) {
  std::string file = dir.write("f", "x");
  // At ten million units per second, 1234567 units are 0.1234567 s. fileGetTime gives the whole
  // second only, while the file itself keeps microseconds: 123456 us is the 123456000 ns expected
  // below, and the last digit is dropped.
  Time t = kUnixEpochTime + 1700000000LL * kTimeUnitsPerSec + 1234567;  // plus 0.123 s
  fileSetTime(file.c_str(), t);
  EXPECT_EQ(fileGetTime(file.c_str()), kUnixEpochTime + 1700000000LL * kTimeUnitsPerSec);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
  // Without a third argument the access time gets the same second as the modification time.
  EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);

  // The third argument sets the access time on its own: five seconds after the Unix epoch reads
  // back as tv_sec 5.
  fileSetTime(file.c_str(), t, kUnixEpochTime + 5 * kTimeUnitsPerSec);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 5);
}

TEST_F(FileTest, DescriptorsAreCloseOnExec) {
  std::string file = dir.write("f", "x");
  int fd = fileOpenFd(file.c_str(), O_RDONLY);
  // Without this flag the descriptor would stay open in a program started by exec.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  FILE* f = fileOpenStream(file.c_str(), O_RDONLY, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

TEST_F(FileTest, PermissionHelpers) {
  std::string file = dir.write("f", "x");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // With -1 as descriptor the file is found by its path; further down, a real descriptor is used
  // with a null path.
  fileMakePrivate(-1, file.c_str());
  EXPECT_EQ(FileTestDir::mode(file), 0600u);
  // A second call on a file that is already private must change nothing.
  fileMakePrivate(-1, file.c_str());
  EXPECT_EQ(FileTestDir::mode(file), 0600u);

  ASSERT_EQ(chmod(file.c_str(), 04775), 0);
  int fd = open(file.c_str(), O_RDONLY);
  fileMakePrivate(fd, nullptr);
  // 04775 without its group and other bits is 04700: the set-uid bit and the owner's bits stay.
  EXPECT_EQ(FileTestDir::mode(file), 04700u);

  std::string source = dir.write("src", "x");
  ASSERT_EQ(chmod(source.c_str(), 0640), 0);
  EXPECT_TRUE(fileCopyPerms(source.c_str(), fd));
  EXPECT_EQ(FileTestDir::mode(file), 0640u);
  // A source that cannot be examined gives false, and the target keeps the 0640 copied just
  // before.
  EXPECT_FALSE(fileCopyPerms((dir / "missing").c_str(), fd));
  EXPECT_EQ(FileTestDir::mode(file), 0640u);

  EXPECT_TRUE(fileIsSameAsFd(fd, file.c_str()));
  EXPECT_FALSE(fileIsSameAsFd(fd, source.c_str()));
  EXPECT_FALSE(fileIsSameAsFd(fd, (dir / "missing").c_str()));
  close(fd);

  std::string d = dir / "sticky";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  fileMakeSticky(d.c_str());
  // The sticky bit 01000 is added to the existing 0755.
  EXPECT_EQ(FileTestDir::mode(d), 01755u);
  EXPECT_EQ(systemError([&] { fileMakePrivate(-1, (dir / "missing").c_str()); }),
            "fileMakePrivate/stat(" + (dir / "missing") + "): No such file or directory (2)");
}

TEST_F(FileTest, TrustChecks) {
  uid_t me = geteuid();
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // Acceptance shows as a plain return; an exception here would fail the test.
  checkPathComponentTrusted(d.c_str(), {me});

  // The first two rows fail on the owner, who is absent from the set. The last two have a trusted
  // owner but let the group (0775) or others (0757) write.
  struct {
    std::set<uid_t> trusted;
    mode_t mode;
  } refused[] = {{{}, 0755}, {{me + 1}, 0755}, {{me}, 0775}, {{me}, 0757}};
  for (const auto& r : refused) {
    ASSERT_EQ(chmod(d.c_str(), r.mode), 0);
    try {
      checkPathComponentTrusted(d.c_str(), r.trusted);
      ADD_FAILURE() << "accepted mode " << std::oct << r.mode;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.str()), d + ": permissions are not restrictive enough");
    }
  }

  // A link is judged by its own owner as well as by its target's.
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(symlink(d.c_str(), (dir / "link").c_str()), 0);
  // Giving a link to another user needs root, so this part runs only under uid 0. lchown changes
  // the link itself and leaves its target alone, so only the link's owner is untrusted here.
  if (me == 0) {
    ASSERT_EQ(lchown((dir / "link").c_str(), me + 1, gid_t(-1)), 0);
    EXPECT_THROW(checkPathComponentTrusted((dir / "link").c_str(), {me}), Exception);
    checkPathComponentTrusted((dir / "link").c_str(), {me, me + 1});
  }

  EXPECT_EQ(systemError([&] { checkPathComponentTrusted((dir / "missing").c_str(), {me}); }),
            "stat(" + (dir / "missing") + "): No such file or directory (2)");
  try {
    // No owner can be in an empty set, so even the root directory is refused, whoever runs the
    // test.
    checkPathTrusted("/", {});
    ADD_FAILURE() << "empty trusted set accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "/: permissions are not restrictive enough");
  }

  String out;
  try {
    makeTrustedPath(out, (dir / "missing").c_str(), "libx.so");
    ADD_FAILURE() << "missing path accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.str()), dir / "missing" + " must be created and point to libx.so");
  }
}

TEST_F(FileTest, StreamPositionsAndTruncate) {
  std::string file = dir.write("f", "0123456789");
  FILE* f = fopen(file.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  // Measuring the length must not move the position, hence the fileTell check after fileGetLength.
  fileSeek(f, 3, SEEK_SET);
  EXPECT_EQ(fileGetLength(f), 10);
  EXPECT_EQ(fileTell(f), 3);
  char buf[16];
  EXPECT_EQ(fileRead(f, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // The position is 7 after "3456", so three of the ten bytes are left and the larger request
  // returns a short count. Only the next read, which gets no byte at all, throws.
  EXPECT_EQ(fileRead(f, buf, sizeof(buf)), 3u);
  try {
    fileRead(f, buf, 1);
    ADD_FAILURE() << "no end of file";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "End of file");
  }
  EXPECT_FALSE(fileSeekNoThrow(f, -1, SEEK_SET));
  EXPECT_EQ(systemError([&] { fileSeek(f, -1, SEEK_SET); }), "fileSeek: Invalid argument (22)");
  fileTruncate(f, 4);
  EXPECT_EQ(fileGetLength(f), 4);
  fclose(f);
}

// Not derived from Exception, so catching it proves that the hook ran and not the ordinary
// end-of-file throw.
struct HookThrown {
  std::string text;
};

TEST_F(FileTest, EndOfFileHook) {
  std::string file = dir.write("empty", "");
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  setEndOfFileHook([](const char* text) { throw HookThrown{text}; });
  char c;
  try {
    fileRead(f, &c, 1);
    ADD_FAILURE() << "no end of file";
  } catch (const HookThrown& h) {
    EXPECT_EQ(h.text, "End of file");
  }
  // Null brings the ordinary Exception back, which the next read confirms.
  setEndOfFileHook(nullptr);
  EXPECT_THROW(fileRead(f, &c, 1), Exception);
  fclose(f);
}

TEST_F(FileTest, LockHeldByAnotherProcess) {
  std::string file = dir.write("lock", "");
  FILE* f = fopen(file.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(fileLock(f, false));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file itself, since a stream inherited through fork would share the
    // parent's open file. Its exit code tells the outcome: 0 refused, 1 lock obtained, 2
    // exception, 3 file not opened.
    FILE* g = fopen(file.c_str(), "r+");
    int code = 3;
    if (g) {
      try {
        code = fileLock(g, false) ? 1 : 0;
      } catch (...) {
        code = 2;
      }
    }
    // _exit ends the child on the spot. Returning from the test body would destroy the fixture in
    // the child and delete the directory that the parent still uses.
    _exit(code);
  }
  int status = 0;
  // Waiting before fileUnlock keeps the parent's lock in place for the child's whole attempt.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got the lock";

  fileUnlock(f);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* g = fopen(file.c_str(), "r+");
    _exit(g && fileLock(g, true) ? 1 : 0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the child did not get the free lock";
  fclose(f);
}

TEST_F(FileTest, UniqueNames) {
  String out;
  // A free name comes back as it is. Once taken, the number goes before the last extension only,
  // so "rel.2.txt" becomes "rel.2(1).txt".
  fileMakeUniqueName(out, dir.path().c_str(), "rel.2.txt", "(", ")", 99);
  EXPECT_EQ(std::string(out.c_str()), dir / "rel.2.txt");
  dir.write("rel.2.txt", "");
  fileMakeUniqueName(out, dir.path().c_str(), "rel.2.txt", "(", ")", 99);
  EXPECT_EQ(std::string(out.c_str()), dir / "rel.2(1).txt");

  // Both "noext" and "noext_1" exist, so counting goes on to 2. With no extension the number ends
  // the name.
  dir.write("noext", "");
  dir.write("noext_1", "");
  fileMakeUniqueName(out, dir.path().c_str(), "noext", "_", "", 5);
  EXPECT_EQ(std::string(out.c_str()), dir / "noext_2");

  // The slash and the control byte each become '-', so the name cannot point into a subdirectory.
  fileMakeUniqueName(out, dir.path().c_str(), "a/b\x01.log", "(", ")", 3);
  EXPECT_EQ(std::string(out.c_str()), dir / "a-b-.log");

  // A limit of 1 allows no number beyond "full(1)", which is taken as well.
  dir.write("full", "");
  dir.write("full(1)", "");
  try {
    fileMakeUniqueName(out, dir.path().c_str(), "full", "(", ")", 1);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "Too many files with same name");
  }

  // No directory gives bare names (the current directory), never '/tmp' and
  // its numbered neighbours in the root.
  String cwd;
  // The bare names are looked up in the current directory, so the test moves into its own one. It
  // must move back before the fixture removes that directory.
  getCwd(cwd);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  fileMakeUniqueName(out, "", "tmp", "(", ")", 3);
  EXPECT_STREQ(out.c_str(), "tmp");
  dir.write("tmp", "");
  fileMakeUniqueName(out, nullptr, "tmp", "(", ")", 3);
  EXPECT_STREQ(out.c_str(), "tmp(1)");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(FileNameTest, SanitiseAndReservedNames) {
  // The literal is split after \x7f because the following 'd' is a hex digit and would be read as
  // part of the escape. Slash, tab and DEL are replaced, while the two bytes of the UTF-8 letter
  // stay.
  EXPECT_STREQ(sanitiseFileName("a/b\tc\x7f"
                                "d\xc3\xa9",
                                '_')
                   .c_str(),
               "a_b_c_d\xc3\xa9");
  // len is the length of the reserved stem, or 0 for an ordinary name. Case is ignored, the stem
  // must be followed by a dot or the end, and COM and LPT need one digit from 1 to 9: "com1.txt"
  // gives 4, "COM10" and "LPT0" give 0.
  struct {
    const char* name;
    int len;
  } cases[] = {{"com1.txt", 4}, {"COM10", 0},   {"nul", 3},  {"Con.x.y", 3}, {"lpt9", 4},
               {"LPT0", 0},     {"console", 0}, {"aux_", 0}, {"prn.", 3},    {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(reservedDeviceNameLength(c.name), c.len) << c.name;
}

}  // namespace
}  // namespace plat
