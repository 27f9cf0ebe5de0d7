/*
 * Runs the command-line loop on a small parameter tree and compares its output with fixed English
 * text. Runs that end in help or print an error happen in a forked child, whose output comes back
 * through a pipe; its exit code is 1 after help, 2 after an exception and 0 when all arguments
 * were accepted. Checks without a help callback run in the test process itself.
 */
#include "kqcore/base/kqutil/CmdLineHelp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace kqutil {
namespace {

// The parameters of a small test program.
struct Program {
  // The groups must be declared before the parameters: members are built in declaration order, and
  // each parameter is given the address of its group.
  plat::Configuration group{"Demo"};
  plat::Configuration sub{"Sub"};
  plat::IntParameter port{"RfbPort",
                          "TCP port on which the server listens for connections from viewers.",
                          5900, false, &group};
  plat::BoolParameter shared{"AlwaysShared", "Always treat incoming connections as shared.", false,
                             false, &group};
  plat::StringParameter desktop{"Desktop", "Name of the desktop shown to the viewers.",
                                "My Desktop", false, &group};
  // Longer than the name column of 14, to show that the column is a minimum width and does not cut
  // names.
  plat::IntParameter longName{"AVeryLongParameterNameIndeed", "Long name.", 1, false, &group};
  plat::StringParameter password{
      "ProxyPassword", "Password for the proxy server.", "hunter2", false, &group, "secret"};
  plat::BoolParameter tuning{"Tuning", "Advanced tuning.", true, true, &group};
  // The plain help leaves this one out; the full list has it, but without a value.
  plat::BinaryParameter blob{"Blob", "Binary blob.", 0, nullptr, false, &group};
  plat::IntParameter hidden{"_Hidden", "Never listed.", 0, false, &group};
  plat::IntParameter subValue{"SubValue", "In the child group.", 3, false, &sub};

  Program() { group.setChild(&sub, true); }
};

// Sets up the catalogue once per process, but selects English on each call. It must run before
// texts are compared.
void english() {
  static bool initialised = false;
  if (!initialised) {
    loc::Localize::instance().init({});
    initialised = true;
  }
  loc::Localize::localeParam().setParam("en", 10);
}

// Leaves without returning to the loop. _exit does not flush stdio, so this depends on printUsage
// flushing its output.
void printAndExit(int mode, plat::Configuration* group) {
  printUsage(*group, mode == plat::Configuration::kHelpAll, true);
  _exit(1);
}

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Runs the command-line loop of the test program in a child process, as the
// program itself would, and collects its standard output.
RunResult runProgram(std::vector<std::string> args) {
  english();
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Output still buffered at the fork would be copied into the child and turn up in the pipe.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // From here the child's standard output is the pipe; both original descriptors can then be
    // closed.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    Program program;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Skips the program name, as the loop expects the cursor on the first real argument.
    char** cursor = argv.data() + 1;
    try {
      processCommandLine(program.group, &cursor, &printAndExit);
    } catch (const plat::Exception& e) {
      std::printf("[%s] %s", e.type(), e.str());
      // Needed because _exit drops what printf has buffered.
      std::fflush(stdout);
      _exit(2);
    }
    // The child must not return, or it would go on running the tests as a second process.
    _exit(0);
  }
  // The parent has to close its copy of the write end; otherwise the read loop would never see the
  // end of the data.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // A child killed by a signal leaves the exit code at -1, which matches none of the expected
  // codes.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

const char kUsageHead[] =
    "Parameters can be turned on with -<param> or off with -<param>=0\n"
    "Values can be specified as -<param> <value>\n"
    "Other valid forms are <param>=<value> -<param>=<value> --<param>=<value>\n"
    "Names are case-insensitive.  Valid parameters are listed below.\n"
    "\n";

TEST(CmdLineHelp, HelpOutputMatchesTheGoldenText) {
  // The port is set before -help, so the help shows 5901: the text labelled "default" is the
  // current value.
  RunResult r = runProgram({"demo", "RfbPort=5901", "-help"});
  EXPECT_EQ(r.exitCode, 1);
  // The Desktop line has 60 characters and its value text 20; 80 is not below 79, so the value
  // moves to its own line. For AlwaysShared, 63 + 11 = 74 stays on one line.
  EXPECT_EQ(r.out, std::string(kUsageHead) +
                       "Demo Parameters:\n"
                       "  AlwaysShared   - Always treat incoming connections as shared. "
                       "(default=0)\n"
                       "  AVeryLongParameterNameIndeed - Long name. (default=1)\n"
                       "  Desktop        - Name of the desktop shown to the viewers.\n"
                       "                   (default=My Desktop)\n"
                       "  ProxyPassword  - Password for the proxy server. (default=***)\n"
                       "  RfbPort        - TCP port on which the server listens for "
                       "connections from\n"
                       "                   viewers. (default=5901)\n"
                       "Sub Parameters:\n"
                       "  SubValue       - In the child group. (default=3)\n");
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 79u) << r.out.substr(start, nl - start);
}

