/*
 * Drives a PrintStream by hand through one data() and one end() call and counts what its callback
 * hears. The table varies the path, the bytes sent against those expected, and the end message;
 * each row expects either completed or cancelled once, and deleted once.
 */
#include "libs/print/PrintStream.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/TempFile.h"
#include "libs/ft/FtLoopback_test.h"

namespace print {
namespace {

struct Outcome : PrintStream::Callback {
  bool progress(uint64_t bytes) override {
    seen += bytes;
    return true;
  }
  void completed(PrintStream*, const char*) override { completes++; }
  void cancelled(PrintStream*) override { cancels++; }
  void deleted(PrintStream*) override { deletes++; }
  const char* tempFilePath(const ft::FileId&) override { return path; }
  const char* path = nullptr;
  uint64_t seen = 0;
  int completes = 0;
  int cancels = 0;
  int deletes = 0;
};

// How a download ends decides whether its file counts as complete.
TEST(PrintStream, EndsCompleteOnlyWithEveryByteOnDisk) {
  plat::TempFile temp("tvqstreamtest");
  struct Case {
    const char* what;
    const char* path;
    uint64_t expected;
    uint32_t sent;
    const char* endMessage;
    bool complete;
  } cases[] = {
      {"all bytes", temp.path(), 100, 100, "", true},
      {"all bytes, then an error", temp.path(), 100, 100, "Connection closed", true},
      {"cut short", temp.path(), 100, 60, "", false},
      {"no file to write to", nullptr, 100, 100, "", false},
      // The bytes never reach the disk: the close reports it.
      {"disk full", "/dev/full", 100, 100, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    out.path = c.path;
    std::string bytes(c.sent, 'x');
    // On the heap because end() deletes the stream; s is dangling after that call.
    auto* s = new PrintStream(nullptr, {1, 0}, &out, c.expected);
    EXPECT_EQ(s->window(), UINT64_MAX);
    s->data(reinterpret_cast<const uint8_t*>(bytes.data()), c.sent);
    s->end(c.endMessage);
    // Progress is told before the file is looked at, so the row without a path also sees 100
    // bytes.
    EXPECT_EQ(out.seen, c.sent);
    EXPECT_EQ(out.completes, c.complete ? 1 : 0);
    EXPECT_EQ(out.cancels, c.complete ? 0 : 1);
    EXPECT_EQ(out.deletes, 1);
    if (c.complete) {
      // The first two rows write to the same file, so the second match also shows that opening
      // does not append: 100 bytes, not 200.
      EXPECT_EQ(ft::test::readFile(temp.path()), bytes);
    }
  }
}

}  // namespace
}  // namespace print
