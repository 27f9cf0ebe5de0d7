/*
 * Checks which names the enumerator yields for combinations of name, depth and starting index over
 * one fixed list.
 */
#include "libs/ft/PartialShareEnum.h"
#include "libs/ft/MsgTestSupport_test.h"

namespace ft::test {
namespace {

TEST(FtPartialShareEnum, SelectsByRelNameAndDepth) {
  // "docs/x" has no entry of its own, so it has to be synthesized, while "docs/sub" has one that
  // must not appear twice.
  std::vector<plat::SharedPtr<FileMetadata>> list;
  for (const char* n :
       {"docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt", "docs/x/y.txt", "docsier", "other/z"})
    list.push_back(entry(n, 1, 0));
  const struct {
    const char* relName;
    uint32_t depth;
    size_t first;
    std::vector<std::string> names;
  } cases[] = {
      {"docs", 1, 0, {"docs/a.txt", "docs/sub", "docs/x/"}},
      {"docs/", 1, 0, {"docs/a.txt", "docs/sub", "docs/x/"}},
      {"docs", 0, 0, {"docs/a.txt", "docs/sub", "docs/sub/b.txt", "docs/x/y.txt"}},
      {"docs", 2, 0, {"docs/a.txt", "docs/sub", "docs/sub/b.txt", "docs/x/y.txt"}},
      {"", 1, 0, {"docs", "docsier", "other/"}},
      {"docs", 1, 3, {"docs/x/"}},
  };
  // In the case starting at 3, "docs/sub/b.txt" collapses into "docs/sub", which stands at index 2
  // and is therefore skipped.
  for (const auto& c : cases) {
    PartialShareEnum e(list, c.first, c.relName, c.depth);
    std::vector<std::string> got;
    // The name is copied before advance(), which may reuse the object behind m.
    for (FileMetadata* m = e.current(); m; e.advance(), m = e.current()) {
      // A trailing "/" marks a synthesized directory.
      bool made = m->attributes.empty();
      EXPECT_EQ(made, m->flags == FileMetadata::kDirectory && m->size == 0);
      got.push_back(std::string(m->name.c_str()) + (made ? "/" : ""));
    }
    EXPECT_EQ(got, c.names) << c.relName << " " << c.depth;
  }
}

}  // namespace
}  // namespace ft::test
