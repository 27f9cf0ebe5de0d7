/*
 * Exercises FilePtr on real files in a per-test directory, plus the standard streams and one /proc
 * file. Most cases write through a FilePtr in an inner scope, whose end flushes and closes the
 * stream, and then check contents or mode by a separate read. Failure cases compare the full
 * message text. The fixture clears the umask for each test and puts it back afterwards.
 */
#include "kqcore/base/plat/FilePtr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace plat {
namespace {

class FilePtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // With no umask, created files show exactly the mode passed to open, so 0664 and 0600 can be
    // compared directly.
    oldMask = umask(0);
  }
  void TearDown() override { umask(oldMask); }

  FileTestDir dir;
  mode_t oldMask = 0;
};

TEST_F(FilePtrTest, StandardStreams) {
  {
    FilePtr out("-", FilePtr::kWrite, 0);
    EXPECT_EQ(out.get(), stdout);
    EXPECT_FALSE(out.isOwned());
    FilePtr in("-", FilePtr::kRead, 0);
    EXPECT_EQ(in.get(), stdin);
  }
  // F_GETFD fails with -1 on a closed descriptor, which makes it a cheap test that borrowed
  // streams outlive their FilePtr.
  EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1) << "standard output was closed";
  try {
    FilePtr rw("-", FilePtr::kReadWrite, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "Invalid mode for stdin/stdout");
  }
}

TEST_F(FilePtrTest, OpenErrors) {
  std::string missing = dir / "missing";
  try {
    FilePtr f(missing.c_str(), FilePtr::kRead, 0);
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
    EXPECT_EQ(std::string(e.str()),
              "Error opening \"" + missing + "\": No such file or directory (2)");
  }
  FilePtr quiet(missing.c_str(), FilePtr::kRead, FilePtr::kNoThrow);
  EXPECT_FALSE(quiet.isOpen());
  EXPECT_THROW(FilePtr(missing.c_str(), FilePtr::kReadWrite, 0), SystemException);
  // The kReadWrite attempt without kCreate must not leave a new file behind.
  EXPECT_FALSE(pathExistsNoThrow(missing.c_str()));
}

