/*
 * Checks the exact argument vectors that getElevateProg builds. The fixture points PATH at a
 * directory that starts out empty and each test installs stub programs there, so the installed
 * names, the session bus variable, the files under the fake root and the two parameters decide the
 * outcome. The stubs are never run; only the rewritten vector is compared. Environment and
 * parameters are process-wide, so TearDown must undo whatever a test changed.
 */
#include "kqcore/base/os/ElevateProg.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

using Args = std::vector<std::string>;

// A PATH of one fixture directory holding the chosen programs, a root for
// /etc files, no session bus and no ElevateCmd; all restored afterwards.
class ElevateProgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useEnglishTexts();
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "root/etc").c_str(), 0755), 0);
    char real[PATH_MAX];
    // Expected vectors are built from `bin`, so it holds the path with symbolic links resolved, in
    // case the temporary directory is reached through one.
    ASSERT_TRUE(realpath((dir / "bin").c_str(), real));
    bin = real;
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Kept apart from the value so that TearDown can tell an unset variable from an empty one.
    hadBus = bus != nullptr;
    if (bus) oldBus = bus;
    setenv("PATH", bin.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    if (hadBus)
      setenv("DBUS_SESSION_BUS_ADDRESS", oldBus.c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The same 10 that the tests pass to setParam. An ElevateCmd left set would override the
    // program search in later tests.
    elevateCmdParam().unsetParam(10, false);
    elevateCmdSingleArgParam().unsetParam(10, false);
  }

  void install(std::initializer_list<const char*> progs) {
    for (const char* prog : progs) {
      std::string path = dir.write("bin/" + std::string(prog), "#!/bin/sh\n");
      chmod(path.c_str(), 0755);
    }
  }
  void etcFile(const std::string& name, const std::string& text) {
    dir.write("root/etc/" + name, text);
  }

  // Runs getElevateProg on a copy of `in` under the fake root and converts the result to
  // std::string, so that whole vectors can be compared and printed.
  Args elevate(const Args& in, const char* title) {
    std::vector<plat::String> args;
    for (const std::string& a : in) args.emplace_back(a.c_str());
    getElevateProg(args, title, nullptr, (dir / "root").c_str());
    Args out;
    for (const plat::String& a : args) out.push_back(a.c_str());
    return out;
  }

  plat::FileTestDir dir;
  std::string bin, oldPath, oldBus;
  bool hadBus = false;
};

const Args kTool = {"/opt/app/bin/tool", "x y"};

TEST_F(ElevateProgTest, SudoInXtermAsInTheExample) {
  install({"sudo", "xterm"});
  EXPECT_EQ(elevate(kTool, "Setup"), (Args{bin + "/xterm", "-T", "Setup - sudo password required",
                                           "-e", "sudo", "/opt/app/bin/tool", "x y"}));
}

TEST_F(ElevateProgTest, SuTakesOneShellQuotedArgument) {
  install({"su", "xterm"});
  EXPECT_EQ(elevate(kTool, "Setup"),
            (Args{bin + "/xterm", "-T", "Setup - su password required", "-e", "su", "-", "root",
                  "-c", "'/opt/app/bin/tool' 'x y'"}));
  // The C++ literal stands for 'it'\''s': close the quote, add an escaped quote, open it again.
  // With a null title the window title is just "su".
  EXPECT_EQ(
      elevate({"/bin/echo", "it's"}, nullptr),
      (Args{bin + "/xterm", "-T", "su", "-e", "su", "-", "root", "-c", "'/bin/echo' 'it'\\''s'"}));
}

TEST_F(ElevateProgTest, RedhatReleaseDecidesBetweenBoth) {
  install({"su", "sudo", "xterm"});
  // Index 4 is the privilege program: xterm, -T, title and -e come before it. With both installed
  // sudo is taken, until redhat-release names Red Hat.
  EXPECT_EQ(elevate(kTool, nullptr)[4], "sudo");
  etcFile("redhat-release", "Red Hat Enterprise Linux Server release 6.5 (Santiago)\n");
  EXPECT_EQ(elevate(kTool, nullptr)[4], "su");
}

