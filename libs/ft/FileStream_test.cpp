/*
 * Runs FileStream and makeFolderAt against real temporary folders and reads the results back from
 * disk. The tests drive each stream by hand with data and then end, where an empty end message
 * completes the file and other text fails it; StreamLog records which callback followed. Streams
 * that get as far as end are made with new and not deleted here, as they destroy themselves, so
 * none may be touched after end.
 */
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
  // High byte first: 04777 is 0x09ff and goes out as 0x09, 0xff. Slot 0 must already exist in the
  // entry.
  unsigned char bytes[2] = {uint8_t(mode >> 8), uint8_t(mode)};
  e->attributes[0]->data = plat::MBuf<unsigned char>(bytes, 2);
  return e;
}

// Streams keep a pointer to log, so a test must end each stream before the fixture goes.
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
  // The first case sends 04777: dropping the set-id bit leaves 0777, and a umask of 022 leaves
  // 0755.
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
    // The umask belongs to the whole process, so it is changed only while the constructor creates
    // the file.
    mode_t old = umask(c.umask);
    auto* s = new FileStream((dir / name).c_str(), withMode(c.sent), &log);
    umask(old);
    s->data(reinterpret_cast<const uint8_t*>("hello"), 5);
    s->end("");
    EXPECT_EQ(readFile(dir / name), "hello");
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so one that slipped through would fail
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, c.kept);
  }
  EXPECT_EQ(log.done.size(), std::size(cases));
}

TEST_F(FtFileStream, ExistingFileNeverOverwritten) {
  dir.write("f", "keep");
  // The constructor itself throws, so no stream is left to end.
  EXPECT_THROW(FileStream((dir / "f").c_str(), withMode(0644), &log), plat::SystemException);
  EXPECT_THROW(FileStream(dirFd.get(), "f", withMode(0644), &log), plat::SystemException);
  EXPECT_EQ(readFile(dir / "f"), "keep");
}

TEST_F(FtFileStream, FailedDownloadRemovesFileBelowFolder) {
  auto* s = new FileStream(dirFd.get(), "sub/deeper/f", withMode(0644), &log);
  s->data(reinterpret_cast<const uint8_t*>("part"), 4);
  // The partial file lies in the top folder, not in sub/deeper where the finished file would go.
  ASSERT_EQ(partialFiles(dir.path()).size(), 1u);
  s->end("Source gone");
  EXPECT_EQ(log.failures, std::vector<std::string>{"sub/deeper/f: Source gone"});
  EXPECT_FALSE(exists(dir / "sub/deeper/f"));
  EXPECT_TRUE(partialFiles(dir.path()).empty());
  // Folders made on the way stay after a failure; only the file is removed.
  EXPECT_TRUE(exists(dir / "sub/deeper"));
}

// A file is written under a partial name and takes its own name only once
// whole; a name made meanwhile is not replaced.
TEST_F(FtFileStream, FileTakesItsNameOnlyWhenWhole) {
  for (bool madeMeanwhile : {false, true}) {
    SCOPED_TRACE(madeMeanwhile);
    auto* s = new FileStream(dirFd.get(), "sub/f", withMode(0644), &log);
    s->data(reinterpret_cast<const uint8_t*>("whole"), 5);
    EXPECT_FALSE(exists(dir / "sub/f"));
    ASSERT_EQ(partialFiles(dir.path()).size(), 1u);
    if (madeMeanwhile) dir.write("sub/f", "the user's");
    s->end("");
    EXPECT_EQ(readFile(dir / "sub/f"), madeMeanwhile ? "the user's" : "whole");
    EXPECT_TRUE(partialFiles(dir.path()).empty());
    // Frees the name for the next round, whose stream would otherwise be refused at construction.
    ASSERT_EQ(unlink((dir / "sub/f").c_str()), 0);
  }
  // The log spans both rounds: the first gives the one completion, the second the one failure.
  EXPECT_EQ(log.done, std::vector<std::string>{"sub/f"});
  ASSERT_EQ(log.failures.size(), 1u);
  EXPECT_NE(log.failures[0].find("exists already"), std::string::npos) << log.failures[0];
}

// Only partial files nobody writes any more are removed, and only names of
// exactly their form.
TEST_F(FtFileStream, LeftoversOfEndedStreamsAreRemoved) {
  const std::string left = ".ktvq-partial-0123456789abcdef";
  // Near misses: a digit that is not hex, 15 digits instead of 16, a short tail, no leading dot.
  const std::vector<std::string> kept = {".ktvq-partial-0123456789abcdeg",
                                         ".ktvq-partial-0123456789abcde", ".ktvq-partial-x",
                                         "ktvq-partial-0123456789abcdef", "note.txt"};
  dir.write(left, "cut short");
  for (const std::string& name : kept) dir.write(name, "user's");
  // An flock belongs to the open file, not to the process, so this stream's lock holds even
  // against removeLeftovers called from the same process.
  auto* running = new FileStream(dirFd.get(), "running", withMode(0644), &log);
  running->data(reinterpret_cast<const uint8_t*>("on"), 2);

  EXPECT_EQ(FileStream::removeLeftovers(dirFd.get()), 1);
  EXPECT_FALSE(exists(dir / left));
  for (const std::string& name : kept) EXPECT_EQ(readFile(dir / name), "user's") << name;
  running->end("");
  EXPECT_EQ(readFile(dir / "running"), "on");
  EXPECT_EQ(FileStream::removeLeftovers(dirFd.get()), 0);
}

// Names that could leave the folder are refused before anything is made.
TEST_F(FtFileStream, NamesOutsideFolderRefused) {
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  outside.write("target", "untouched");
  // Besides absolute paths, ".." and links, empty and "." components are refused even where they
  // would stay inside the folder.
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
  // No "a" may be left behind by "a/../../b", which shows that the path is checked before its
  // first folder is made.
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_FALSE(exists(dir.path() + "/../escape"));
  EXPECT_FALSE(exists(dir.path() + "/../b"));
}

TEST_F(FtFileStream, FoldersMadeWithTheirMode) {
  makeFolderAt(dirFd.get(), "new/inner", *withMode(0700, FileMetadata::kDirectory));
  // Making a folder that exists already must succeed, so the call is repeated.
  makeFolderAt(dirFd.get(), "new/inner", *withMode(0700, FileMetadata::kDirectory));
  struct stat st;
  ASSERT_EQ(stat((dir / "new/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace ft::test