TEST_F(FilePtrTest, ModesAndPermissions) {
  std::string p = dir / "f";
  {
    FilePtr f(p.c_str(), FilePtr::kWrite, 0);
    fputs("first", f);
  }
  EXPECT_EQ(FileTestDir::mode(p), 0664u);
  {
    FilePtr f(p.c_str(), FilePtr::kWrite, FilePtr::kAppend);
    fputs("+more", f);
  }
  EXPECT_EQ(FileTestDir::read(p), "first+more");
  {
    FilePtr f(p.c_str(), FilePtr::kReadWrite, 0);
    // Writing starts at offset 0 and nothing is truncated, so just the first two bytes change.
    fputs("FI", f);
  }
  EXPECT_EQ(FileTestDir::read(p), "FIrst+more");
  {
    FilePtr f(p.c_str(), FilePtr::kReadWrite, FilePtr::kTruncate);
    fputs("x", f);
  }
  EXPECT_EQ(FileTestDir::read(p), "x");
  { FilePtr f(p.c_str(), FilePtr::kWrite, 0); }
  EXPECT_EQ(FileTestDir::read(p), "");

  std::string created = dir / "created";
  FilePtr c(created.c_str(), FilePtr::kReadWrite, FilePtr::kCreate | FilePtr::kPrivate);
  EXPECT_EQ(FileTestDir::mode(created), 0600u);
  EXPECT_TRUE(fcntl(fileno(c), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilePtrTest, ResetAndRelease) {
  std::string p = dir.write("f", "x");
  FILE* raw = fopen(p.c_str(), "r");
  // The number is kept so that the descriptor can be tested without going through the stream.
  int fd = fileno(raw);
  FilePtr f(raw, true);
  f.reset(raw, true);  // the same stream is not closed
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  f.open(p.c_str(), FilePtr::kRead, 0);  // closes the old one first
  EXPECT_NE(f.get(), nullptr);
  FILE* mine = f.release();
  EXPECT_FALSE(f.isOpen());
  // After release the destructor of `f` has nothing to close, so the caller closes the stream.
  fclose(mine);

  // A failing close throws after the new stream has been taken; the
  // destructor only logs it.
  FILE* broken = fopen(p.c_str(), "r");
  // Closing the descriptor beneath the stream makes the later fclose fail with EBADF, which is 9
  // on Linux.
  close(fileno(broken));
  FilePtr g(broken, true);
  try {
    g.reset(stdin, false);
    ADD_FAILURE() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_STREQ(e.str(), "fclose: Bad file descriptor (9)");
  }
  EXPECT_EQ(g.get(), stdin);
  FILE* again = fopen(p.c_str(), "r");
  close(fileno(again));
  { FilePtr quiet(again, true); }
}

TEST_F(FilePtrTest, ReadLine) {
  // Longer than the 64 bytes readLine reserves at first, so the line is put together over several
  // fgets calls.
  std::string longLine(300, 'L');
  std::string p = dir.write("f", "a\nb\r\n" + longLine + "\n\nbad\xff\nlast");
  FilePtr f(p.c_str(), FilePtr::kRead, 0);
  DString line;
  // The carriage return stays, the invalid byte ff becomes U+FFFD (ef bf bd), and the last line
  // counts although it has no newline.
  const char* expected[] = {"a", "b\r", longLine.c_str(), "", "bad\xef\xbf\xbd", "last"};
  for (const char* e : expected) {
    ASSERT_TRUE(f.readLine(line));
    EXPECT_STREQ(line.c_str(), e);
  }
  EXPECT_FALSE(f.readLine(line));
  EXPECT_STREQ(line.c_str(), "");
}

TEST_F(FilePtrTest, ReadAllReturnsExactlyTheBytes) {
  {
    FilePtr empty(dir.write("empty", "").c_str(), FilePtr::kRead, 0);
    MBuf<unsigned char> b = empty.readAll(100);
    EXPECT_EQ(b.length(), 0);
  }

  std::string big;
  // The i >> 9 term shifts the pattern every 512 bytes. With i * 7 alone it would repeat every 256
  // bytes, and a misplaced block could go unnoticed.
  for (int i = 0; i < (1 << 20) + 3; i++) big.push_back(char(i * 7 + (i >> 9)));
  FilePtr f(dir.write("big", big).c_str(), FilePtr::kRead, 0);
  MBuf<unsigned char> b = f.readAll(1 << 21);
  ASSERT_EQ(b.length(), int(big.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length())), big);

  // From the current position: only the rest, with no stale tail.
  FilePtr g(dir.write("ten", "0123456789").c_str(), FilePtr::kRead, 0);
  ASSERT_EQ(fseek(g, 6, SEEK_SET), 0);
  // The limit is inclusive and measured against the whole file: 10 bytes pass a limit of 10,
  // though only 4 are left to read.
  b = g.readAll(10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length())), "6789");

  // A length that does not match the contents: this file claims 0 bytes.
  std::string cmdline = FileTestDir::read("/proc/self/cmdline");
  ASSERT_FALSE(cmdline.empty());
  // With a reported length of 0 the buffer starts empty, so this goes through the probing and
  // growing branch and the final trim.
  FilePtr proc("/proc/self/cmdline", FilePtr::kRead, 0);
  b = proc.readAll(1 << 20);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length())), cmdline);
}

TEST_F(FilePtrTest, ReadAllTooLarge) {
  FilePtr f(dir.write("ten", "0123456789").c_str(), FilePtr::kRead, 0);
  try {
    f.readAll(5);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The figure 10 shows that the refusal comes from the measured length, before any reading; the
    // check inside the read loop would report 6.
    EXPECT_STREQ(e.str(), "Error: file is too large (10 > 5)");
  }
}

}  // namespace
}  // namespace plat
