// The authorizedKeys line format, the stream reader and the file reader with
// its ownership and link checks.
#include "libs/pubKey/AuthorizedKey.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace pubKey {
namespace {

std::string b64(int length, unsigned char fill) {
  plat::MBuf<unsigned char> b(length);
  for (int i = 0; i < length; i++) b[i] = static_cast<unsigned char>(fill + i);
  return plat::base64Encode(length, b.data()).c_str();
}

const std::string kSha = b64(32, 1);   // 44 characters with one "="
const std::string kSpki = b64(20, 7);  // 28 characters with one "="

// Valid lines are checked field by field, then formatted and parsed again. For invalid ones the
// refusal is all that counts.
TEST(AuthorizedKeyLine, Table) {
  // Drops the closing "=", as unpadded base64 must be accepted too.
  std::string shaNoPad = kSha.substr(0, kSha.size() - 1);
  // The first six bytes, 0xF8 to 0xFD, encode as "+Pn6+/z9", so both characters that differ in the
  // URL-safe alphabet occur. The loop below turns them into "-Pn6-_z9".
  std::string urlSafe = b64(32, 0xF8);
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const struct {
    std::string line;
    bool valid;
    int kind;           // 1 SHA-256, 2 SPKI-SHA-1
    const char* label;  // null: no label
    bool advertize;
  } cases[] = {
      {kSha, true, 1, nullptr, false},
      {shaNoPad, true, 1, nullptr, false},
      {urlSafe, true, 1, nullptr, false},
      {"SPKI-SHA-1:" + kSpki + " my\\ card advertize=true", true, 2, "my card", true},
      {kSha + "  advertize=true", true, 1, "", true},
      {kSha + " ", true, 1, "", false},
      {kSha + " a\\nb\\rc\\\\d x=1;ADVERTIZE=YES", true, 1, "a\nb\rc\\d", true},
      {kSha + " l advertize=On;advertize=0", true, 1, "l", false},
      {kSha + " l advertize=", true, 1, "l", true},
      {kSha + " l advertize=;x=2", true, 1, "l", true},
      {kSha + " l advertize", true, 1, "l", false},
      {kSha + " l advertize=maybe", true, 1, "l", false},
      {kSha + " l advertise=true", true, 1, "l", false},
      {kSha + " bad\\tescape", false, 0, nullptr, false},
      {kSha + " ends\\", false, 0, nullptr, false},
      {"SPKI-SHA-1:" + kSha, false, 0, nullptr, false},
      {b64(20, 3), false, 0, nullptr, false},
      {b64(33, 3), false, 0, nullptr, false},
      {kSha.substr(0, 41), false, 0, nullptr, false},
      {"#" + kSha, false, 0, nullptr, false},
      {"", false, 0, nullptr, false},
      {"ssh-rsa AAAAB3NzaC1yc2E user@host", false, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AuthorizedKey key;
    ASSERT_EQ(key.parseLine(c.line.c_str()), c.valid);
    // A refused line may leave the entry partly changed, so its fields are not looked at.
    if (!c.valid) continue;
    EXPECT_EQ(key.sha256.length(), c.kind == 1 ? 32 : 0);
    EXPECT_EQ(key.spki.length(), c.kind == 2 ? 20 : 0);
    if (c.label)
      EXPECT_STREQ(key.label.get(), c.label);
    else
      EXPECT_TRUE(key.label.isNull());
    EXPECT_EQ(key.advertize, c.advertize);
    EXPECT_FALSE(key.revocationChecker);

    // Written and read back it is the same entry.
    AuthorizedKey again;
    ASSERT_TRUE(again.parseLine(key.formatLine().c_str())) << key.formatLine().c_str();
    // For an SPKI entry the length works out as 32 * 0, so two empty strings are compared and no
    // hash bytes are read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.sha256.data()), 32 * (c.kind == 1)),
              std::string(reinterpret_cast<const char*>(key.sha256.data()), 32 * (c.kind == 1)));
    EXPECT_EQ(again.spki.length(), key.spki.length());
    // Compares c_str() and not null state: formatLine writes a space after the hash even when the
    // label is null, so that label comes back empty.
    EXPECT_STREQ(again.label.c_str(), key.label.c_str());
    EXPECT_EQ(again.advertize, key.advertize);
  }
  // Starts from the fields and pins the exact text written. The round trip above would not notice
  // a change made to the writer and the parser alike.
  AuthorizedKey spaced;
  ASSERT_TRUE(spaced.parseLine(kSha.c_str()));
  spaced.label = plat::String("a b\\c\n");
  spaced.advertize = true;
  EXPECT_EQ(std::string(spaced.formatLine().c_str()), kSha + " a\\ b\\\\c\\n advertize=true");
}

AuthorizedKeys readText(const std::string& text) {
  rdr::MemInStream in(text.data(), int(text.size()));
  return readAuthorizedKeys(in);
}

TEST(AuthorizedKeysStream, KeepsKeyLinesInOrderAndRefusesLongLines) {
  // Six lines, of which three are keys. The others are a comment, an empty line and a key of
  // another format; the line ends mix "\r\n" and "\n", and the last key has none.
  std::string text = "# my keys\r\n\n" + kSha + " first\r\nssh-ed25519 AAAA x\n" +
                     "SPKI-SHA-1:" + kSpki + " second advertize=1\n" + kSha + " last";
  AuthorizedKeys keys = readText(text);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_STREQ(keys[0].label.c_str(), "first");
  EXPECT_STREQ(keys[1].label.c_str(), "second");
  EXPECT_TRUE(keys[1].advertize);
  EXPECT_STREQ(keys[2].label.c_str(), "last");

  // 44 characters of hash, one space and 210 times "x" make 255, the longest line allowed.
  std::string line255 = kSha + " " + std::string(255 - kSha.size() - 1, 'x');
  ASSERT_EQ(line255.size(), 255u);
  EXPECT_EQ(readText(line255 + "\n").size(), 1u);
  // The "\r" belongs to the line end, so it does not push the line over the limit.
  EXPECT_EQ(readText(line255 + "\r\n").size(), 1u);
  try {
    // The first line is a good key, yet the overlong second one makes the whole call throw instead
    // of returning one entry.
    readText(kSha + "\n" + line255 + "y\n");
    ADD_FAILURE() << "a line of 256 bytes was read";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "String exceeds maximum length");
  }

