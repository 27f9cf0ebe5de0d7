/*
 * Checks how device indexes are told from names, and how the cookie, runtime directory and socket
 * of a desktop user are found and checked. The fixture gives a test an empty temporary home and an
 * environment map pointing to it, so the process environment stays untouched. Within a test the
 * steps build on files left by earlier ones, so their order matters. The two tests that give files
 * to another uid need root and are skipped without it.
 */
#include "kqcore/libs/aud/unix/PulseDiscovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/libs/aud/unix/PulseContext.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseUserAccess.h"

namespace aud {
namespace {

// A home directory of the test's own.
class PulseDiscoveryTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the array and makes the directory with mode 0700, which is
  // why the tests acting for another user open it up with chmod.
  void SetUp() override {
    char templ[] = "/tmp/kqpulsedisc-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    home_ = templ;
    env_[plat::String("HOME")] = plat::String(home_.c_str());
  }
  void TearDown() override { plat::rmDirNoThrow(home_.c_str(), true); }

  // A failed ASSERT returns only from this helper: the test is marked as failed, but its body goes
  // on.
  void makeDirs(const std::string& rel) {
    ASSERT_TRUE(plat::mkDirs((home_ + "/" + rel).c_str(), false, false));
  }
  // The directory part of the path must exist already. The file belongs to whoever runs the test,
  // so under root it is root's until a chown.
  void makeFile(const std::string& rel, const std::string& content = "x") {
    FILE* f = fopen((home_ + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(content.c_str(), f);
    fclose(f);
  }
  // An empty result means nothing was thrown, so comparing it with a message fails then too. An
  // exception of an unrelated type is not caught here and fails the test by itself.
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const PulseException& e) {
      return e.str();
    }
    return "";
  }

