/*
 * Checks the /proc readers against processes whose facts are known by other means: this process,
 * children it starts and a child already reaped. TestChild runs a lambda in a child, whose pid
 * then goes to ProcessInfo; the ids are read on construction, while args and env stay empty until
 * readCmdline and readEnviron are called. The two pure helpers, parseStatTtyNr and vtFromTtyNr,
 * are tested on tables, since a test cannot choose its own controlling terminal.
 */
#include "kqcore/base/os/ProcessInfo.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kqcore/base/os/TestChild.h"

namespace os {
namespace {

TEST(ProcessInfoTest, OwnProcess) {
  ProcessInfo self(getpid());
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.ppid, getppid());
  EXPECT_EQ(self.uid, int(getuid()));
  EXPECT_EQ(self.euid, int(geteuid()));
  EXPECT_EQ(self.gid, int(getgid()));
  EXPECT_EQ(self.egid, int(getegid()));
  ASSERT_TRUE(self.isComplete());

  self.readCmdline();
  ASSERT_FALSE(self.args.empty());
  std::string exe = self.args[0].c_str();
  EXPECT_NE(exe.find("os_tests"), std::string::npos) << exe;
}

TEST(ProcessInfoTest, CommandLineAndEnvironmentOfAnotherProgram) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // One pipe feeds the shell's input and the other carries its output, so the test can tell when
  // the new program runs and decide when it ends. The 98 is returned only if execve fails.
  TestChild child([&](TestChild&) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const char* argv[] = {"sh", "-c", "echo ready; read x", nullptr};
    // Entries without a name are skipped; a later entry replaces an earlier.
    const char* envp[] = {"A=1", "B=x=y", "=bad", "noequals", "EMPTY=", "A=2", nullptr};
    execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
    return 98;
  });
  // With the parent's copy of the write end closed, the read below returns 0 instead of blocking
  // for good if the child dies early.
  close(in[0]);
  close(out[1]);
  char buf[16] = {0};
  // Until execve is done, /proc still shows this test's own command line and environment. The
  // shell's output proves that the switch has happened.
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);  // the shell runs

  ProcessInfo info(child.pid());
  info.readCmdline();
  info.readEnviron();
  ASSERT_EQ(info.args.size(), 3u);
  EXPECT_STREQ(info.args[0].c_str(), "sh");
  EXPECT_STREQ(info.args[2].c_str(), "echo ready; read x");
  // Six entries go in: "=bad" and "noequals" are dropped and the two for A share one key, which
  // leaves A, B and EMPTY.
  ASSERT_EQ(info.env.size(), 3u);
  auto get = [&](const char* name) {
    auto it = info.env.find(name);
    return it == info.env.end() ? std::string("<none>") : std::string(it->second.c_str());
  };
  EXPECT_EQ(get("A"), "2");
  // The split is at the first "=", so the value may hold further ones.
  EXPECT_EQ(get("B"), "x=y");
  EXPECT_EQ(get("EMPTY"), "");

  // The newline completes the shell's "read x", so the shell ends with 0.
  EXPECT_EQ(write(in[1], "\n", 1), 1);
  close(in[1]);
  close(out[0]);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessInfoTest, ChildWithParenthesesInItsName) {
  TestChild child([](TestChild& c) {
    prctl(PR_SET_NAME, "a) x (b", 0, 0, 0);
    c.signalReady();
    c.waitForGo();
    return 0;
  });
  ASSERT_TRUE(child.waitReady());
  std::string comm;
  std::getline(std::ifstream("/proc/" + std::to_string(child.pid()) + "/comm"), comm);
  // Makes sure the kernel really holds the awkward name; otherwise the checks below would prove
  // nothing.
  ASSERT_EQ(comm, "a) x (b");

  ProcessInfo info(child.pid());
  ProcessInfo self(getpid());
  EXPECT_EQ(info.pid, child.pid());
  EXPECT_EQ(info.ppid, getpid());
  EXPECT_EQ(info.uid, self.uid);
  EXPECT_EQ(info.egid, self.egid);
  // The child was forked without an exec, so it shares the parent's controlling terminal and
  // command line whatever these are.
  EXPECT_EQ(info.controllingVt(), self.controllingVt());
  info.readCmdline();
  self.readCmdline();
  ASSERT_EQ(info.args.size(), self.args.size());
  EXPECT_STREQ(info.args[0].c_str(), self.args[0].c_str());

  child.go();
  EXPECT_EQ(child.wait(), 0);
  // Gone: nothing is known, and nothing more is read.
  ProcessInfo gone(child.pid());
  EXPECT_EQ(gone.pid, -1);
  EXPECT_FALSE(gone.isComplete());
  gone.readCmdline();
  EXPECT_TRUE(gone.args.empty());
  EXPECT_EQ(gone.controllingVt(), 0);
}

