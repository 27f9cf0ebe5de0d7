// The server program run as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {
namespace {

const std::string kProgram = KTVQSERVER_PATH;
const std::string kGoldenDir = QORSVR_GOLDEN_DIR;

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// The banner names the build date and the machine: it is checked for the
// version and replaced; the private home directory becomes "<HOME>".
std::string normalise(std::string text, const std::string& home) {
  size_t usage = text.find("\nUsage: ");
  if (usage != std::string::npos) {
    EXPECT_NE(text.substr(0, usage).find(" 8.2.2 (r58) x64 "), std::string::npos);
    text = "<banner>" + text.substr(usage);
  }
  replaceAll(text, home, "<HOME>");
  // Log names come in the order their objects were initialised, which
  // follows how the libraries were batched: they are compared as a set.
  const std::string head = "\nLog names:\n";
  size_t start = text.find(head);
  if (start != std::string::npos) {
    start += head.size();
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> names;
    std::string name;
    for (char ch : text.substr(start, end - start) + ",") {
      if (ch == ',' || ch == '\n') {
        if (!name.empty()) names.push_back(name);
        name.clear();
      } else if (ch != ' ') {
        name += ch;
      }
    }
    std::sort(names.begin(), names.end());
    std::string sorted;
    for (const std::string& n : names) sorted += (sorted.empty() ? "  " : "\n  ") + n;
    text = text.substr(0, start) + sorted + text.substr(end);
  }
  return text;
}

// Run with KQ_UPDATE_GOLDEN=1 to rewrite the files after a change that is
// meant to alter the usage text.
TEST(ServerProgramTest, HelpMatchesGolden) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  };
  const Case cases[] = {
      {{"-help"}, "help.txt"},
      {{"-H", "all"}, "help-all.txt"},
      {{"--help", "XML"}, "help-xml.txt"},
  };
  for (const Case& c : cases) {
    RunProgram run;
    run.start(kProgram, c.args);
    EXPECT_EQ(run.wait(), 1) << c.golden;
    EXPECT_EQ(run.err(), "") << c.golden;
    std::string got = normalise(run.out(), run.dir());
    std::string path = kGoldenDir + "/" + c.golden;
    if (std::getenv("KQ_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, readFile(path)) << c.golden;
  }
}

// Service mode belongs to root: others see no current values and no XML.
TEST(ServerProgramTest, ServiceModeHelpWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another account";
  RunProgram plain;
  plain.asUser = 65534;
  plain.start(serverProgram(), {"-service", "-h"});
  EXPECT_EQ(plain.wait(), 1);
  EXPECT_NE(plain.out().find("Global parameters:"), std::string::npos) << plain.err();
  EXPECT_EQ(plain.out().find("(default="), std::string::npos);

  RunProgram xml;
  xml.asUser = 65534;
  xml.start(serverProgram(), {"-service", "-h", "xml"});
  EXPECT_EQ(xml.wait(), 1);
  EXPECT_EQ(xml.out(), "");
  EXPECT_EQ(xml.err(), "Administrator privileges are required for this operation.\n");
}

// The refused argument, then the reason on a line of its own.
TEST(ServerProgramTest, BadArgumentsExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    const char* refused;
    const char* why;
  };
  const Case cases[] = {
      {{"-Service"}, "-Service", "The parameter 'Service' does not exist"},  // modes are exact
      {{"-service", "-virtual"}, "-virtual", "The parameter 'virtual' does not exist"},
      {{"Desktop=x", "-NoSuchParam=1"},
       "-NoSuchParam=1",
       "The parameter 'NoSuchParam' does not exist"},
      {{"plainword"},
       "plainword",
       "'plainword' is neither a setting (Name=value) nor an option (-Name)"},
      {{"rfbport=many"}, "rfbport=many", "Invalid value for parameter 'RfbPort'"},
  };
  for (const Case& c : cases) {
    RunProgram run;
    run.start(kProgram, c.args);
    EXPECT_EQ(run.wait(), 1) << c.refused;
    EXPECT_EQ(run.err(), std::string("Bad argument '") + c.refused +
                             "'.  Run with -help for usage.\n  " + c.why + ".\n");
    EXPECT_EQ(run.out(), "");
  }
}

