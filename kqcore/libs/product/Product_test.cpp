/*
 * Checks the two name helpers directly and the whole start-up in a child process. The parent test
 * copies the test program, puts a policy file beside the copy, then forks and executes it with a
 * filter that selects only the child test. The child writes a preference file under the given
 * home, calls init and reports what it finds as key=value lines through a pipe. The parent reads
 * the pipe to its end, checks the exit status and compares the lines. Exit codes tell failures
 * apart: 2 for an exception from init, 3 for a failed change of user, 4 for wrong arguments, 5 for
 * a failed exec.
 */
#include "kqcore/libs/product/Product.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/kqutil/Usage.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace product {
namespace {

// One parameter for each outcome: the port is set by preference (5901) and policy (5999), the name
// by preference only, and the last keeps its default of 7.
plat::IntParameter prodPort("ProdTestPort", "test port", 5900);
plat::StringParameter prodName("ProdTestName", "test name", "none");
plat::IntParameter prodDefault("ProdTestDefault", "test default", 7);

// Keeps only the lines logged by "Configuration", each with its level in front, so the test can
// check the level as well as the text and the order.
class DumpCapture : public plat::LogDest {
 public:
  DumpCapture() : plat::LogDest("prodcap") {}
  void write(int level, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    if (std::string(src) == "Configuration") lines.push_back(std::to_string(level) + " " + text);
  }
  plat::Mutex mutex_;
  std::vector<std::string> lines;
};

TEST(Product, NamesFromExecutableAndProfile) {
  EXPECT_STREQ(appNameFromExecutable("/opt/x.EXE").c_str(), "x");
  EXPECT_STREQ(appNameFromExecutable("/opt/x.exe.exe").c_str(), "x.exe");
  EXPECT_STREQ(appNameFromExecutable("ktvqserver-x11").c_str(), "ktvqserver-x11");
  EXPECT_STREQ(appNameFromExecutable("/opt/.exe").c_str(), ".exe");
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fc" would be
  // read as one character.
  EXPECT_STREQ(safeProfileName("a/b\x01\x7f"
                               "c")
                   .c_str(),
               "a-b--c");
}

// What the start-up child reports, one "key=value" per line.
using Report = std::multimap<std::string, std::string>;

void put(FILE* out, const char* key, const char* value) {
  std::fprintf(out, "%s=%s\n", key, value ? value : "(null)");
}

// The start-up as a server would run it, in a program of its own (it sets
// the process identity and environment once), and as an ordinary user even
// when the tests run as root (root's HOME would be replaced).
[[noreturn]] void startUpChild(const std::string& home, int fd) {
  FILE* out = fdopen(fd, "w");
  setenv("HOME", home.c_str(), 1);
  setenv("TVQ_PROFILE", "a/b", 1);
  // A value that must not survive: the parent checks that init replaced it.
  setenv("TVQ_PROFILE_DIR", "/replaced", 1);
  unsetenv("TVQ_CONFIG_PROFILE");
  // Uses the cleaned name a-b, since init has to arrive at this same directory from "a/b". The
  // file in it bears the application name.
  std::string conf = home + "/.tvq/profiles/a-b/config.d";
  plat::mkDirs(conf.c_str(), true, false);
  if (FILE* f = fopen((conf + "/ktvqtest").c_str(), "w")) {
    fputs("ProdTestPort=5901\nProdTestName=pref\n", f);
    fclose(f);
  }

  // Must exist before init, whose log setting names "prodcap" as a destination. It is never
  // deleted, as the process leaves through _exit.
  static DumpCapture* cap = new DumpCapture;
  versionText = plat::String("8.2.2 (r58)");
  buildVersion = plat::String("8.2.2.58");
  try {
    init("/somewhere/ignored", "ktvqtest", nullptr, "Configuration:prodcap:100", false, true);
  } catch (const plat::Exception& e) {
    put(out, "error", e.str());
    // _exit does not flush stdio buffers, so without this close the report would be lost.
    fclose(out);
    _exit(2);
  }
  put(out, "profileDir", profileDir);
  put(out, "configProfileDir", configProfileDir);
  put(out, "userConfigFile", userConfigFile);
  put(out, "TVQ_PROFILE_DIR", getenv("TVQ_PROFILE_DIR"));
  put(out, "app", os::AppInfo::getApp());
  put(out, "LogDir", plat::Configuration::global().getParam("LogDir")->getValueStr(0));
  put(out, "LogFile", plat::Configuration::global().getParam("LogFile")->getValueStr(0));
  put(out, "versionLine", versionLine);
  put(out, "sameAbout", kqutil::aboutText() == aboutText ? "1" : "0");
  std::string about = aboutText.c_str();
  // The bound includes size(), so the text after the last newline is reported even when empty:
  // "a\nb" gives "a" and "b", then start is 4 and the loop ends.
  for (size_t start = 0; start <= about.size();) {
    size_t nl = about.find('\n', start);
    if (nl == std::string::npos) nl = about.size();
    put(out, "aboutLine", about.substr(start, nl - start).c_str());
    start = nl + 1;
  }
  put(out, "markup", aboutMarkup);
  plat::Configuration::global().dump();
  for (const std::string& l : cap->lines)
    if (l.find("ProdTest") != std::string::npos || l.find("(Preference)") != std::string::npos)
      put(out, "dump", l.c_str());
  fclose(out);
  _exit(0);
}

// ---- The start-up child: this test program, started as ----
//   <exe> --gtest_filter=ProductChildProgram.StartUp --startup-child <home> <fd>
constexpr const char* kStartUpFlag = "--startup-child";

// In an ordinary run the flag is absent and the test skips itself; only the parent test passes it.
TEST(ProductChildProgram, StartUp) {
  std::vector<std::string> args = os::ownCommandLine();
  auto flag = std::find(args.begin(), args.end(), kStartUpFlag);
  if (flag == args.end()) GTEST_SKIP() << "the start-up child of the product tests";
  // The flag must be followed by exactly two arguments, the home directory and the descriptor
  // number, which makes the distance to the end 3.
  if (args.end() - flag != 3) _exit(4);
  startUpChild(flag[1], std::atoi(flag[2].c_str()));
}

TEST(Product, StartUpReadsConfigAndPolicyFiles) {
  if (geteuid() == 0 && !getpwuid(65534)) GTEST_SKIP() << "no unprivileged account";
  // Run as nobody, the program must lie where nobody can reach it.
  os::TestProgramCopy prog;
  ASSERT_TRUE(prog.ok());
  std::string home = prog.dir() + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  }

