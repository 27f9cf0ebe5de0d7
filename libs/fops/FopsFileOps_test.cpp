// The helper's file operations on a folder of the test's own.
#include "libs/fops/FopsFileOps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fops {
namespace {

// Fixture giving each test a fresh temporary folder as the home folder, removed again afterwards.
// `ops` is built with an empty home because members are initialised before the constructor body
// has made the folder, so a test has to assign `FopsFileOps(home)` before its first operation.
class FopsFileOpsTest : public ::testing::Test {
 protected:
  FopsFileOpsTest() {
    char templ[] = "/tmp/fopsops-XXXXXX";
    // mkdtemp writes the chosen suffix over the X's, so the template has to be a writable array
    // rather than a pointer to a literal.
    home = mkdtemp(templ);
  }
  ~FopsFileOpsTest() override { std::system(("rm -rf " + home).c_str()); }

  void write(const std::string& rel, const std::string& text) {
    std::ofstream(home + "/" + rel) << text;
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat looks at the entry itself, so a link counts as present whatever its target is, and a
    // deleted link counts as gone even while its target remains.
    return lstat((home + "/" + rel).c_str(), &st) == 0;
  }
  std::vector<std::string> names(const std::string& folder) {
    std::vector<FileEntry> entries;
    EXPECT_EQ(ops.list(folder, &entries), "");
    std::vector<std::string> out;
    // Marks the kind of each entry in its text, so that one vector comparison checks names, order
    // and kinds together: a folder "a" becomes "a/", a link "top" becomes "top@".
    for (const FileEntry& e : entries)
      out.push_back(e.name + (e.directory ? "/" : "") + (e.link ? "@" : ""));
    return out;
  }

  std::string home;
  FopsFileOps ops{""};
};

TEST_F(FopsFileOpsTest, ListRenameDeleteAndMakeFolder) {
  ops = FopsFileOps(home);
  write("b.txt", "12345");
  ASSERT_EQ(mkdir((home + "/a").c_str(), 0755), 0);
  write("a/inner", "x");
  std::vector<FileEntry> entries;
  ASSERT_EQ(ops.list("", &entries), "");
  // Stops the test here on a wrong count, since the lines below index the entries. They also pin
  // the order: "a" comes first although "b.txt" was created before it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].directory);
  EXPECT_EQ(entries[1].name, "b.txt");
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_FALSE(entries[1].directory);
  EXPECT_GT(entries[1].mtime, 0);
  EXPECT_EQ(names("a"), std::vector<std::string>{"inner"}) << "relative to home";
  EXPECT_EQ(names(home + "/a"), std::vector<std::string>{"inner"}) << "absolute";

  EXPECT_EQ(ops.rename("", "b.txt", "c.txt"), "");
  EXPECT_EQ(ops.makeFolder("a", "new"), "");
  EXPECT_EQ(names(""), (std::vector<std::string>{"a/", "c.txt"}));
  EXPECT_EQ(names("a"), (std::vector<std::string>{"inner", "new/"}));
  // By now "a" holds a file and a subfolder, so this succeeds only if the contents are deleted
  // before the folder itself.
  EXPECT_EQ(ops.remove("", "a"), "") << "a folder goes with its contents";
  EXPECT_EQ(names(""), std::vector<std::string>{"c.txt"});
}

TEST_F(FopsFileOpsTest, ErrorsComeBackAsText) {
  ops = FopsFileOps(home);
  write("x", "1");
  write("y", "2");
  // The operations run while the array is being initialised, in the order written, so the loop
  // below merely compares stored results. A failed operation puts its own name before the system's
  // text, while a folder that cannot be opened puts the folder's name there, as "nowhere" shows.
  struct Case {
    std::string got;
    const char* start;
  } cases[] = {
      {ops.rename("", "x", "y"), "rename: File exists"},
      {ops.rename("", "missing", "z"), "rename: No such file or directory"},
      {ops.remove("", "missing"), "delete: No such file or directory"},
      {ops.makeFolder("", "x"), "mkdir: File exists"},
      {ops.makeFolder("nowhere", "d"), "nowhere: No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.start);
  EXPECT_EQ(names(""), (std::vector<std::string>{"x", "y"})) << "nothing replaced";
}

TEST_F(FopsFileOpsTest, NewNamesMustBePlain) {
  ops = FopsFileOps(home);
  write("x", "1");
  ASSERT_EQ(mkdir((home + "/sub").c_str(), 0755), 0);
  // The name with a NUL needs its explicit length of 3, or the string would end after "a". The
  // last name has 5000 characters, above `kMaxName` (4096).
  const std::vector<std::string> bad_names = {"",
                                              ".",
                                              "..",
                                              "../x",
                                              "sub/x",
                                              "/etc/passwd",
                                              std::string("a\0b", 3),
                                              std::string(5000, 'n')};
  // Tries each bad name as the new name, the old name, the name to delete and the folder to make.
  // "sub" is empty, so getting "Bad file name" there instead of a not-found error shows that the
  // name is checked before it is looked up.
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ops.rename("", "x", bad), "Bad file name");
    EXPECT_EQ(ops.rename("sub", bad, "y"), "Bad file name");
    EXPECT_EQ(ops.remove("sub", bad), "Bad file name");
    EXPECT_EQ(ops.makeFolder("", bad), "Bad file name");
  }
  EXPECT_EQ(names(""), (std::vector<std::string>{"sub/", "x"}));
  EXPECT_TRUE(names("sub").empty());
}

TEST_F(FopsFileOpsTest, ALinkIsNeverFollowedAtTheLastName) {
  ops = FopsFileOps(home);
  ASSERT_EQ(mkdir((home + "/target").c_str(), 0755), 0);
  write("target/keep", "precious");
  ASSERT_EQ(mkdir((home + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(symlink((home + "/target").c_str(), (home + "/tree/link").c_str()), 0);
  ASSERT_EQ(symlink((home + "/target").c_str(), (home + "/top").c_str()), 0);

  // "top" points to a folder but is listed as "top@" without a slash: the entry describes the
  // link, not what it leads to.
  EXPECT_EQ(names(""), (std::vector<std::string>{"target/", "top@", "tree/"}));
  EXPECT_EQ(ops.rename("", "top", "renamed"), "");
  EXPECT_TRUE(exists("target/keep")) << "the link was renamed, not its target";
  EXPECT_EQ(ops.remove("", "renamed"), "");
  // "tree/link" leads to a folder outside the tree, so a delete that entered links would take
  // "target/keep" with it; the last check would catch that.
  EXPECT_EQ(ops.remove("", "tree"), "") << "a tree holding a link";
  EXPECT_FALSE(exists("renamed"));
  EXPECT_FALSE(exists("tree"));
  EXPECT_TRUE(exists("target/keep"));
}

}  // namespace
}  // namespace fops
