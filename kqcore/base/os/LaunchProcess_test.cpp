/*
 * Runs LaunchProcess against real child programs and compares what they saw with what was asked
 * for. Most children are small shell scripts or `ls`, whose output, exit status or files are read
 * back; the secret-argument test starts this test binary again as its child. Tests that change the
 * uid, need a loop of their own or check that no child is left run inside a TestChild, whose exit
 * code tells which check failed (0: none). Waits have time limits, so that a broken launcher fails
 * a test instead of hanging it.
 */
#include "kqcore/base/os/LaunchProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/ElevateProg.h"
#include "kqcore/base/os/Executable.h"
#include "kqcore/base/os/ForkHooks.h"
#include "kqcore/base/os/LaunchSecrets.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/FdInStream.h"

namespace os {
namespace {

// Search is on by default so that bare names such as "sh" are found through PATH; tests that pass
// an absolute path or want a relative one refused turn it off.
LaunchParams params(std::initializer_list<const char*> args, bool search = true) {
  LaunchParams p;
  for (const char* a : args) p.addArg(a);
  p.searchPath = search;
  return p;
}

// Reads fd until its end or until `until` shows up, waiting at most 30 s.
std::string readFd(int fd, const std::string& until = "") {
  std::string out;
  // Rounds with data count too, so besides the 300 waits of 100 ms this limits the result to 300 *
  // 512 = 153600 bytes.
  for (int rounds = 0; rounds < 300; rounds++) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // The descriptor may be non-blocking and a signal such as SIGCHLD may interrupt the read;
    // neither means the end of the data.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The descriptors `ls -l /proc/self/fd` shows, with their targets, leaving
// out the listing's own directory descriptor.
std::map<int, std::string> parseFdListing(const std::string& text) {
  std::map<int, std::string> fds;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // `arrow` is the blank before "->", so the search starts at the last digit of the number. In
    // "... 12:00 3 -> socket:[77]" it finds the blank before the 3, which gives fd 3 and the
    // target "socket:[77]". Lines without an arrow, such as the total, were skipped above.
    size_t start = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(start + 1, arrow - start - 1));
    std::string target = line.substr(arrow + 4);
    // `ls` has the listed directory open while it reads it, and that descriptor shows up as a path
    // like "/proc/123/fd". It comes from `ls`, not from the launcher.
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
        target.compare(target.size() - 3, 3, "/fd") == 0)
      continue;
    fds[fd] = target;
  }
  return fds;
}

