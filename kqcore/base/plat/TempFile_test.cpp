/*
 * Checks the choice of temporary directory and the life of a TempFile: its name, mode, stream,
 * removal and errors. The fixture supplies a private directory, and EnvSetting points TMPDIR or
 * TMP at it for one scope, so the files land there. Inner blocks end a TempFile early, so that the
 * test can look at the disk after its destructor.
 */
#include "kqcore/base/plat/TempFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/RandomSource.h"

namespace plat {
namespace {

// Sets an environment variable for the scope of the object.
class EnvSetting {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. hadOld_ keeps
  // "was empty" apart from "was unset", which the destructor restores differently.
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (hadOld_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

TEST(TempDirTest, Choice) {
  struct {
    const char* tmpdir;
    const char* tmp;
    const char* expected;
  } cases[] = {
      {"/a", "/b", "/a"},
      {nullptr, "/b", "/b"},
      {nullptr, nullptr, "/tmp"},
      // An empty value counts as unset, never as the root.
      {"", "/b", "/b"},
      {"", "", "/tmp"},
      {nullptr, "", "/tmp"},
  };
  for (const auto& c : cases) {
    EnvSetting a("TMPDIR", c.tmpdir);
    EnvSetting b("TMP", c.tmp);
    String out;
    getTempDir(out);
    EXPECT_STREQ(out.c_str(), c.expected);
  }
}

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  // The random source is process-wide, so a replacement left in place would also feed later tests.
  void TearDown() override { setRandomSource(nullptr); }

  FileTestDir dir;
};

TEST_F(TempFileTest, UniqueNamesRemovedOnDestruction) {
  EnvSetting here("TMPDIR", dir.path().c_str());
  std::string first, second;
  {
    TempFile a("pre-");
    TempFile b("pre-");
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    for (const std::string& p : {first, second}) {
      // The prefix is followed by exactly eight characters.
      ASSERT_EQ(p.size(), (dir / "pre-").size() + 8) << p;
      EXPECT_EQ(p.compare(0, (dir / "pre-").size(), dir / "pre-"), 0) << p;
      EXPECT_EQ(
          p.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                              (dir / "pre-").size()),
          std::string::npos);
      EXPECT_EQ(FileTestDir::mode(p), 0600u);
    }
    fputs("data", a);
    // C requires a reposition or flush between writing to a stream and reading from it.
    rewind(a);
    char buf[8] = {};
    ASSERT_EQ(fread(buf, 1, 4, a), 4u);
    EXPECT_STREQ(buf, "data");
  }
  EXPECT_FALSE(pathExistsNoThrow(first.c_str()));
  EXPECT_FALSE(pathExistsNoThrow(second.c_str()));
}

TEST_F(TempFileTest, EmptyTmpDirIsUnset) {
  EnvSetting empty("TMPDIR", "");
  EnvSetting tmp("TMP", dir.path().c_str());
  TempFile t("e-");
  // rfind with position 0 can only match at the start, which makes it a prefix test.
  EXPECT_EQ(std::string(t.path()).rfind(dir / "e-", 0), 0u) << t.path();
}

TEST_F(TempFileTest, DefaultPrefixAndKeeping) {
  EnvSetting here("TMPDIR", dir.path().c_str());
  std::string kept;
  {
    TempFile t;
    kept = t.path();
    String comp = ProcessIdentity::pathComp();
    EXPECT_EQ(kept.compare(0, (dir / comp.c_str()).size(), dir / comp.c_str()), 0) << kept;
    t.setRemoveOnClose(false);
  }
  EXPECT_TRUE(pathExistsNoThrow(kept.c_str()));
}

TEST_F(TempFileTest, Base62NamesAndCollisions) {
  EnvSetting here("TMPDIR", dir.path().c_str());
  // Always the same bytes: 62^8 + 1 gives "10000000" (least significant first).
  setRandomSource([](void* buf, size_t len) {
    unsigned long long v = 218340105584896ULL + 1;
    auto* p = static_cast<unsigned char*>(buf);
    // Stores v big-endian: with 8 bytes, p[0] gets the top byte and p[7] the lowest, here 1.
    for (size_t i = 0; i < len; i++) p[i] = (unsigned char)(v >> (8 * (len - 1 - i)));
  });
  TempFile t("c");
  EXPECT_EQ(std::string(t.path()), dir / "c10000000");
  // t still holds the name, and the fixed bytes produce it again on each attempt, so the retries
  // run out with "File exists".
  try {
    TempFile again("c");
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_STREQ(e.str(), "mkstemp: File exists (17)");
  }
}

TEST_F(TempFileTest, MissingDirectory) {
  // The temporary path lives until the end of this statement, and setenv has copied it by then.
  EnvSetting here("TMPDIR", (dir / "missing").c_str());
  try {
    TempFile t("x");
    FAIL() << "no exception";
  } catch (const SystemException& e) {
    EXPECT_STREQ(e.str(), "mkstemp: No such file or directory (2)");
  }
}

}  // namespace
}  // namespace plat