TEST_F(ElevateProgTest, TerminalsInOrderWithTheirArguments) {
  struct {
    const char* terminal;
    Args between;  // after the terminal's path, before "sudo"
  } cases[] = {
      {"lxterminal", {"-t", "sudo", "-e"}},
      {"konsole", {"--title", "sudo", "--nofork", "-e"}},
      {"xfce4-terminal", {"-T", "sudo", "-x"}},
      {"gnome-terminal", {"--title", "sudo", "--"}},
  };
  install({"sudo"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    install({c.terminal});
    Args want = {bin + "/" + c.terminal};
    want.insert(want.end(), c.between.begin(), c.between.end());
    want.push_back("sudo");
    want.insert(want.end(), kTool.begin(), kTool.end());
    EXPECT_EQ(elevate(kTool, nullptr), want);
    // Only one terminal is installed per round, so each result shows that terminal's own argument
    // form whatever the order of preference.
    unlink((bin + "/" + c.terminal).c_str());
  }
  install({"gnome-terminal"});
  // The same terminal gave plain "--title sudo --" in the loop, where no os-release existed; with
  // this one, --disable-factory comes before the "--".
  etcFile("os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
  EXPECT_EQ(elevate(kTool, nullptr),
            (Args{bin + "/gnome-terminal", "--title", "sudo", "--disable-factory", "--", "sudo",
                  "/opt/app/bin/tool", "x y"}));
}

TEST_F(ElevateProgTest, PkexecNeedsASessionBus) {
  install({"pkexec", "sudo", "xterm"});
  EXPECT_EQ(elevate(kTool, "T")[0], bin + "/xterm");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere", 1);
  // pkexec gets the command directly, with no terminal and no title, and it wins although sudo and
  // xterm are installed.
  EXPECT_EQ(elevate(kTool, "T"), (Args{bin + "/pkexec", "/opt/app/bin/tool", "x y"}));
  // A session bus alone is not enough: without pkexec the choice falls back to the terminal.
  unlink((bin + "/pkexec").c_str());
  EXPECT_EQ(elevate(kTool, "T")[0], bin + "/xterm");
}

TEST_F(ElevateProgTest, ElevateCmdWinsOverEverything) {
  install({"pkexec", "sudo", "xterm"});
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere", 1);
  elevateCmdParam().setParam("/usr/bin/xterm -e", 10);
  EXPECT_EQ(elevate(kTool, "T"), (Args{"/usr/bin/xterm", "-e", "/opt/app/bin/tool", "x y"}));
  // Now the whole command becomes one shell-quoted argument, while the words of ElevateCmd itself
  // stay separate.
  elevateCmdSingleArgParam().setParam("1", 10);
  EXPECT_EQ(elevate(kTool, "T"), (Args{"/usr/bin/xterm", "-e", "'/opt/app/bin/tool' 'x y'"}));
  // A bare name is refused even though xterm can be found in PATH.
  elevateCmdParam().setParam("xterm -e", 10);
  EXPECT_THROW(elevate(kTool, "T"), plat::Exception);
}

TEST_F(ElevateProgTest, NoElevationPossible) {
  try {
    elevate(kTool, nullptr);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Elevation not supported: no su or sudo found");
  }
  // The privilege program is checked before the terminal: with neither present the first message
  // appears, and adding sudo moves the failure on to the terminal.
  install({"sudo"});
  try {
    elevate(kTool, nullptr);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Elevation not supported: no terminal found");
  }
}

TEST_F(ElevateProgTest, SecretMarksFollowTheArguments) {
  install({"sudo", "xterm"});
  std::vector<plat::String> args;
  args.emplace_back("/opt/tool");
  args.emplace_back("pw");
  std::vector<bool> secret = {false, true};
  getElevateProg(args, nullptr, &secret, (dir / "root").c_str());
  // xterm -T sudo -e sudo /opt/tool pw
  ASSERT_EQ(args.size(), 7u);
  // Five arguments go in front, so the mark moves from index 1 to 6. sudo takes the command as
  // separate arguments, so no other one carries the secret.
  EXPECT_EQ(secret, (std::vector<bool>{false, false, false, false, false, false, true}));
}

}  // namespace
}  // namespace os
