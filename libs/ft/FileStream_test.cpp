#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "kqcore/base/plat/FileTestDir.h"
#include "libs/ft/FileDescriptor.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTestSupport_test.h"

namespace ft::test {
namespace {

// An entry whose "UNIX" block holds mode.
plat::SharedPtr<FileMetadata> withMode(unsigned mode, uint32_t flags = 0) {
  plat::SharedPtr<FileMetadata> e = entry("x", 0, flags);
  unsigned char bytes[2] = {uint8_t(mode >> 8), uint8_t(mode)};
  e->attributes[0]->data = plat::MBuf<unsigned char>(bytes, 2);
  return e;
}

class FtFileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok() && outside.ok());
    dirFd.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dirFd.get(), 0);
  }
  plat::FileTestDir dir, outside;
  FileDescriptor dirFd;
  StreamLog log;
};

// A file keeps the permission bits sent, less the writing process's umask;
// set-id and sticky bits never arrive.
TEST_F(FtFileStream, CompletedFileKeepsPermissionBitsLessTheUmask) {
  const struct {
    mode_t umask;
    unsigned sent, kept;
  } cases[] = {
      {022, 04777, 0755}, {022, 0777, 0755}, {022, 0600, 0600}, {077, 0644, 0600}, {0, 0777, 0777},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string name = "f" + std::to_string(n++);
    mode_t old = umask(c.umask);
    auto* s = new FileStream((dir / name).c_str(), withMode(c.sent), &log);
    umask(old);
    s->data(reinterpret_cast<const uint8_t*>("hello"), 5);
    s->end("");
    EXPECT_EQ(readFile(dir / name), "hello");
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept);
  }
  EXPECT_EQ(log.done.size(), std::size(cases));
}

TEST_F(FtFileStream, ExistingFileNeverOverwritten) {
  dir.write("f", "keep");
  EXPECT_THROW(FileStream((dir / "f").c_str(), withMode(0644), &log), plat::SystemException);
  EXPECT_THROW(FileStream(dirFd.get(), "f", withMode(0644), &log), plat::SystemException);
  EXPECT_EQ(readFile(dir / "f"), "keep");
}

TEST_F(FtFileStream, FailedDownloadRemovesFileBelowFolder) {
  auto* s = new FileStream(dirFd.get(), "sub/deeper/f", withMode(0644), &log);
  s->data(reinterpret_cast<const uint8_t*>("part"), 4);
  ASSERT_TRUE(exists(dir / "sub/deeper/f"));
  s->end("Source gone");
  EXPECT_EQ(log.failures, std::vector<std::string>{"sub/deeper/f: Source gone"});
  EXPECT_FALSE(exists(dir / "sub/deeper/f"));
  EXPECT_TRUE(exists(dir / "sub/deeper"));
}

// Names that could leave the folder are refused before anything is made.
TEST_F(FtFileStream, NamesOutsideFolderRefused) {
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  outside.write("target", "untouched");
  const char* names[] = {"",    "/etc/passwd", "..",  "../escape", "a/../../b", "a//b",
                         "./a", "a/",          "a/.", "filelink",  "dirlink/f", "dirlink/sub/f"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FileStream(dirFd.get(), name, withMode(0644), &log), plat::Exception);
    EXPECT_THROW(makeFolderAt(dirFd.get(), name, *withMode(0755, FileMetadata::kDirectory)),
                 plat::Exception);
  }
  EXPECT_EQ(readFile(outside / "target"), "untouched");
  EXPECT_FALSE(exists(outside / "f"));
  EXPECT_FALSE(exists(outside / "sub"));
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_FALSE(exists(dir.path() + "/../escape"));
  EXPECT_FALSE(exists(dir.path() + "/../b"));
}

TEST_F(FtFileStream, FoldersMadeWithTheirMode) {
  makeFolderAt(dirFd.get(), "new/inner", *withMode(0700, FileMetadata::kDirectory));
  makeFolderAt(dirFd.get(), "new/inner", *withMode(0700, FileMetadata::kDirectory));
  struct stat st;
  ASSERT_EQ(stat((dir / "new/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace ft::test