  // A uid with no runtime directory under /run/user.
  static constexpr uid_t kNoRuntimeUid = 3999999;
  std::string home_;
  plat::StringMap env_;
};

TEST(PulseIndexTest, NumbersAreIndexesAndEverythingElseIsAName) {
  // The two long numbers sit on either side of the limit: 4294967295 is the largest 32-bit value,
  // 4294967296 is one too many and so counts as a name.
  struct Case {
    const char* text;
    bool isIndex;
    uint32_t index;
  } cases[] = {
      {"2", true, 2},
      {" 2", true, 2},
      {"+2", true, 2},
      {"4294967295", true, 0xFFFFFFFFu},
      {"2a", false, 0},
      {"-2", false, 0},
      {"4294967296", false, 0},
      {"", false, 0},
      {"alsa_output.pci", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A value that no row expects, so a parse that reports success without storing the index is
    // noticed.
    uint32_t index = 7;
    EXPECT_EQ(parsePulseIndex(c.text, index), c.isIndex);
    if (c.isIndex) {
      EXPECT_EQ(index, c.index);
    }
  }
}

TEST_F(PulseDiscoveryTest, CookieFromTheEnvironmentOrTheConfiguration) {
  // Present, even empty: used as it is, without looking at the home.
  env_[plat::String("PULSE_COOKIE")] = plat::String("");
  EXPECT_STREQ(findPulseCookie(env_).c_str(), "");
  env_.erase(plat::String("PULSE_COOKIE"));

  EXPECT_EQ(failure([&] { findPulseCookie(env_); }), "Failed to find PulseAudio config: cookie");
  // The later candidates count only while the earlier ones are missing.
  struct Step {
    const char* make;
    bool dir;
    const char* expect;
  } steps[] = {
      {".config/pulse-cookie", false, ".config/pulse-cookie"},
      {".pulse-cookie", false, ".pulse-cookie"},
      {".config/pulse/cookie", false, ".config/pulse/cookie"},
      {".pulse/cookie", false, ".pulse/cookie"},
  };
  // The rows run from the lowest precedence to the highest and nothing is removed in between. In
  // the third step both "pulse-cookie" files still exist, yet .config/pulse/cookie has to win.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.make);
    std::string rel = s.make;
    size_t slash = rel.rfind('/');
    // For ".config/pulse-cookie" the last slash is at 7, so ".config" is made; ".pulse-cookie" has
    // no slash and needs no directory.
    if (slash != std::string::npos) makeDirs(rel.substr(0, slash));
    makeFile(rel);
    EXPECT_EQ(std::string(findPulseCookie(env_).c_str()), home_ + "/" + s.expect);
  }
}

TEST_F(PulseDiscoveryTest, RuntimeDirectoryInTheOrderOfItsSources) {
  // Taken from the function the search itself uses, so the expected entry name fits whatever
  // machine runs the test.
  std::string id = pulseMachineId().c_str();
  ASSERT_FALSE(id.empty());
  std::string entry = ".config/pulse/" + id + "-runtime";

  // With neither XDG_RUNTIME_DIR nor a directory for this uid, the search reaches the
  // configuration lookup, and the message is that lookup's.
  EXPECT_EQ(failure([&] { findPulseRuntimeDir(env_, kNoRuntimeUid); }),
            "Failed to find PulseAudio config: " + id + "-runtime");
  // A plain file of that name is no runtime directory.
  makeDirs(".config/pulse");
  makeFile(entry);
  EXPECT_EQ(failure([&] { findPulseRuntimeDir(env_, kNoRuntimeUid); }),
            "Failed to find PulseAudio runtime directory");
  // The plain file occupies the path and has to go before a directory can take its name.
  ASSERT_EQ(unlink((home_ + "/" + entry).c_str()), 0);
  makeDirs(entry);
  EXPECT_EQ(std::string(findPulseRuntimeDir(env_, kNoRuntimeUid).c_str()), home_ + "/" + entry);

  // XDG_RUNTIME_DIR comes first, once it holds "pulse".
  makeDirs("xdg");
  env_[plat::String("XDG_RUNTIME_DIR")] = plat::String((home_ + "/xdg").c_str());
  EXPECT_EQ(std::string(findPulseRuntimeDir(env_, kNoRuntimeUid).c_str()), home_ + "/" + entry);
  makeDirs("xdg/pulse");
  EXPECT_EQ(std::string(findPulseRuntimeDir(env_, kNoRuntimeUid).c_str()), home_ + "/xdg/pulse");

  // Nothing listens on its native socket.
  EXPECT_EQ(failure([&] { findPulseSocket(env_, kNoRuntimeUid); }),
            "No PulseAudio socket at " + home_ + "/xdg/pulse/native");
}

// A server running as root acts for a desktop user: what that user can make
// a link to, or own, decides nothing.
TEST_F(PulseDiscoveryTest, RootReadsTheUsersFilesOnlyAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // chown takes bare numbers, so the test needs no account to be created.
  const PulseOwner user{65534, 65534};
  ASSERT_EQ(chown(home_.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  makeFile("cookie", std::string(256, 'c'));
  // Stays root's although it lies in the user's home: the owner of the file counts, not the owner
  // of the directory around it.
  makeFile("rootfile", std::string(256, 'r'));
  ASSERT_EQ(chown((home_ + "/cookie").c_str(), user.uid, user.gid), 0);
  // The target is the very cookie that is accepted below, so only the link itself can be the
  // reason for the refusal.
  ASSERT_EQ(symlink((home_ + "/cookie").c_str(), (home_ + "/link").c_str()), 0);
  makeFile("private", std::string(256, 'p'));
  ASSERT_EQ(chown((home_ + "/private").c_str(), user.uid, user.gid), 0);
  // Root could read the file even with mode 0. The "Permission denied" expected below therefore
  // shows that it is opened with the user's rights.
  ASSERT_EQ(chmod((home_ + "/private").c_str(), 0), 0);
  makeDirs("dir");
  // Given to the user so that its type, not its owner, is what gets it refused.
  ASSERT_EQ(chown((home_ + "/dir").c_str(), user.uid, user.gid), 0);

  {
    PulseCookieCopy copy((home_ + "/cookie").c_str(), user);
    FILE* f = fopen(copy.path(), "r");
    ASSERT_NE(f, nullptr);
    // Larger than the 256 bytes written, so a copy with extra bytes at its end would fail the
    // comparison as well.
    char buf[300];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), std::string(256, 'c'));
  }
  struct Case {
    const char* rel;
    const char* why;
  } refused[] = {
      {"link", "Too many levels of symbolic links"},
      {"rootfile", "not the desktop user's file"},
      {"private", "Permission denied"},
      {"dir", "not a regular file"},
      {"missing", "No such file or directory"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.rel);
    std::string path = home_ + "/" + c.rel;
    EXPECT_EQ(failure([&] { PulseCookieCopy copy(path.c_str(), user); }),
              "PulseAudio cookie " + path + " refused: " + c.why);
  }
}

TEST_F(PulseDiscoveryTest, RootConnectsOnlyToASocketInTheUsersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const PulseOwner user{65534, 65534};
  makeDirs("user");
  makeDirs("root");
  ASSERT_EQ(chown((home_ + "/user").c_str(), user.uid, user.gid), 0);
  // Root keeps this home, and with the 0700 of mkdtemp nothing done with the user's rights could
  // pass through it.
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  auto bindSocket = [&](const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing does not remove the socket file that bind made. Nothing ever listens on it, so the
    // check is about the file and its directory, not about a live server.
    close(fd);
  };
  bindSocket(home_ + "/user/native");
  bindSocket(home_ + "/root/native");
  makeFile("user/plain");
  // The target is a real socket; "not a socket" is expected because the link itself is examined.
  ASSERT_EQ(symlink((home_ + "/root/native").c_str(), (home_ + "/user/link").c_str()), 0);
  ASSERT_EQ(symlink((home_ + "/root").c_str(), (home_ + "/userlinkdir").c_str()), 0);
  // lchown changes the link and leaves its target alone. A plain chown would hand over the "root"
  // directory, and "root/native" would lose its reason to be refused.
  ASSERT_EQ(lchown((home_ + "/userlinkdir").c_str(), user.uid, user.gid), 0);

  // The one accepted path, a socket in a directory the user owns; an exception here would fail the
  // test.
  checkPulseSocket((home_ + "/user/native").c_str(), user);
  struct Case {
    const char* rel;
    const char* why;
  } refused[] = {
      {"root/native", "its directory is not the desktop user's"},
      {"user/link", "not a socket"},
      {"user/plain", "not a socket"},
      {"userlinkdir/native", "its directory is not a directory"},
      {"user/missing", "No such file or directory"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.rel);
    std::string path = home_ + "/" + c.rel;
    EXPECT_EQ(failure([&] { checkPulseSocket(path.c_str(), user); }),
              "PulseAudio socket " + path + " refused: " + c.why);
  }
  // Kept out of the table, whose rows are all made absolute by putting the home in front.
  EXPECT_EQ(failure([&] { checkPulseSocket("native", user); }),
            "PulseAudio socket native refused: not an absolute path");
}

}  // namespace
}  // namespace aud