TEST(CmdLineHelp, HelpAllAddsAdvancedParametersLogNamesAndDestinations) {
  // The source and the destination exist before runProgram forks, so the child has them too.
  static plat::LogSrc src("KqutilHelpSource");
  struct Dest : plat::LogDest {
    Dest() : plat::LogDest("kqutilhelpdest") {}
    void write(int, const char*, const char*) override {}
  };
  static Dest* dest = new Dest;
  (void)dest;

  RunResult r = runProgram({"demo", "-help", "ALL"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string& out = r.out;
  // The line feed right after the description shows that no value text was added.
  EXPECT_NE(out.find("  Blob           - Binary blob.\n  Desktop"), std::string::npos) << out;
  EXPECT_NE(out.find("  Tuning         - Advanced tuning. (default=1)\n"), std::string::npos);
  EXPECT_EQ(out.find("_Hidden"), std::string::npos);
  size_t names = out.find("\nLog names:\n");
  size_t dests = out.find("\nLog destinations:\n");
  ASSERT_NE(names, std::string::npos) << out;
  ASSERT_NE(dests, std::string::npos) << out;
  EXPECT_LT(names, dests);
  // A name that is not found gives npos, the largest size_t, so the comparison fails in that case
  // as well.
  size_t srcPos = out.find("KqutilHelpSource", names);
  EXPECT_LT(srcPos, dests);
  EXPECT_NE(out.find("\n  kqutilhelpdest\n", dests), std::string::npos);
  EXPECT_LT(out.find("SubValue"), names);
}

TEST(CmdLineHelp, UnacceptedArgumentsFailWithBadCmdLineArg) {
  // The form with two dashes takes its value after "=", not from the next argument, so the cursor
  // stays on "--RfbPort".
  RunResult r = runProgram({"demo", "--RfbPort", "5901"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "[BadCmdLineArg] Bad argument '--RfbPort'.\n  Run with -help for usage.");

  english();
  Program program;
  // Without a callback the message has no hint about -help. In the first list the error names
  // args[0], so processing stopped there and did not go on to "-help".
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-nosuchparam", "-help"}, std::vector<std::string>{"RfbPort"}}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char** cursor = argv.data();
    try {
      processCommandLine(program.group, &cursor, nullptr);
      ADD_FAILURE();
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.type(), "BadCmdLineArg");
      EXPECT_EQ(std::string(e.str()), "Bad argument '" + args[0] + "'.");
    }
  }

  // Covers three forms: name=value, a boolean switched on by its name alone, and a name followed
  // by its value, here with a space inside one argument.
  std::vector<std::string> ok = {"RfbPort=5", "-AlwaysShared", "-Desktop", "d d"};
  std::vector<char*> argv;
  for (std::string& a : ok) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** cursor = argv.data();
  processCommandLine(program.group, &cursor, nullptr);
  EXPECT_EQ(program.port.getValue(), 5);
  EXPECT_TRUE(program.shared.getValue());
  EXPECT_STREQ(program.desktop.c_str(), "d d");
}

TEST(CmdLineHelp, UsageTextIsTheCatalogueText) {
  english();
  // The two line feeds are the ones printUsage adds. The catalogue text equals the printed one
  // because none of its lines is wider than 79 columns.
  EXPECT_EQ(std::string(usageText().c_str()) + "\n\n", kUsageHead);
}

}  // namespace
}  // namespace kqutil
