#include "kqcore/base/os/Executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Path.h"

namespace os {
namespace {

// Sets PATH for one test and puts the old value back.
class PathEnv {
 public:
  explicit PathEnv(const std::string& value) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathEnv() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  bool had_;
  std::string old_;
};

class FindExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    for (const char* d : {"d1", "d2", "d3"}) mkdir((dir / d).c_str(), 0755);
    makeFile("d1/prog", 0644);  // not executable
    makeFile("d2/prog", 0755);
    makeFile("d3/tmp", 0755);
  }
  void makeFile(const std::string& rel, mode_t mode) {
    std::string p = dir.write(rel, "#!/bin/sh\n");
    chmod(p.c_str(), mode);
  }
  // The clean real path of a file of the test directory, or "" for none.
  std::string real(const std::string& rel) {
    if (rel.empty()) return "";
    plat::String out;
    plat::makeAbsolutePath(out, (dir / rel).c_str());
    return out.c_str();
  }
  // PATH with "@" standing for the test directory.
  std::string expand(std::string path) {
    for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, dir.path());
    return path;
  }

  plat::FileTestDir dir;
};

TEST_F(FindExecutableTest, SearchTable) {
  struct Case {
    const char* path;
    const char* name;
    bool search;
    const char* expected;  // relative to the test directory; "" = none
  } cases[] = {
      // The first element where the name exists decides, executable or not.
      {"@/d1:@/d2", "prog", true, ""},
      {"@/d2:@/d1", "prog", true, "d2/prog"},
      // A "~" element after the match is never reached.
      {"@/d2:~/bin", "prog", true, "d2/prog"},
      // An empty element is the root: "/tmp" exists (a directory), so d3/tmp
      // is never looked at.
      {":@/d3", "tmp", true, ""},
      {"@/d3", "tmp", true, "d3/tmp"},
      // A directory of that name stops the search too.
      {"@:@/d2", "d2", true, ""},
      // The result is clean and absolute.
      {"@/d1/../d2", "prog", true, "d2/prog"},
      {"@/d2", "prog", false, ""},
      {"@/d2", "missing", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    PathEnv env(expand(c.path));
    plat::String found = findExecutable(c.name, c.search);
    EXPECT_EQ(found.c_str(), real(c.expected));
  }
}

TEST_F(FindExecutableTest, TildeElementThrowsWhenReached) {
  PathEnv env(expand("@/d1/none:~/bin:@/d2"));
  try {
    findExecutable("prog", true);
    FAIL() << "no exception";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "PATH contains invalid '~' character");
  }
}

TEST_F(FindExecutableTest, NameWithSlashIsUsedAsGiven) {
  PathEnv env("");
  EXPECT_EQ(findExecutable((dir / "d2/prog").c_str(), false).c_str(), real("d2/prog"));
  EXPECT_EQ(findExecutable((dir / "d2/./prog").c_str(), true).c_str(), real("d2/prog"));
  EXPECT_TRUE(findExecutable((dir / "d1/prog").c_str(), true).isNull());
  EXPECT_TRUE(findExecutable((dir / "d2").c_str(), true).isNull());
  EXPECT_TRUE(findExecutable(nullptr, true).isNull());
}

TEST_F(FindExecutableTest, ProgramBesideExecutableWinsOverPath) {
  const char* exe = getExecutablePath();
  ASSERT_NE(exe, nullptr);
  plat::String base = plat::pathBaseName(exe);
  makeFile("d2/" + std::string(base.c_str()), 0755);
  PathEnv env(dir / "d2");
  EXPECT_STREQ(getProgramPath(base, true, true).c_str(), exe);
  EXPECT_EQ(getProgramPath("prog", true, true).c_str(), real("d2/prog"));
  EXPECT_TRUE(getProgramPath("prog", false, false).isNull());
  try {
    getProgramPath("no-such-program-h9", true, true);
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), 2);
    EXPECT_EQ(
        std::string(e.str()).rfind("no-such-program-h9 does not exist or is not executable", 0),
        0u);
  }
}

TEST(ElfInterpreterTest, DynamicExecutableNamesItsLoader) {
  const char* exe = getExecutablePath();
  ASSERT_NE(exe, nullptr);
  plat::String interp = getElfInterpreter(exe);
  ASSERT_FALSE(interp.isNull());
  EXPECT_TRUE(plat::isAbsolutePath(interp));
  EXPECT_TRUE(plat::pathExistsNoThrow(interp)) << interp.c_str();
}

TEST(ElfInterpreterTest, DamagedFilesThrow) {
  plat::FileTestDir dir;
  struct Case {
    std::string content;
    const char* text;  // expected start of the message, or null for any
  } cases[] = {
      {"#!/bin/sh\necho not an ELF file at all\n", "Not an ELF file"},
      {std::string("\x7f"
                   "ELF\x03",
                   5) +
           std::string(60, '\0'),
       "Unknown ELF class"},
      {std::string("\x7f"
                   "ELF\x02",
                   5),
       nullptr},  // cut off in the header
  };
  for (const Case& c : cases) {
    std::string p = dir.write("f", c.content);
    try {
      getElfInterpreter(p.c_str());
      ADD_FAILURE() << "no exception for " << c.content.size() << " bytes";
    } catch (const plat::Exception& e) {
      if (c.text) {
        EXPECT_STREQ(e.str(), c.text);
      }
    }
  }
}

}  // namespace
}  // namespace os
