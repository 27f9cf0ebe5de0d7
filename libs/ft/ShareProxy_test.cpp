/*
 * Sends shares through a loopback pair and looks at the proxy the receiving side makes of them:
 * first its description, then the moment its source share is released. Each test gives back the
 * reference it got from getCurrentShareProxy.
 */
#include "libs/ft/ShareProxy.h"

#include <gtest/gtest.h>

#include "kqcore/base/loc/QuantityFormat.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTypes.h"

namespace ft::test {
namespace {

TEST(FtShareProxy, Describe) {
  const struct {
    std::vector<const char*> names;
    std::string described;
  } cases[] = {
      {{"one.txt"}, "one.txt (%s)"},
      {{"docs", "docs/a.txt", "docs/b.txt"}, "docs (%s, 2 files)"},
      {{"docs/a.txt", "docs/sub"}, "docs (%s, 1 file)"},
      {{"a.txt", "b.txt"}, "multiple files (%s, 2 files)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.described);
    FtLoopback loop;
    std::vector<std::unique_ptr<FileProxy>> files;
    for (const char* name : c.names) {
      auto f = std::make_unique<MemFileProxy>(name, std::string(700, 'x'));
      // The names without an extension stand for folders.
      if (!strchr(name, '.')) {
        // A folder counts 0 bytes, so "docs" with two files of 700 bytes adds up to 1400.
        f->flags = FileMetadata::kDirectory;
        f->size = 0;
      }
      files.push_back(std::move(f));
    }
    loop.share(std::move(files));
    loop.pump();
    ShareProxy* share = loop.b.ext.getCurrentShareProxy();
    ASSERT_TRUE(share);
    uint64_t total = 0;
    for (const auto& e : *share) total += e->size;
    // The size text comes from the same formatter that describe() uses, so the cases do not depend
    // on its units.
    plat::String expected =
        plat::String::format(c.described.c_str(), loc::formatByteSize(total).c_str());
    EXPECT_STREQ(share->describe(), expected.c_str());
    share->release();
  }
}

// The last reference releases the share at its source.
TEST(FtShareProxy, LastReleaseReleasesSourceShare) {
  FtLoopback loop;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<MemFileProxy>("f.txt", "x"));
  loop.share(std::move(files));
  loop.pump();
  ShareProxy* share = loop.b.ext.getCurrentShareProxy();
  ASSERT_TRUE(share);
  // Drops the extension's own reference. The test still holds one, so no release message may have
  // been written yet.
  loop.b.ext.setCurrentShareProxy(nullptr);
  EXPECT_EQ(loop.b.conn.writer.types[kReleaseShare], 0);
  share->release();
  // Lets the queued messages through before the count is read.
  loop.pump();
  EXPECT_EQ(loop.b.conn.writer.types[kReleaseShare], 1);
}

}  // namespace
}  // namespace ft::test