// The text /proc shows as the link target of a pipe descriptor. Both ends of a pipe share one
// inode, so either end gives the same text.
std::string pipeTarget(int fd) {
  struct stat st;
  fstat(fd, &st);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Parent descriptors from `from` up that a child would inherit.
std::set<int> inheritableFds(int from) {
  std::set<int> out;
  for (int fd = from; fd < 1024; fd++) {
    // For a number that is not open fcntl gives -1, which leaves it out of the set.
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

std::set<int> keys(const std::map<int, std::string>& m) {
  std::set<int> k;
  for (auto& e : m) k.insert(e.first);
  return k;
}

class LaunchProcessTest : public SigchldTest {};

TEST_F(LaunchProcessTest, ChildSeesOnlyItsMapAndDevNullOnZero) {
  plat::FileTestDir dir;
  std::string privateFile = dir.write("private", "root's only");
  // With -1 the option is off; 4 is the first number above the mapped ones. Both must give the
  // same listing, since unmapped descriptors are closed without closeFrom too.
  for (int closeFrom : {-1, 4}) {
    SCOPED_TRACE(closeFrom);
    // Descriptors of the parent, close-on-exec or not, must not reach the
    // child: a file opened without O_CLOEXEC would hand it what only the
    // parent may read.
    int spare[2];
    ASSERT_EQ(pipe2(spare, O_CLOEXEC), 0);
    int leaky = open(privateFile.c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    // Guards the test itself: without an inheritable descriptor in the parent, a clean listing in
    // the child would prove nothing.
    ASSERT_FALSE(inheritableFds(4).empty());
    LaunchParams p = params({"ls", "-l", "/proc/self/fd"});
    p.closeFrom = closeFrom;
    LaunchProcess lp(p);
    // A variable because socketpairFor takes the child descriptor by reference, to write back the
    // number when it is -1.
    int three = 3;
    int mine = lp.socketpairFor(three);
    int status = -1;
    std::string out = lp.runCapture(&status, 30000).c_str();
    close(mine);
    close(spare[0]);
    close(spare[1]);
    close(leaky);
    EXPECT_EQ(status, 0);
    auto fds = parseFdListing(out);
    // 3 is the socket mapped above and 1 and 2 are mapped by runCapture; 0 is in no map and is
    // there because the launcher fills it with /dev/null.
    EXPECT_EQ(keys(fds), (std::set<int>{0, 1, 2, 3})) << out;
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    EXPECT_EQ(fds[1].rfind("pipe:[", 0), 0u);
    EXPECT_EQ(fds[3].rfind("socket:[", 0), 0u);
  }
}

TEST_F(LaunchProcessTest, SwappedSourcesReachTheirTargets) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  // Taken before the launch, because the launcher owns the write ends once they are mapped and
  // they may be closed by the time the listing is compared.
  std::string ta = pipeTarget(a[1]), tb = pipeTarget(b[1]);
  LaunchParams p = params({"ls", "-l", "/proc/self/fd"});
  LaunchProcess lp(p);
  // Each entry's source is the other entry's target.
  lp.redirectFd(a[1], b[1]);
  // With a[1] = 4 and b[1] = 6, child 4 must come from 6 and child 6 from 4. Plain dup2 calls in
  // sequence would overwrite 4 before it was copied, and both would end up as pipe b.
  lp.redirectFd(b[1], a[1]);
  int wa = a[1], wb = b[1];
  int status = -1;
  std::string out = lp.runCapture(&status, 30000).c_str();
  // Just the read ends are closed here; the write ends were handed to the launcher by redirectFd.
  close(a[0]);
  close(b[0]);
  EXPECT_EQ(status, 0);
  auto fds = parseFdListing(out);
  EXPECT_EQ(fds[wa], tb) << out;
  EXPECT_EQ(fds[wb], ta) << out;
}

TEST_F(LaunchProcessTest, ExitStatusConvention) {
  struct Case {
    const char* script;
    // A child ended by a signal is reported as the negated signal number: SIGTERM gives -15, which
    // no exit code from 0 to 255 can be mistaken for.
    int status;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", -SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    LaunchProcess lp(params({"sh", "-c", c.script}));
    ASSERT_TRUE(lp.launch());
    EXPECT_GT(lp.pid(), 0);
    int status = 99;
    ASSERT_TRUE(lp.wait(&status, 30000));
    EXPECT_EQ(status, c.status);
    // Reaped: the pid is gone.
    EXPECT_THROW(lp.wait(&status, 0), plat::Exception);
  }
}

TEST_F(LaunchProcessTest, MissingOrRelativeProgramIsAClearError) {
  struct Case {
    const char* program;
    bool search;
    const char* text;
  } cases[] = {
      {"kq-no-such-program-here", true, "kq-no-such-program-here does not exist"},
      {"bin/sh", false, "bin/sh is not an absolute program path"},
  };
  for (const Case& c : cases) {
    LaunchProcess lp(params({c.program, "x"}, c.search));
    try {
      lp.launch();
      ADD_FAILURE() << "launched " << c.program;
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.getErrno(), ENOENT);
      EXPECT_NE(std::string(e.str()).find(c.text), std::string::npos) << e.str();
    }
    // These errors are found without a child to show for it, so there is no pid to wait for,
    // unlike a failing execve.
    EXPECT_EQ(lp.pid(), -1);
  }
}

TEST_F(LaunchProcessTest, NonExecutableFileFailsWithExecveErrnoWhateverCloseFrom) {
  plat::FileTestDir dir;
  std::string path = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
  // Without an execute bit even root gets EACCES from execve, so the test gives the same result
  // for any user.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // closeFrom at or below the error pipe must not turn the failure into a
  // success.
  for (int closeFrom : {-1, 0, 3}) {
    SCOPED_TRACE(closeFrom);
    LaunchParams p = params({path.c_str()}, false);
    p.closeFrom = closeFrom;
    LaunchProcess lp(p);
    try {
      lp.launch();
      ADD_FAILURE() << "launched";
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.getErrno(), EACCES);
      EXPECT_EQ(std::string(e.str()).rfind("execve(" + path + ")", 0), 0u) << e.str();
      EXPECT_STREQ(e.type(), "System-13");
    }
    int status = 99;
    // The failure came after the fork, so a child did exist: it is still the launcher's to reap,
    // and it exited with 1.
    ASSERT_TRUE(lp.wait(&status, 30000));
    EXPECT_EQ(status, 1);
  }
}

TEST_F(LaunchProcessTest, EnvironmentOverridesRemovalsAndClearing) {
  setenv("KQ_LT_B", "inherited", 1);
  setenv("KQ_LT_C", "gone", 1);
  for (bool clear : {false, true}) {
    // The script prints the variables as the child's shell sees them; echo is built into the shell
    // and /bin/sh is absolute, so the replaced PATH does not get in the way.
    LaunchParams p = params({"/bin/sh", "-c", "echo \"$KQ_LT_A|$KQ_LT_B|$KQ_LT_C|$PATH\""}, false);
    p.env[plat::String("KQ_LT_A")] = plat::String("set");
    p.env[plat::String("PATH")] = plat::String("/kq/custom");
    p.unsetEnv.emplace_back("KQ_LT_C");
    p.clearEnv = clear;
    LaunchProcess lp(p);
    int status = -1;
    std::string out = lp.runCapture(&status, 30000).c_str();
    // An unset variable leaves an empty field. Clearing removes the inherited KQ_LT_B as well as
    // KQ_LT_C, but the variables from `env` are set in both cases.
    EXPECT_EQ(out, clear ? "set|||/kq/custom\n" : "set|inherited||/kq/custom\n");
  }
  unsetenv("KQ_LT_B");
  unsetenv("KQ_LT_C");
}

TEST_F(LaunchProcessTest, SecretArgumentsAreRedactedInTheLog) {
  TestLogCapture::Route route("LaunchProcess:oscap:100");
  LaunchParams p = params({"/bin/sh", "-c", "exit 0"}, false);
  // The shell takes the argument after the script as its $0, so this one has no effect on "exit 0"
  // and matters to the log alone.
  p.addArg("hunter2", true);
  LaunchProcess lp(p);
  lp.launch();
  int status = -1;
  ASSERT_TRUE(lp.wait(&status, 30000));
  EXPECT_EQ(
      TestLogCapture::instance().count("LaunchProcess: Launching /bin/sh -c \"exit 0\" <redacted>"),
      1);
  EXPECT_EQ(TestLogCapture::instance().count("hunter2"), 0);

  std::vector<plat::String> args;
  for (const char* a : {"a", "", "x y", "q\"t", "s"}) args.emplace_back(a);
  // Covers the quoting cases in order: a plain word stays bare, an empty argument becomes "", a
  // blank calls for quotes, and an inner quote is escaped with a backslash. The fifth is marked
  // secret, so its text is replaced.
  EXPECT_STREQ(LaunchProcess::commandText(args, {false, false, false, false, true}).c_str(),
               "a \"\" \"x y\" \"q\\\"t\" <redacted>");
  EXPECT_STREQ(LaunchProcess::commandText({}, {}).c_str(), "(fork)");
}

// ---- A child program: this test binary, started as ----
//   <exe> --gtest_filter=LaunchSecretChild.Print --secret-child <args...>
// It prints "cmdline=" and its command line as every user sees it, then
// "args=" and the arguments after the flag as restoreSecretArgs gives them
// back, each followed by "|".
constexpr const char* kSecretChildFlag = "--secret-child";

TEST(LaunchSecretChild, Print) {
  std::vector<std::string> args = ownCommandLine();
  auto flag = std::find(args.begin(), args.end(), kSecretChildFlag);
  // In an ordinary run of the test binary nobody passed the flag, so this test has nothing to do.
  if (flag == args.end()) GTEST_SKIP() << "the child program of the secret-argument tests";
  std::string all;
  for (const std::string& a : args) all += a + " ";
  // The leading line break puts "cmdline=" at the start of a line even after the test framework's
  // own output; lineAfter depends on that.
  std::printf("\ncmdline=%s\nargs=", all.c_str());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must therefore stay unchanged until the
  // arguments have been printed. restoreSecretArgs works on the array in place and finds its end
  // by the null pointer.
  for (auto a = flag + 1; a != args.end(); ++a) argv.push_back(a->data());
  argv.push_back(nullptr);
  try {
    restoreSecretArgs(argv.data());
    for (char** a = argv.data(); *a; a++) std::printf("%s|", *a);
  } catch (plat::Exception& e) {
    std::printf("error: %s", e.str());
  }
  std::printf("\n");
  // Needed before _exit, which does not flush stdio: with standard output going into a pipe, the
  // text would otherwise be lost. Leaving through _exit also keeps the framework's closing report
  // out of the output.
  std::fflush(stdout);
  _exit(0);
}

// The text after `key` up to the end of its line in `out`.
std::string lineAfter(const std::string& out, const std::string& key) {
  size_t at = out.find("\n" + key);
  if (at == std::string::npos) return "<missing>";
  // Skips the line break and the key. For "\nargs=a|\n" and the key "args=", `at` goes from 0 to
  // 6, the position of "a". When no line break follows, the rest of the text is returned.
  at += key.size() + 1;
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(LaunchProcessTest, SecretArgumentsReachTheChildOutsideItsCommandLine) {
  // closeFrom does not close the secrets' pipe either.
  for (int closeFrom : {-1, 3}) {
    SCOPED_TRACE(closeFrom);
    LaunchParams p = params(
        {getExecutablePath(), "--gtest_filter=LaunchSecretChild.Print", kSecretChildFlag, "plain"},
        false);
    p.addArg("hunter2", true);
    p.addArg("x y", true);
    p.closeFrom = closeFrom;
    LaunchProcess lp(p);
    int status = -1;
    std::string out = lp.runCapture(&status, 60000).c_str();
    EXPECT_EQ(status, 0) << out;
    std::string cmdline = lineAfter(out, "cmdline=");
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
    // In place of each secret the command line holds a reference, which restoreSecretArgs in the
    // child turns back into the text; the next check sees both, in their original order.
    EXPECT_NE(cmdline.find("@launch-secret:"), std::string::npos) << cmdline;
    EXPECT_EQ(lineAfter(out, "args="), "plain|hunter2|x y|") << out;
  }

  // A reference whose pipe is not there is a clear error.
  std::string bogus = "@launch-secret:1000:0";
  char* argv[] = {bogus.data(), nullptr};
  try {
    restoreSecretArgs(argv);
    ADD_FAILURE() << "restored";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Launch secret 1000:0 is not available");
  }
}

TEST_F(LaunchProcessTest, ElevationKeepsTheSecretMark) {
  // su puts the whole command into one argument, which then carries it.
  plat::FileTestDir dir;
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  // With PATH reduced to this directory, the programs found there do not depend on what the
  // machine has installed.
  for (const char* prog : {"su", "xterm"}) {
    std::string path = dir.write("bin/" + std::string(prog), "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
  }
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir / "bin").c_str(), 1);
  std::vector<plat::String> args;
  args.emplace_back("/opt/tool");
  args.emplace_back("pw");
  std::vector<bool> secret = {false, true};
  getElevateProg(args, nullptr, &secret, dir.path().c_str());
  setenv("PATH", oldPath.c_str(), 1);
  // The marks run parallel to the arguments and have to grow with them. Here two arguments become
  // nine, and the mark moves from index 1 to index 8, the whole command that now contains the
  // password.
  ASSERT_EQ(secret.size(), args.size());
  EXPECT_TRUE(secret.back());
  EXPECT_STREQ(args.back(), "'/opt/tool' 'pw'");
  EXPECT_STREQ(LaunchProcess::commandText(args, secret).c_str(),
               (dir / "bin/xterm -T su -e su - root -c <redacted>").c_str());
}

TEST_F(LaunchProcessTest, ForkWithoutArgumentsExitsZero) {
  TestLogCapture::Route route("LaunchProcess:oscap:100");
  // Braces, because with parentheses this would declare a function named lp. Empty arguments mean
  // a fork without an execve, and that child ends with status 0.
  LaunchProcess lp{LaunchParams()};
  lp.launch();
  int status = -1;
  ASSERT_TRUE(lp.wait(&status, 30000));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(TestLogCapture::instance().count("Launching (fork)"), 1);
}

TEST_F(LaunchProcessTest, RunCaptureReadsOutputAndTimesOut) {
  {
    LaunchProcess lp(params({"sh", "-c", "echo hello; echo hidden >&2; exit 2"}));
    int status = -1;
    // "hidden" goes to standard error, which runCapture sends to /dev/null, so it must not show up
    // in the result.
    EXPECT_STREQ(lp.runCapture(&status, 30000).c_str(), "hello\n");
    EXPECT_EQ(status, 2);
  }
  {
    // exec makes the sleep take over the shell's pid, so the SIGKILL below ends the sleep itself
    // and leaves no second process behind.
    LaunchProcess lp(params({"sh", "-c", "exec sleep 60"}));
    int status = -1;
    try {
      lp.runCapture(&status, 200);
      ADD_FAILURE() << "no time-out";
    } catch (plat::TimedOut& e) {
      EXPECT_STREQ(e.str(), "Timed out waiting for process to exit");
    }
    ASSERT_GT(lp.pid(), 0);
    // The time-out leaves the child running and still owned by the launcher. Without the kill, the
    // destructor at detach level 0 would block until the sleep is over.
    kill(lp.pid(), SIGKILL);
    ASSERT_TRUE(lp.wait(&status, 30000));
    EXPECT_EQ(status, -SIGKILL);
  }
}

TEST_F(LaunchProcessTest, SocketOnSeveralChildDescriptors) {
  LaunchProcess lp(params({"sh", "-c", "read x; echo \"got $x\""}));
  // One socket serves as the shell's input and output, so the parent writes the line and reads the
  // answer on the same descriptor.
  int mine = lp.socketForFds({0, 1});
  lp.launch();
  ASSERT_EQ(write(mine, "abc\n", 4), 4);
  EXPECT_EQ(readFd(mine), "got abc\n");
  close(mine);
  int status = -1;
  ASSERT_TRUE(lp.wait(&status, 30000));
  EXPECT_EQ(status, 0);
}

TEST_F(LaunchProcessTest, LaunchWithSocketGivesAnOwnedTransport) {
  LaunchProcess lp(params({"sh", "-c", "read x; echo \"got $x\""}));
  LaunchIoPtr io = lp.launchWithSocket({0, 1});
  ASSERT_TRUE(io);
  int fd = static_cast<io::FdIo*>(io.get())->fd;
  ASSERT_EQ(write(fd, "abc\n", 4), 4);
  EXPECT_EQ(readFd(fd), "got abc\n");
  io.reset();
  // Dropping the pointer shuts the transport down, which must also close its descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  int status = -1;
  ASSERT_TRUE(lp.wait(&status, 30000));
  EXPECT_EQ(status, 0);
}

TEST_F(LaunchProcessTest, RunAndWaitAndSpawnWithInputPipe) {
  std::vector<plat::String> args;
  for (const char* a : {"sh", "-c", "exit 6"}) args.emplace_back(a);
  EXPECT_EQ(LaunchProcess::runAndWait(args), 6);

  plat::FileTestDir dir;
  std::string path = dir / "fed.txt";
  args.clear();
  // The path appended next becomes the script's $0. The data goes to "$0.tmp" first and is renamed
  // when complete, so the polling loop below cannot see a half-written file.
  for (const char* a : {"/bin/sh", "-c", "cat > \"$0.tmp\" && mv \"$0.tmp\" \"$0\""})
    args.emplace_back(a);
  args.emplace_back(path.c_str());
  int in = LaunchProcess::spawnWithInputPipe(args);
  ASSERT_GE(in, 0);
  EXPECT_EQ(write(in, "fed\n", 4), 4);
  // Gives `cat` its end of input; the rename comes after that.
  close(in);
  // Detached: nothing to wait for but the file.
  for (int i = 0; i < 3000 && plat::FileTestDir::read(path).empty(); i++) usleep(10000);
  EXPECT_EQ(plat::FileTestDir::read(path), "fed\n");
}

TEST_F(LaunchProcessTest, OutputToFileTakesBothStreams) {
  plat::FileTestDir dir;
  std::string path = dir / "out.txt";
  LaunchProcess lp(params({"sh", "-c", "echo out; echo err >&2"}));
  lp.redirectOutputToFile(path.c_str(), false);
  lp.launch();
  int status = -1;
  ASSERT_TRUE(lp.wait(&status, 30000));
  // Standard error is a duplicate of standard output and shares its file offset, so "err" lands
  // behind "out". Two separate opens without append would both start at 0 and overwrite each
  // other.
  EXPECT_EQ(plat::FileTestDir::read(path), "out\nerr\n");
  EXPECT_EQ(plat::FileTestDir::mode(path), 0600u);
}

TEST_F(LaunchProcessTest, DetachedChildLeavesNoZombie) {
  TestChild child([](TestChild&) {
    // The script reports its own pid and then blocks in read, so that it is still alive when its
    // /proc entry is looked up. Closing `in` at the end lets it finish.
    LaunchParams p = params({"sh", "-c", "echo $$; read x"});
    p.dl = 2;
    LaunchProcess lp(p);
    int one = 1, zero = 0;
    int out = lp.pipeFor(true, one);
    int in = lp.pipeFor(false, zero);
    lp.launch();
    // At level 2 the launcher keeps no pid, which is also why wait must throw below.
    CHILD_CHECK(lp.pid() == -1, 1);
    int status;
    bool threw = false;
    try {
      lp.wait(&status, 0);
    } catch (plat::Exception&) {
      threw = true;
    }
    CHILD_CHECK(threw, 2);
    std::string line = readFd(out, "\n");
    CHILD_CHECK(!line.empty(), 3);
    long gpid = std::stol(line);
    // Not our child, and the intermediate process is gone too.
    std::string procStatus = plat::FileTestDir::read("/proc/" + std::to_string(gpid) + "/status");
    size_t at = procStatus.find("PPid:");
    CHILD_CHECK(at != std::string::npos, 4);
    // The number follows the five characters of "PPid:"; stol skips the tab between them.
    CHILD_CHECK(std::stol(procStatus.substr(at + 5)) != long(getpid()), 5);
    // ECHILD means this process has no children at all, running or ended, so the first child of
    // the double fork has been reaped as well.
    CHILD_CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, 6);
    close(in);
    close(out);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST_F(LaunchProcessTest, LevelOneChildIsReapedInTheBackground) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    pid_t pid;
    int in;
    {
      LaunchParams p = params({"sh", "-c", "read x"});
      p.dl = 1;
      LaunchProcess lp(p);
      int zero = 0;
      in = lp.pipeFor(false, zero);
      lp.launch();
      pid = lp.pid();
    }
    // The launcher's destructor has just run and, at level 1, must have handed over the child,
    // which is still blocked in read because `in` is open.
    CHILD_CHECK(adoptedChildCount() == 1, 1);
    close(in);  // the child ends now; SIGCHLD reaches the reaper
    for (int i = 0; i < 300 && adoptedChildCount() > 0; i++)
      AppLoopImpl::processManager().processEvents(100);
    CHILD_CHECK(adoptedChildCount() == 0, 2);
    // The pid is no longer a child of this process, so the reaper really waited for it and did not
    // merely forget it.
    CHILD_CHECK(waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD, 3);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST_F(LaunchProcessTest, RaisingToTwoHandsTheChildToTheReaper) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    LaunchProcess lp(params({"sh", "-c", "exit 0"}));
    lp.launch();
    pid_t pid = lp.pid();
    // Raised after the launch, so there is no double fork any more: the running child goes to the
    // reaper at once and the launcher forgets its pid.
    lp.setDetachLevel(2);
    CHILD_CHECK(lp.pid() == -1, 1);
    for (int i = 0; i < 300 && adoptedChildCount() > 0; i++)
      AppLoopImpl::processManager().processEvents(100);
    CHILD_CHECK(adoptedChildCount() == 0, 2);
    CHILD_CHECK(waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD, 3);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// A global because a fork child hook is a plain function without arguments and has no other way to
// find the pipe.
int hookPipe = -1;
void writeHookMark() {
  ssize_t n = write(hookPipe, "H", 1);
  (void)n;
}

TEST(ForkHooksTest, RunInADetachedChildThatDoesNotExec) {
  TestChild child([](TestChild&) {
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0, 1);
    hookPipe = fds[1];
    addForkChildHook(&writeHookMark);
    addForkChildHook(&writeHookMark);  // kept once
    for (bool willExec : {true, false}) {
      // True in the grandchild, which must leave through _exit and not run on into the rest of the
      // test; the caller gets false and reads what was written.
      if (detachProcess(-1, willExec)) {
        ssize_t n = write(hookPipe, "Y", 1);
        (void)n;
        _exit(0);
      }
      // Stops at "Y", not at the end of the data, because this process holds the write end open
      // itself. The hooks run before detachProcess returns, so their marks precede it: "HY" when
      // they run, and "HHY" if the second registration had counted.
      std::string got = readFd(fds[0], "Y");
      CHILD_CHECK(got == (willExec ? "Y" : "HY"), willExec ? 2 : 3);
    }
    removeForkChildHook(&writeHookMark);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST_F(LaunchProcessTest, ElevationOnlyWhenNotRoot) {
  // As root nothing is put in front; as another user ElevateCmd is.
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged);
    TestChild child([&](TestChild&) {
      if (unprivileged) {
        if (geteuid() != 0) return 77;
        // The groups go first: once setuid has given up root, setgroups and setgid would be
        // refused. The exit code 77 stands for "cannot be tested here" and becomes a skip below.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
      } else if (geteuid() != 0) {
        return 77;
      }
      // This command ignores whatever is put behind it and exits with 5. A status of 5 therefore
      // shows that it was placed in front of the program, and 0 that `true` ran directly.
      elevateCmdParam().setParam("/bin/sh -c \"exit 5\"", 10);
      plat::String truePath = findExecutable("true", true);
      CHILD_CHECK(!truePath.isNull(), 1);
      LaunchParams p = params({truePath.c_str()}, false);
      p.elevate = true;
      LaunchProcess lp(p);
      lp.launch();
      int status = -1;
      CHILD_CHECK(lp.wait(&status, 30000), 2);
      return status == (unprivileged ? 5 : 0) ? 0 : 3;
    });
    int rc = child.waitFor();
    if (rc == 77) GTEST_SKIP() << "needs to start as root to test both sides of elevation";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace os
