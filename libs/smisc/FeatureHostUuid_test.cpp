/*
 * Runs readUpdateId against files in temporary directories and compares the returned identifier
 * with what is on disk afterwards. The cases cover a valid file, files of the wrong length, a
 * missing directory, reading without saving and a path where saving is impossible.
 */
#include "libs/smisc/FeatureHostUuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Uuid.h"

namespace smisc {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isUuid(const plat::String& id) {
  unsigned char bytes[plat::Uuid::kSize];
  return id.length() == 36 && plat::Uuid::parse(bytes, id.c_str()) && id.c_str()[8] == '-';
}

// Exactly 36 characters, so dropping the first or appending one gives the nearest invalid lengths,
// 35 and 37.
const char kStored[] = "0f3c2a4e-9b1d-4c6e-8a2f-5d7e9b1c3a5f";

TEST(HostUuidTest, ValidStoredIdIsKeptAsItIs) {
  plat::FileTestDir dir;
  // Blanks around the identifier are trimmed for the result but must remain in the file.
  for (const std::string& text :
       {std::string(kStored) + "\n", "  " + std::string(kStored) + "\r\n\t"}) {
    std::string path = dir.write("updateid", text);
    EXPECT_STREQ(readUpdateId(false, path.c_str()).c_str(), kStored);
    EXPECT_EQ(contents(path), text) << "a valid file is not rewritten";
  }
}

TEST(HostUuidTest, InvalidStoredIdIsReplacedBySavedNewOne) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"35 characters", std::string(kStored).substr(1)},
      {"37 characters", std::string(kStored) + "0"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    plat::FileTestDir dir;
    std::string path = dir.write("updateid", c.text);
    plat::String id = readUpdateId(false, path.c_str());
    EXPECT_TRUE(isUuid(id)) << c.what << ": " << id.c_str();
    EXPECT_EQ(contents(path), id.c_str()) << c.what << ": 36 bytes, no line end";
    // The second read has to return the same value, which shows that the new one was saved in a
    // form that is accepted again.
    EXPECT_STREQ(readUpdateId(false, path.c_str()).c_str(), id.c_str()) << c.what;
  }
}

TEST(HostUuidTest, CreatesDirectoriesAndAWorldReadableFile) {
  plat::FileTestDir dir;
  std::string path = dir / "etc/tvq/updateid";
  // Under 077 the group and others would get no permission bits, so the mode 0644 below can only
  // come from the mask used while saving.
  mode_t old = umask(077);
  plat::String id = readUpdateId(false, path.c_str());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mask is 022 while saving";
  EXPECT_EQ(st.st_size, 36);
  EXPECT_EQ(umask(old), old) << "the caller's mask is restored";
  // noSave prevents writing, not reading, so the stored identifier is still returned.
  EXPECT_STREQ(readUpdateId(true, path.c_str()).c_str(), id.c_str());
}

TEST(HostUuidTest, WithoutSavingEveryCallGivesANewIdAndNoFile) {
  plat::FileTestDir dir;
  std::string path = dir / "updateid";
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    plat::String id = readUpdateId(true, path.c_str());
    EXPECT_TRUE(isUuid(id));
    ids.insert(id.c_str());
  }
  // With nothing stored, each call has to generate its own value.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(HostUuidTest, FailedSaveStillGivesAnId) {
  plat::FileTestDir dir;
  // A regular file where a directory should be: no user can save there.
  dir.write("blocker", "x");
  std::string path = dir / "blocker/updateid";
  plat::String first = readUpdateId(false, path.c_str());
  EXPECT_TRUE(isUuid(first));
  // The two results differ because the first one could not be stored for the second call to find.
  EXPECT_STRNE(readUpdateId(false, path.c_str()).c_str(), first.c_str());
}

}  // namespace
}  // namespace smisc
