/*
 * Checks DirEnum against real temporary directories: the names it yields, the path that follows
 * each name, and the error for a missing directory.
 */
#include "kqcore/base/os/DirEnum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

TEST(DirEnumTest, ListsEntriesWithoutDotsAndKeepsTheFullPath) {
  plat::FileTestDir dir;
  dir.write("a", "");
  dir.write(".hidden", "");
  mkdir((dir / "sub").c_str(), 0700);
  // Names are compared as a set because directory order is unspecified. Either spelling of the
  // directory must give paths with a single slash.
  for (std::string given : {dir.path(), dir.path() + "/"}) {
    DirEnum e(given.c_str());
    std::set<std::string> names;
    while (const char* name = e.next()) {
      names.insert(name);
      EXPECT_EQ(e.path(), dir / name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", ".hidden", "sub"})) << given;
    EXPECT_EQ(e.next(), nullptr);
  }

  DirEnum empty((dir / "sub").c_str());
  EXPECT_EQ(empty.next(), nullptr);
  EXPECT_EQ(empty.path(), dir / "sub/");
}

TEST(DirEnumTest, MissingDirectoryThrows) {
  plat::FileTestDir dir;
  std::string missing = dir / "missing";
  try {
    DirEnum e(missing.c_str());
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
    // rfind at position 0 tests for a prefix, so the text after it stays open.
    EXPECT_EQ(std::string(e.str()).rfind("opendir(" + missing + ")", 0), 0u) << e.str();
  }
}

}  // namespace
}  // namespace os
