/*
 * Checks the path functions, first on texts alone and then on real directories and links. The
 * lexical tests compare tables of inputs with expected results. The link tests build a small tree
 * in a temporary directory and compare the resolved paths, or the errno carried by the exception,
 * with what that tree implies.
 */
#include "kqcore/base/plat/Path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace plat {
namespace {

// One input with the expected results of pathClean, pathDirName and pathBaseName.
struct PathCase {
  const char* in;
  const char* clean;
  const char* dir;
  const char* base;
};

TEST(PathTest, CleanDirNameBaseName) {
  const PathCase cases[] = {
      {"", ".", "..", "."},
      {".", ".", "..", "."},
      {"./", ".", "..", "."},
      {"..", "..", "../..", "."},
      {"/..", "/", "/", "/"},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"a/..", ".", "..", "."},
      {"a/b", "a/b", "a", "b"},
      {"/a", "/a", "/", "a"},
      {"x//y/./z/", "x/y/z", "x/y", "z"},
      {"a/b/../../..", "..", "../..", "."},
      {"../..", "../..", "../../..", "."},
      {"../a/..", "..", "../..", "."},
      {"/../x", "/x", "/", "x"},
      {"/a/b/../../../c/", "/c", "/", "c"},
      {"a/./b/.", "a/b", "a", "b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(pathClean(c.in).c_str(), c.clean);
    EXPECT_STREQ(pathDirName(c.in).c_str(), c.dir);
    EXPECT_STREQ(pathBaseName(c.in).c_str(), c.base);
  }
  EXPECT_STREQ(pathClean(nullptr).c_str(), ".");
}

TEST(PathTest, BaseNameSuffix) {
  EXPECT_STREQ(pathBaseName("/x/report.TXT", ".txt").c_str(), "report");
  EXPECT_STREQ(pathBaseName("report.txt", "report.txt").c_str(), "report.txt");
  // The root is returned before the suffix is considered, so it is not cut away.
  EXPECT_STREQ(pathBaseName("/", "/").c_str(), "/");
  EXPECT_STREQ(pathBaseName("a.txt/", ".doc").c_str(), "a.txt");
}

TEST(PathTest, PredicatesAndJoin) {
  EXPECT_TRUE(isAbsolutePath("/a"));
  EXPECT_FALSE(isAbsolutePath("a/b"));
  EXPECT_FALSE(isAbsolutePath(nullptr));
  EXPECT_FALSE(pathIsNotRoot("/"));
  // The test is on the exact text: "//" counts as not root although it cleans to "/".
  EXPECT_TRUE(pathIsNotRoot("//"));
  EXPECT_TRUE(pathIsNotRoot("a"));
  EXPECT_STREQ(pathSkipSlashes("///a/b"), "a/b");

  struct {
    const char* dir;
    const char* name;
    bool keepAbsolute;
    const char* out;
  } joins[] = {
      {"a", "b", false, "a/b"},  {"a/", "b", false, "a/b"},   {"a/", "/b", false, "a/b"},
      {"", "b", false, "/b"},    {nullptr, "b", false, "/b"}, {"a", "/b", true, "/b"},
      {"a", "/b", false, "a/b"}, {"/", "b", false, "/b"},
  };
  for (const auto& j : joins) {
    // Starts with old content to show that pathJoin replaces it instead of appending.
    DString out("old");
    pathJoin(out, j.dir, j.name, j.keepAbsolute);
    EXPECT_STREQ(out.c_str(), j.out) << (j.dir ? j.dir : "(null)") << " + " << j.name;
  }
}

class MakeAbsolutePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The temporary directory itself may lie behind links: compare with its
    // resolved form.
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root = real;
    free(real);
  }

  // Returns the errno of the failure, or 0 when the path resolves, so a missing exception fails
  // the caller's comparison. It also checks that the message quotes the path as given.
  int errnoOf(const std::string& p) {
    try {
      String out;
      makeAbsolutePath(out, p.c_str());
    } catch (const SystemException& e) {
      EXPECT_TRUE(strStartsWith(e.str(), ("realpath(" + p + ")").c_str())) << e.str();
      return e.getErrno();
    }
    return 0;
  }

  FileTestDir dir;
  std::string root;
};

TEST_F(MakeAbsolutePathTest, ResolvesLinksAndRelativePaths) {
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/d/e").c_str(), 0700), 0);
  dir.write("d/e/f", "x");
  ASSERT_EQ(symlink("d/e", (root + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/abs").c_str()), 0);
  // Relative to its own directory, "../e" leads from root/d/e back to root/d/e.
  ASSERT_EQ(symlink("../e", (root + "/d/e/up").c_str()), 0);

  String out;
  makeAbsolutePath(out, (root + "/rel/f").c_str());
  EXPECT_EQ(std::string(out.c_str()), root + "/d/e/f");
  makeAbsolutePath(out, (root + "/abs/./e//f").c_str());
  EXPECT_EQ(std::string(out.c_str()), root + "/d/e/f");
  makeAbsolutePath(out, (root + "/d/e/up/f").c_str());
  EXPECT_EQ(std::string(out.c_str()), root + "/d/e/f");

  // The working directory belongs to the whole process, so it is saved here and restored for later
  // tests.
  String cwd;
  getCwd(cwd);
  ASSERT_EQ(chdir((root + "/d").c_str()), 0);
  // From root/d this cleans to root/rel/f, and the link "rel" then leads to root/d/e/f.
  makeAbsolutePath(out, "e/../../rel/f");
  EXPECT_EQ(std::string(out.c_str()), root + "/d/e/f");
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  // The root has no components to walk, so it comes back as it is.
  makeAbsolutePath(out, "/");
  EXPECT_STREQ(out.c_str(), "/");
}

TEST_F(MakeAbsolutePathTest, Errors) {
  dir.write("file", "x");
  EXPECT_EQ(errnoOf(root + "/missing"), ENOENT);
  EXPECT_EQ(errnoOf(root + "/file/x"), ENOTDIR);

  // link0 -> file, linkN -> link(N-1): 20 replacements resolve, 21 do not.
  std::string prev = "file";
  for (int i = 0; i <= 20; i++) {
    std::string name = "link" + std::to_string(i);
    ASSERT_EQ(symlink(prev.c_str(), (root + "/" + name).c_str()), 0);
    prev = name;
  }
  String out;
  // link19 down to link0 makes exactly 20 replacements. This count relies on `root` being free of
  // links, since those would use up part of the limit.
  makeAbsolutePath(out, (root + "/link19").c_str());
  EXPECT_EQ(std::string(out.c_str()), root + "/file");
  EXPECT_EQ(errnoOf(root + "/link20"), ELOOP);

  // A link to itself yields the same path after each replacement, so only the limit ends the walk.
  ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
  EXPECT_EQ(errnoOf(root + "/loop"), ELOOP);
}

}  // namespace
}  // namespace plat