TEST(ProcessInfoTest, StatFieldsCountFromTheLastParenthesis) {
  // After the last ")" come the state (field 3), three numbers and then field 7. In the first case
  // that is S, 1, 123, 123, 1025, and 1025 is 4 * 256 + 1, the device number of /dev/tty1.
  struct Case {
    const char* stat;
    bool ok;
    int tty;
  } cases[] = {
      {"123 (cat) S 1 123 123 1025 123 4194304", true, 1025},
      {"123 (a) x (b) S 1 2 3 1027 0", true, 1027},
      // A name made to look like fields: a count from the first ")" would
      // read 1025 here.
      {"123 (x) R 1 1 1 1025) S 1 2 3 0 0", true, 0},
      {"123 (a b c) S 1 2 3 34816 0", true, 34816},
      {"123 (cut", false, 0},
      {"123 (n) S 1 2", false, 0},
  };
  for (const Case& c : cases) {
    int tty = -1;
    EXPECT_EQ(parseStatTtyNr(c.stat, &tty), c.ok) << c.stat;
    if (c.ok) {
      EXPECT_EQ(tty, c.tty) << c.stat;
    }
  }
}

TEST(ProcessInfoTest, VirtualTerminalNumbers) {
  // The device number is major * 256 + minor here: (4 << 8) | 63 is 1087 and still a virtual
  // terminal, while 1088 is already a serial line.
  struct Case {
    int ttyNr;
    int vt;
  } cases[] = {
      {(4 << 8) | 1, 1},   {(4 << 8) | 2, 2},
      {(4 << 8) | 63, 63}, {(4 << 8) | 0, 0},  // /dev/tty0, the current console
      {(4 << 8) | 64, 0},                      // /dev/ttyS0
      {(136 << 8) | 1, 0}, {0, 0},             // pseudo-terminal, none
  };
  for (const Case& c : cases) EXPECT_EQ(vtFromTtyNr(c.ttyNr), c.vt) << c.ttyNr;

  plat::DString buf;
  EXPECT_STREQ(vtName(buf, 7), "vt7");
  EXPECT_STREQ(vtName(buf, 0), "");
  EXPECT_STREQ(vtName(buf, -1), "");
  // Only the range can be checked, as the result depends on the machine and on access to the
  // console.
  EXPECT_GE(getConsoleActiveVt(), 0);
}

TEST(ProcessEnumeratorTest, FindsThisProcessAndItsParent) {
  bool sawSelf = false;
  int count = 0;
  ProcessEnumerator e;
  while (e.next()) {
    const ProcessInfo& p = e.current();
    EXPECT_TRUE(p.isComplete());
    if (p.pid == getpid()) {
      sawSelf = true;
      EXPECT_EQ(p.ppid, getppid());
    }
    count++;
  }
  EXPECT_TRUE(sawSelf);
  EXPECT_GE(count, 1);
  // Asking again after the end must stay false and not restart the walk.
  EXPECT_FALSE(e.next());
}

}  // namespace
}  // namespace os
