/*
 * Checks the name suffix in virtual mode and, in service mode, the demands on the directory, tried
 * on real directories below a temporary one. The server mode is shared by the whole process, so a
 * scope object puts it back after each test.
 */
#include "libs/smisc/CtrlSocketPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ServerMode.h"

namespace smisc {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test has to come first: for a shorter s the subtraction would wrap round and compare
  // would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The socket names carry the application name, which start-up sets.
const char* appName() {
  // Sets a name only when there is none, so one chosen earlier in the process is kept.
  if (!*os::AppInfo::getApp(true)) os::AppInfo::setApp("ctrlpathtest");
  return os::AppInfo::getApp();
}

class ModeScope {
 public:
  explicit ModeScope(score::ServerMode mode) : old_(score::serverMode()) {
    score::setServerMode(mode);
  }
  // Runs on an early return from a failed ASSERT too, so the mode does not leak into the next
  // test.
  ~ModeScope() { score::setServerMode(old_); }

 private:
  score::ServerMode old_;
};

TEST(CtrlSocketPathTest, NameCarriesDisplayAndInstanceOnlyWhenSet) {
  std::string app = appName();
  ModeScope mode(score::kModeVirtual);
  EXPECT_TRUE(endsWith(serverSocketPath("CtrlComms", 0, 0).c_str(), "/" + app + ".CtrlComms"));
  EXPECT_TRUE(endsWith(serverSocketPath("CtrlComms", 3, 0).c_str(), "/" + app + ".CtrlComms.3.0"));
}

// The service's directory is only used when it is a real directory of the
// running user with mode 0700; a fresh one is made so.
TEST(CtrlSocketPathTest, ServiceDirectoryMustBePrivate) {
  char base[] = "/tmp/ctrlpath-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  std::string root = base, app = appName();
  ModeScope mode(score::kModeService);

  std::string fresh = root + "/fresh";
  std::string path = serverSocketPath("ConnTransfer", 0, 0, fresh.c_str()).c_str();
  EXPECT_EQ(path, fresh + "/" + app + ".ConnTransfer");
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  std::string open = root + "/open", link = root + "/link", foreign = root + "/foreign";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The mode given to mkdir is cut down by the umask; chmod sets exactly 0755.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // The link's target was accepted above, so a refusal can only be due to the link itself.
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // Giving a directory away needs privilege; without it the foreign case is skipped.
  bool canChown = chown(foreign.c_str(), 65534, 65534) == 0;
  for (const std::string& bad : {open, link, foreign}) {
    if (bad == foreign && !canChown) continue;
    try {
      serverSocketPath("CtrlComms", 0, 0, bad.c_str());
      ADD_FAILURE() << bad << " was accepted";
    } catch (plat::Exception& e) {
      EXPECT_NE(std::string(e.str()).find("Unsafe directory " + bad), std::string::npos) << e.str();
    }
  }
  plat::rmDirNoThrow(root.c_str(), true);
}

}  // namespace
}  // namespace smisc