  // A byte budget ends reading after the line that reaches it.
  std::string three = kSha + " a\n" + kSha + " b\n" + kSha + " c\n";
  // The hash, a space, the letter and the newline: 44 + 3 = 47 bytes a line.
  const int lineBytes = int(kSha.size()) + 3;
  for (int budget : {1, lineBytes, lineBytes + 1, 3 * lineBytes}) {
    SCOPED_TRACE(budget);
    rdr::MemInStream in(three.data(), int(three.size()));
    // Rounds up to whole lines, because a line begun within the budget is read to its end: budgets
    // 1 and 47 give one key, 48 gives two and 141 gives three.
    size_t expected = std::min<size_t>(3, size_t((budget + lineBytes - 1) / lineBytes));
    EXPECT_EQ(readAuthorizedKeys(in, budget).size(), expected);
  }
}

// Files under a directory that only root can change: the test's own tree
// below "/" must pass the same checks as a home directory.
class AuthorizedKeysFile : public ::testing::Test {
 protected:
  // Builds a tree that passes every check, with one key in the file. Handing files to other
  // accounts needs root, hence the skip, and the process id keeps parallel runs apart.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
    base_ = "/var/lib/kqpk-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    dir_ = base_ + "/.tvq";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    path_ = dir_ + "/authorizedKeys";
    write(path_, kSha + " one\n");
  }
  void TearDown() override {
    // base_ is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!base_.empty()) std::system(("rm -rf " + base_).c_str());
  }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
    // Sets the mode outright, so the umask of the test run has no influence on the permission
    // cases.
    chmod(path.c_str(), 0644);
  }
  static uid_t nobody() {
    struct passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
  }
  std::string base_, dir_, path_;
};

// Each case changes a fresh, acceptable tree and names the part of the error message it expects,
// or null when the key must still be read.
TEST_F(AuthorizedKeysFile, UsedOnlyWhenOwnedAndNotWritableByOthers) {
  const uid_t user = nobody();
  const struct {
    const char* what;
    std::function<void(const std::string& base, const std::string& dir, const std::string& file)>
        change;
    const char* error;  // null: read
  } cases[] = {
      {"owned by root", [](auto&, auto&, auto&) {}, nullptr},
      {"owned by the user",
       [&](auto& b, auto& d, auto& f) {
         chown(b.c_str(), user, 0);
         chown(d.c_str(), user, 0);
         chown(f.c_str(), user, 0);
       },
       nullptr},
      {"file writable by others", [](auto&, auto&, auto& f) { chmod(f.c_str(), 0646); },
       "permissions are not restrictive enough"},
      {"file writable by the group", [](auto&, auto&, auto& f) { chmod(f.c_str(), 0664); },
       "permissions are not restrictive enough"},
      {"directory writable by the group", [](auto&, auto& d, auto&) { chmod(d.c_str(), 0770); },
       "permissions are not restrictive enough"},
      {"directory above writable by others", [](auto& b, auto&, auto&) { chmod(b.c_str(), 01777); },
       "permissions are not restrictive enough"},
      {"file of another account", [](auto&, auto&, auto& f) { chown(f.c_str(), 4242, 0); },
       "permissions are not restrictive enough"},
      {"directory of another account", [](auto&, auto& d, auto&) { chown(d.c_str(), 4242, 0); },
       "permissions are not restrictive enough"},
      {"file is a link",
       [](auto&, auto& d, auto& f) {
         // The target keeps the owner and mode of the good file, so the link itself is the only
         // ground for refusal.
         std::string target = d + "/real";
         rename(f.c_str(), target.c_str());
         symlink(target.c_str(), f.c_str());
       },
       "is a link"},
      {"file is a directory",
       [](auto&, auto&, auto& f) {
         unlink(f.c_str());
         mkdir(f.c_str(), 0755);
       },
       "not a regular file"},
      {"file larger than the limit (sparse)",
       [](auto&, auto&, auto& f) { truncate(f.c_str(), off_t(kMaxAuthorizedKeysFile) + 1); },
       "larger than 1048576 bytes"},
      {"no file", [](auto&, auto&, auto& f) { unlink(f.c_str()); },
       "authorizedKeys file not found"},
      {"no directory", [](auto&, auto& d, auto&) { std::system(("rm -rf " + d).c_str()); },
       "authorizedKeys file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture has already built a tree before the body runs, and mkdir fails on an existing
    // directory, so the old tree goes first. The fixture's own TearDown removes the one from the
    // last case.
    TearDown();
    SetUp();
    c.change(base_, dir_, path_);
    try {
      AuthorizedKeys keys = readAuthorizedKeysFile(path_.c_str(), user);
      // Reached only if nothing was thrown, so a case that expects an error fails here.
      EXPECT_FALSE(c.error) << "read";
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_STREQ(keys[0].label.c_str(), "one");
    } catch (const plat::Exception& e) {
      ASSERT_TRUE(c.error) << e.str();
      // Looks for a fragment, since messages such as the one for a link also carry the path, which
      // changes with the process id.
      EXPECT_NE(std::string(e.str()).find(c.error), std::string::npos) << e.str();
    }
  }
}

}  // namespace
}  // namespace pubKey