  // The policy.d beside the executable: D = <program dir>/tvq.
  std::string d = prog.dir() + "/tvq";
  ASSERT_TRUE(plat::mkDirs((d + "/policy.d").c_str(), false, false));
  // The mode given at creation is cut by the umask, so it is set again explicitly; the child may
  // run as another user and must be able to enter and read here.
  chmod(d.c_str(), 0755);
  chmod((d + "/policy.d").c_str(), 0755);
  {
    FILE* f = fopen((d + "/policy.d/ktvqtest").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("ProdTestPort=5999\n", f);
    fclose(f);
    chmod((d + "/policy.d/ktvqtest").c_str(), 0644);
  }

  // The report has a pipe of its own, so what the test framework prints on standard output in the
  // child does not mix with it. The write end stays open across exec.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The user is changed last, because after setuid the process may no longer change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(3);
    std::string fd = std::to_string(fds[1]);
    execl(prog.path().c_str(), prog.path().c_str(), "--gtest_filter=ProductChildProgram.StartUp",
          kStartUpFlag, home.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    _exit(5);
  }
  // While the parent held a write end, read would never report the end of the file.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained; a child with more to report than the pipe holds would
  // otherwise block and never exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;

  Report r;
  std::vector<std::string> dump, about;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first "=", so a value may contain more of them, as "30 ProdTestPort=5999"
    // does.
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "dump")
      dump.push_back(value);
    else if (key == "aboutLine")
      about.push_back(value);
    else
      r.emplace(key, value);
  }
  auto get = [&r](const char* k) { return r.count(k) ? r.find(k)->second : "<missing>"; };

  std::string profile = home + "/.tvq/profiles/a-b";
  EXPECT_EQ(get("profileDir"), profile);
  EXPECT_EQ(get("configProfileDir"), profile);
  EXPECT_EQ(get("TVQ_PROFILE_DIR"), profile);  // replaced, not kept
  EXPECT_EQ(get("userConfigFile"), profile + "/config.d/ktvqtest");
  EXPECT_EQ(get("app"), "ktvqtest");
  EXPECT_EQ(get("LogDir"), "$TVQ_PROFILE_DIR");
  EXPECT_EQ(get("LogFile"), "ktvqtest.log");
  // Only the start is compared, because the build time in the brackets differs from build to
  // build.
  EXPECT_EQ(get("versionLine").rfind("ktvqtest 8.2.2 (r58) x64 (", 0), 0u) << get("versionLine");
  EXPECT_EQ(get("versionLine").find("  "), std::string::npos);
  EXPECT_EQ(get("sameAbout"), "1");
  std::string markup = get("markup");
  EXPECT_EQ(markup.rfind("<div style=\"text-align:left\">Copyright \u00a9 Korvane Ltd. All rights "
                         "reserved.</div><div style=",
                         0),
            0u)
      << markup;
  EXPECT_NE(markup.find("<a href=\"https://www.korvane.com/docs/8/foss.html\">here</a>"),
            std::string::npos)
      << markup;

  // The about text is joined from eight parts, and wrapping can only add lines.
  ASSERT_GE(about.size(), 8u);
  EXPECT_EQ(about[0], get("versionLine"));
  EXPECT_EQ(about[1], "Copyright (C) Korvane Ltd. All rights reserved.");
  bool ack = false;
  for (const std::string& l : about) {
    EXPECT_LE(l.size(), 79u) << l;
    if (l == "https://www.korvane.com/docs/8/foss.html") ack = true;
  }
  EXPECT_TRUE(ack);
  EXPECT_EQ(about.back().rfind("OS: ", 0), 0u);

  // The policy value wins and is dumped first, before every preference.
  ASSERT_FALSE(dump.empty()) << text;
  EXPECT_EQ(dump[0], "30 ProdTestPort=5999 (Policy overriding preference)");
  EXPECT_NE(std::find(dump.begin(), dump.end(), "30 ProdTestName=pref (Preference)"), dump.end());
  // Defaults are logged at level 100, which is why the child's log setting lets levels up to 100
  // through.
  EXPECT_EQ(dump.back(), "100 ProdTestDefault=7 (Default)");
}

}  // namespace
}  // namespace product