TEST(ServerProgramTest, SignalEndsTheRunInOrderWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    RunProgram run;
    run.start(serverProgram(), {"-virtual", "LogDir=" + run.dir()});
    ASSERT_TRUE(run.waitForStderr("ServerManager: Server started")) << run.err();
    run.signal(sig);
    EXPECT_EQ(run.wait(), 0);
    std::string err = run.err();
    size_t got =
        err.find(std::string("main: Got signal ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    EXPECT_NE(got, std::string::npos) << err;
    EXPECT_NE(err.find("ServerManager: Server stopped", got), std::string::npos) << err;
  }
}

// The start hook dumps the settings once logging is ready.
TEST(ServerProgramTest, StartUpDumpShowsCommandLineSettings) {
  RunProgram run;
  run.start(serverProgram(), {"-virtual", "LogDir=" + run.dir(), "Desktop=mine"});
  ASSERT_TRUE(run.waitForStderr("ServerManager: Server started")) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.err().find("Configuration: Desktop=mine (Preference)"), std::string::npos)
      << run.err();
}

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// Run as root from a place others may write to, the server refuses to
// launch its agent: the start ends with the reason and exit code 1.
// A directory every account may change, below the run's own (which lies
// below root's directories, so the open one is the first unsafe), holding
// copies of `programs`.
std::string openDirWith(const RunProgram& run, const std::vector<std::string>& programs) {
  std::string open = run.dir() + "/open";
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 01777);
  for (const std::string& p : programs) {
    std::string to = open + "/" + p.substr(p.rfind('/') + 1);
    std::ifstream in(p, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    chmod(to.c_str(), 0755);
  }
  return open;
}

TEST(ServerProgramTest, UntrustedAgentPlaceEndsTheStartClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "the trust check applies to root";
  RunProgram run(os::TestProgramCopy::rootTrustedBase());
  std::string open = openDirWith(run, {kProgram, KTVQAGENT_PATH});
  run.start(open + "/ktvqserver-x11", {"-virtual", "LogDir=" + run.dir()});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("Refusing to run " + open +
                           "/ktvqagent as root: accounts other than "
                           "root may change " +
                           open + "; move the programs to a directory that only root can change"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.err().find("runtime error"), std::string::npos) << run.err();
}

// The user-interface program comes from beside the executable only: one
// that PATH offers is never run.
TEST(ServerProgramTest, ServiceUiReplacesTheProcessWithTheProgramBesideIt) {
  // Below root's own directories: run as root, the program must be trusted.
  RunProgram run(os::TestProgramCopy::rootTrustedBase());
  ASSERT_FALSE(run.dir().empty());
  std::string bin = run.dir() + "/bin", path = run.dir() + "/path";
  mkdir(bin.c_str(), 0755);
  mkdir(path.c_str(), 0755);
  std::string copy = bin + "/ktvqserver-x11";
  if (link(kProgram.c_str(), copy.c_str()) != 0) {
    std::ifstream in(kProgram, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    chmod(copy.c_str(), 0755);
  }
  // Not $HOME: the start-up sets root's own.
  std::string ran = run.dir() + "/ran";
  writeScript(path + "/ktvqserverui", "echo path > " + ran + "\n");
  run.env = {{"PATH", path + ":/usr/bin:/bin"}};

  run.start(copy, {"-service", "-serviceui"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("Could not exec ktvqserverui"), std::string::npos) << run.err();
  EXPECT_EQ(readFile(ran), "");

  writeScript(bin + "/ktvqserverui", "echo \"beside $*\" > " + ran + "\nexit 7\n");
  run.start(copy, {"-service", "-SERVICEUI"});
  EXPECT_EQ(run.wait(), 7);
  EXPECT_EQ(readFile(ran), "beside -serviceui\n");
}

// Root runs the user interface before it drops to the desktop user: one in
// a directory that others may change is refused, as the agent is.
TEST(ServerProgramTest, UntrustedUiPlaceIsNotRunAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the trust check applies to root";
  RunProgram run(os::TestProgramCopy::rootTrustedBase());
  std::string open = openDirWith(run, {kProgram});
  std::string copy = open + "/ktvqserver-x11";
  std::string ran = run.dir() + "/ran";
  writeScript(open + "/ktvqserverui", "echo ran > " + ran + "\n");

  run.start(copy, {"-service", "-serviceui"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("Refusing to run " + open + "/ktvqserverui as root"), std::string::npos)
      << run.err();
  EXPECT_EQ(readFile(ran), "");
}

}  // namespace
}  // namespace qorSvr
