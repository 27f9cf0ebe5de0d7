/*
 * Tests the parsing of display names, the terminal check, the filter for desktop variables and the
 * search over a socket directory. The static steps run on process records made up by hand. The
 * search runs against temporary directories, where shell children or the test process itself act
 * as X servers, and also against the real socket directory and a real Xvfb where the machine has
 * them. Some expectations differ for root, since only root can give files and children another
 * owner. fakeVt and the strings in fixtureSources are shared by the whole program, so tests that
 * rely on them set them before searching.
 */
#include "kqcore/base/kqutil/ConsoleDisplay.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/kqutil/DisplayName.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace kqutil {
namespace {

bool isRoot() {
  return geteuid() == 0;
}

// The user the fixtures belong to: an unprivileged account when running as
// root, else ourselves.
uid_t fixtureUser() {
  return isRoot() ? 65534 : geteuid();
}

std::string makeDir(const plat::FileTestDir& base, const std::string& name, uid_t owner) {
  std::string p = base / name;
  mkdir(p.c_str(), 0755);
  if (isRoot()) {
    // EXPECT, because the ASSERT macros return without a value and so fit only void functions such
    // as makeFile.
    EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
  }
  return p;
}

void makeFile(const std::string& path, uid_t owner, mode_t mode, const std::string& data = "") {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  // Sets the exact mode; the mode that fopen gives depends on the umask.
  chmod(path.c_str(), mode);
  if (isRoot()) {
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  }
}

// A unix stream socket bound at `path`; listening when `listening`.
int boundSocket(const std::string& path, bool listening, bool cloexec = true) {
  // FakeXServer passes cloexec as false, because its socket has to survive execv.
  int fd = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

// A stand-in X server: a child that listens on the socket at `path` (as
// `uid` when given) and then runs /bin/sh with the given argv, waiting on a
// pipe (no grandchild). Stopped by its pid.
class FakeXServer {
 public:
  FakeXServer(const std::string& path, std::vector<std::string> argv, int uid = -1)
      : argv_(std::move(argv)) {
    // Only bound here: the child calls listen itself, after changing its user, so that the peer
    // credentials name the child and not the test process.
    int sock = boundSocket(path, false, false);
    if (isRoot()) chmod(path.c_str(), 0777);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // The shell takes what follows the script as its parameters and ignores it, yet it all shows
    // in the command line. Thus "-auth" and "vt1" are found there as with a real server.
    std::vector<std::string> full = {argv_[0], "-c", "read x; exit 0"};
    full.insert(full.end(), argv_.begin() + 1, argv_.end());
    std::vector<char*> args;
    // These pointers lead into the strings of full, which must not change until execv.
    for (std::string& s : full) args.push_back(s.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[0], 0);
      // The child's own copy of the write end would keep its read from ever seeing the end of the
      // pipe.
      close(p[1]);
      if (uid >= 0) {
        gid_t g = gid_t(uid);
        // The groups go first, since after the change of user the process would no longer have the
        // right to set them.
        if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(uid, uid, uid) != 0)
          _exit(97);
      }
      if (listen(sock, 4) != 0) _exit(98);
      // The program is the shell, while args[0] carries the name of the pretended server, which is
      // what the search looks at.
      execv("/bin/sh", args.data());
      _exit(99);
    }
    close(p[0]);
    close(sock);
    stdin_ = p[1];
  }
  ~FakeXServer() {
    close(stdin_);
    if (pid_ > 0) {
      // Ends the child whether or not it has noticed the closed pipe; waitpid then reaps it.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;

  // Waits (generously) until the child shows its new command line, which it
  // only does after listening.
  bool ready() {
    // Gives up after 2000 rounds of 5 ms, about 10 seconds.
    for (int i = 0; i < 2000; i++) {
      os::ProcessInfo p(pid_);
      p.readCmdline();
      // Until execv the child still shows the test program's command line, so the new name proves
      // that listen has succeeded.
      if (!p.args.empty() && p.args[0] == argv_[0].c_str()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A global, because the query is a plain function without an object to hold the value.
int fakeVt = 0;
int queryFakeVt() {
  return fakeVt;
}

struct Recorder : ConsoleDisplay::Callback {
  void consoleDisplayChanged(bool found) override {
    calls++;
    lastFound = found;
    // Needs display to be set; without stopOnReport it may stay null.
    if (stopOnReport) display->setMonitoring(false);
  }
  int calls = 0;
  bool lastFound = false;
  bool stopOnReport = false;
  ConsoleDisplay* display = nullptr;
};

ConsoleDisplay::Sources fixtureSources(const std::string& sockets, const std::string& dev) {
  // Sources holds bare pointers, so the strings must outlive this call. A second call overwrites
  // them, and sources handed out earlier should then no longer be used.
  static std::string socketDir, devDir;
  socketDir = sockets;
  devDir = dev;
  ConsoleDisplay::Sources s;
  s.socketDir = socketDir.c_str();
  s.devDir = devDir.c_str();
  // Does not exist, which leaves the active terminal to queryFakeVt.
  s.vtActivePath = "/nonexistent/tty0/active";
  s.vtQuery = &queryFakeVt;
  return s;
}

bool poll(ConsoleDisplay& cd) {
  // Goes through the base class, where handleTimeout is accessible; ConsoleDisplay declares it
  // private.
  return static_cast<plat::Timer::Callback&>(cd).handleTimeout(nullptr);
}

os::ProcessInfo record(long pid, long ppid, int uid, std::vector<std::string> args = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  os::ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.uid = p.euid = uid;
  p.gid = p.egid = uid;
  for (const std::string& a : args) p.args.emplace_back(a.c_str());
  // A filled environment is kept by desktopEnv, which reads the real one only for records where it
  // is empty.
  for (auto& [k, v] : env) p.env[plat::String(k.c_str())] = plat::String(v.c_str());
  return p;
}

TEST(DisplayNameTest, Table) {
  struct Case {
    const char* text;
    const char* host;
    int display;
    int screen;
  } cases[] = {
      {":0", nullptr, 0, 0},
      {"host:12.3", "host", 12, 3},
      {":1.", nullptr, 1, 0},
      {"::1:2", "::1", 2, 0},
      {":", nullptr, -1, 0},
      {":x", nullptr, -1, 0},
      {":12abc", nullptr, -1, 0},
      {"0", nullptr, -1, 0},
      {"", nullptr, -1, 0},
      {nullptr, nullptr, -1, 0},
      {":99999999999", nullptr, -1, 0},
      {":7.x", nullptr, 7, 0},
  };
  for (const Case& c : cases) {
    // "::1:2" shows that the last colon separates the display, and ":99999999999" that a number
    // too large for int gives the fallback. A broken screen, as in ":7.x", does not spoil the
    // display.
    DisplayName d = parseDisplayName(c.text, -1);
    EXPECT_STREQ(d.host, c.host) << (c.text ? c.text : "(null)");
    EXPECT_EQ(d.display, c.display) << (c.text ? c.text : "(null)");
    EXPECT_EQ(d.screen, c.screen) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(parseDisplayName(":", 5).display, 5);
}

TEST(ConsoleDisplayTest, TerminalCheck) {
  plat::FileTestDir dir;
  uid_t user = fixtureUser();
  // The only terminal node in the directory: for any other terminal, a server not run by root
  // fails at stat.
  makeFile(dir / "tty1", user, 0620);
  std::string dev = dir.path();
  struct Case {
    int uid;
    int vt;
    std::vector<std::string> args;
    bool belongs;
    const char* auth;
  } cases[] = {
      {0, 1, {"/usr/lib/xorg/Xorg", "-auth", "/run/a", "vt1"}, true, "/run/a"},
      {int(user), 1, {"Xorg", "vt1", "-auth", "/run/a", "-auth", "/run/b"}, true, "/run/b"},
      {int(user), 1, {"Xorg", "vt1"}, true, ""},
      // The terminal belongs to someone else.
      {int(user) + 1, 1, {"Xorg", "vt1"}, false, nullptr},
      {0, 2, {"Xorg", "vt1"}, false, nullptr},
      {0, 1, {"Xorg", ":0"}, false, nullptr},
      // No active terminal known: root needs no terminal, others fail its test.
      {0, 0, {"Xorg", "-auth", "/run/c"}, true, "/run/c"},
      {int(user), 0, {"Xorg"}, false, nullptr},
  };
  for (const Case& c : cases) {
    os::ProcessInfo x = record(-1, 1, c.uid, c.args);
    x.pid = -1;  // no controlling terminal to look up
    plat::String auth;
    EXPECT_EQ(ConsoleDisplay::belongsToTerminal(x, c.vt, dev.c_str(), &auth), c.belongs)
        << c.uid << " vt" << c.vt << " " << c.args.back();
    // The output is left untouched when the server does not belong, so there is nothing to compare
    // then.
    if (c.auth) {
      EXPECT_STREQ(auth, c.auth);
    }
  }
}

TEST(ConsoleDisplayTest, DesktopEnvironmentFromTheOwnersProcesses) {
  plat::FileTestDir dir;
  // Lets another user pass through the temporary directory.
  chmod(dir.path().c_str(), 0755);
  int u = int(fixtureUser());
  std::string run = makeDir(dir, "run", uid_t(u));
  std::vector<os::ProcessInfo> procs = {
      record(101, 100, u),  // the X server
      record(104, 100, u + 1, {}, {{"DISPLAY", ":0"}, {"LANG", "evil"}, {"XDG_RUNTIME_DIR", run}}),
      record(105, 100, u, {}, {{"DISPLAY", ":1"}, {"LANG", "other display"}}),
      record(106, 50, u, {}, {{"DISPLAY", ":0"}, {"LANG", "unrelated"}}),
      record(102, 100, u, {},
             {{"DISPLAY", ":0"},
              {"LC_MESSAGES", "de_DE.UTF-8"},
              {"XDG_RUNTIME_DIR", "/"},
              {"XDG_CONFIG_DIRS", "/:relative:/nonexistent-dir:" + run}}),
      record(103, 102, u, {},
             {{"DISPLAY", ":0.0"}, {"LANG", "fr_FR.UTF-8"}, {"XDG_RUNTIME_DIR", run}}),
      record(107, 100, u, {}, {{"DISPLAY", ":0"}, {"LANG", "too late"}}),
  };
  // 104 has the wrong user, 105 the wrong display and 106 the wrong parent. 102 supplies
  // XDG_CONFIG_DIRS and, from LC_MESSAGES, a first LANG; its "/" is refused as a runtime directory
  // because root owns it. 103, a grandchild, replaces LANG and adds XDG_RUNTIME_DIR. Now both are
  // there, so 107 is not looked at.
  plat::StringMap env =
      ConsoleDisplay::desktopEnv(procs, procs[0], 0, "LANG,XDG_RUNTIME_DIR,XDG_CONFIG_DIRS");
  plat::StringMap expected = {
      {plat::String("LANG"), plat::String("fr_FR.UTF-8")},
      {plat::String("XDG_CONFIG_DIRS"), plat::String(("/:" + run).c_str())},
      {plat::String("XDG_RUNTIME_DIR"), plat::String(run.c_str())},
  };
  EXPECT_EQ(env, expected);

  // LC_MESSAGES stands in for LANG.
  procs.erase(procs.begin() + 5, procs.end());
  env = ConsoleDisplay::desktopEnv(procs, procs[0], 0, "LANG");
  EXPECT_STREQ(env[plat::String("LANG")], "de_DE.UTF-8");

  struct Value {
    const char* name;
    std::string value;
    bool accepted;
    std::string as;
  } values[] = {
      {"LANG", "C.UTF-8", true, "C.UTF-8"},
      {"XDG_RUNTIME_DIR", run, true, run},
      {"XDG_RUNTIME_DIR", "run", false, ""},
      {"XDG_RUNTIME_DIR", "/", u == 0, "/"},
      {"SOME_FILE", "/", u == 0, "/"},
      {"XDG_DATA_DIRS", "relative:also", false, ""},
      {"XDG_DATA_DIRS", run + "::/", true, run + ":/"},
  };
  // The last row shows that the empty entry between two colons is dropped: "::/" after the
  // directory becomes ":/".
  for (const Value& v : values) {
    plat::String out;
    EXPECT_EQ(ConsoleDisplay::acceptEnvValue(v.name, v.value.c_str(), uid_t(u), &out), v.accepted)
        << v.name << "=" << v.value;
    if (v.accepted) {
      EXPECT_STREQ(out, v.as.c_str());
    }
  }
}

class ConsoleDisplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeVt = 0;
    chmod(dir.path().c_str(), 0755);
    sockets = makeDir(dir, "sockets", 0);
    dev = makeDir(dir, "dev", 0);
    // With no active terminal known, a non-root X server is checked against
    // tty0.
    makeFile(dev + "/tty0", isRoot() ? fixtureUser() : geteuid(), 0620);
  }

  // Declared first, so the loop that the timers need is there before anything else in the fixture
  // and goes last.
  io::FdSelectManager loop;
  plat::FileTestDir dir;
  std::string sockets, dev;
  os::TestLogCapture::Route route{"ConsoleDisplay:oscap:100"};
  os::TestLogCapture& log = os::TestLogCapture::instance();
};

TEST_F(ConsoleDisplayFixture, FindsTheXServerOfTheTerminal) {
  Recorder rec;
  ConsoleDisplay missing(1000, &rec, fixtureSources(dir / "none", dev));
  // Has to run before fixtureSources is called again below, which changes the directory this
  // object points to.
  EXPECT_FALSE(missing.findXServer());
  // A directory that cannot be opened ends the search before the status line is written.
  EXPECT_EQ(log.count("Cannot find"), 0);

  ConsoleDisplay cd(1000, &rec, fixtureSources(sockets, dev));
  EXPECT_EQ(cd.display(), nullptr);
  EXPECT_FALSE(cd.findXServer());
  EXPECT_FALSE(cd.findXServer());
  // Two searches with the same outcome give one line.
  EXPECT_EQ(log.count("ConsoleDisplay: Cannot find a running X server"), 1);
  EXPECT_STREQ(cd.display(), "");

  int owner = isRoot() ? int(fixtureUser()) : -1;
  uid_t ownerUid = isRoot() ? fixtureUser() : geteuid();
  std::string auth = dir / "auth";
  // Owned by root when the tests run as root, so the fake server's user cannot read it. Otherwise
  // it belongs to the test's user, who can.
  makeFile(auth, 0, 0600, "cookie");
  // One candidate and three decoys: X5 is excluded by its program name, X9 refuses connections
  // because nobody listens, and Y1 lacks the X prefix.
  FakeXServer wayland(sockets + "/X5", {"/usr/bin/Xwayland"}, owner);
  FakeXServer xorg(sockets + "/X3", {"/usr/lib/xorg/Xorg", "-auth", auth, "vt1"}, owner);
  int dead = boundSocket(sockets + "/X9", false);
  int other = boundSocket(sockets + "/Y1", true);
  // Without the wait, the search could meet a socket that does not listen yet.
  ASSERT_TRUE(wayland.ready());
  ASSERT_TRUE(xorg.ready());

  ASSERT_TRUE(cd.findXServer());
  EXPECT_STREQ(cd.display(), ":3");
  EXPECT_EQ(cd.xServerPid(), xorg.pid());
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_TRUE(cd.getXServerOwner(&uid, &gid));
  EXPECT_EQ(uid, ownerUid);
  EXPECT_EQ(gid, isRoot() ? gid_t(fixtureUser()) : getegid());
  EXPECT_EQ(log.count("Found running X server (pid=" + std::to_string(xorg.pid()) +
                      ", binary=/usr/lib/xorg/Xorg)"),
            1);
  if (isRoot()) {
    // The owner cannot read the file: it is not handed on.
    EXPECT_STREQ(cd.authorityPath(), "");
    EXPECT_THROW(cd.openAuthorityFile(), plat::Exception);
    chmod(auth.c_str(), 0644);
    // Works without a new server or path, because a failed check is not remembered.
    ASSERT_TRUE(cd.findXServer());
  }
  EXPECT_STREQ(cd.authorityPath(), auth.c_str());
  int fd = cd.openAuthorityFile();
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "cookie");
  close(fd);

  plat::StringMap env;
  cd.getSessionEnv(env, false);
  EXPECT_STREQ(env[plat::String("DISPLAY")], ":3");
  EXPECT_STREQ(env[plat::String("XAUTHORITY")], auth.c_str());
  close(dead);
  close(other);
}

TEST_F(ConsoleDisplayFixture, RelativeAuthorityIsDropped) {
  Recorder rec;
  ConsoleDisplay cd(1000, &rec, fixtureSources(sockets, dev));
  FakeXServer xorg(sockets + "/X2", {"Xorg", "-auth", "auth"}, isRoot() ? int(fixtureUser()) : -1);
  ASSERT_TRUE(xorg.ready());
  // An unusable authority path does not disqualify the server; only the path is dropped.
  ASSERT_TRUE(cd.findXServer());
  EXPECT_STREQ(cd.display(), ":2");
  EXPECT_STREQ(cd.authorityPath(), "");
}

TEST_F(ConsoleDisplayFixture, PollsAndReportsChanges) {
  // The test process itself listens: it is root, or owns the fixture's tty0.
  std::string path = sockets + "/X4";
  int fd = boundSocket(path, true);
  Recorder rec;
  // With a minute between polls, every further search in this test is one it asks for.
  ConsoleDisplay cd(60000, &rec, fixtureSources(sockets, dev));
  rec.display = &cd;
  cd.setMonitoring(true);
  EXPECT_TRUE(cd.isMonitoring());
  // The first poll runs from the loop at once and reports in any case.
  for (int i = 0; i < 100 && rec.calls == 0; i++) loop.processEvents(100);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_TRUE(rec.lastFound);
  // The test process called listen itself, so the peer credentials carry its own pid.
  EXPECT_EQ(cd.xServerPid(), long(getpid()));
  EXPECT_TRUE(cd.isMonitoring());
  EXPECT_EQ(cd.authorityPath(), plat::String(""));

  // The same X server again: nothing to report.
  EXPECT_FALSE(poll(cd));
  EXPECT_EQ(rec.calls, 1);

  close(fd);
  unlink(path.c_str());
  // With the socket gone, the pid falls from the test's own to -1, which counts as a change.
  poll(cd);
  EXPECT_EQ(rec.calls, 2);
  EXPECT_FALSE(rec.lastFound);
  EXPECT_EQ(log.count("Cannot find a running X server"), 1);

  // A terminal change searches at once while monitoring.
  static_cast<os::VtMonitor::Callback&>(cd).activeVtChanged(3);
  // The change only arms the timer. The loop is not run again, so the number of reports stays at
  // 2.
  EXPECT_EQ(log.count("Active VT changed to vt3"), 1);
  EXPECT_EQ(cd.isMonitoring(), true);

  // A report that stops monitoring is not undone by the poll.
  rec.stopOnReport = true;
  cd.setMonitoring(true);
  // Still finds nothing, so the pid does not change; the third report comes from the flag that
  // setMonitoring set. The poll arms the timer before reporting, and the recorder's stop then
  // disarms it.
  poll(cd);
  EXPECT_EQ(rec.calls, 3);
  EXPECT_FALSE(cd.isMonitoring());

  fakeVt = 3;
  ConsoleDisplay onVt3(60000, &rec, fixtureSources(sockets, dev));
  EXPECT_FALSE(onVt3.findXServer());
  // A known terminal is named in the status line, which makes it differ from the earlier one.
  EXPECT_EQ(log.count("Cannot find a running X server on vt3"), 1);
}

TEST_F(ConsoleDisplayFixture, SocketWithFullQueueIsSkipped) {
  // Anyone may make a socket in the X directory: one whose listener never
  // accepts must not stall the search.
  int fd = boundSocket(sockets + "/X1", false);
  // The smallest backlog, so that few clients fill the queue.
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<int> clients;
  bool full = false;
  for (int i = 0; i < 64 && !full; i++) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/X1", sockets.c_str());
    // EAGAIN is how a non-blocking connect reports a full queue; any other failure does not count
    // as full.
    full = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN;
    // The clients stay open so that their places in the queue remain taken during the search.
    clients.push_back(c);
  }
  Recorder rec;
  ConsoleDisplay cd(1000, &rec, fixtureSources(sockets, dev));
  // With room in the queue the search would connect and find this very process, so the check makes
  // sense only when it is full.
  if (full) {
    EXPECT_FALSE(cd.findXServer());
  }
  for (int c : clients) close(c);
  close(fd);
  // Comes last, because GTEST_SKIP returns and the sockets have to be closed before.
  if (!full) GTEST_SKIP() << "the listen queue never filled";
}

TEST(ConsoleDisplayTest, RealSocketDirectory) {
  struct stat st;
  if (stat("/tmp/.X11-unix", &st) != 0) GTEST_SKIP() << "no /tmp/.X11-unix";
  io::FdSelectManager loop;
  // Runs without a callback, which a direct search does not need. What is found depends on the
  // machine, so only the agreement of the results is checked.
  ConsoleDisplay cd(5000, nullptr);
  bool found = cd.findXServer();
  EXPECT_EQ(found, cd.xServerPid() >= 0);
  if (found) {
    EXPECT_EQ(cd.display()[0], ':');
  }
  plat::StringMap env;
  cd.getSessionEnv(env, true);
  // DISPLAY is set even when no server was found.
  EXPECT_EQ(env.count("DISPLAY"), 1u);
}

// Whether something accepts connections on the Unix socket at `path`.
bool listening(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A real virtual-framebuffer X server on a free display, run as root with an
// authority file; stopped by its pid, its files removed.
class RealXServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/Xvfb";
  static constexpr const char* kSocketDir = "/tmp/.X11-unix";

  explicit RealXServer(const std::string& auth) {
    struct stat st;
    hadSocketDir_ = stat(kSocketDir, &st) == 0;
    for (int n = 99; n < 130 && pid_ < 0; n++) {
      std::string socketPath = std::string(kSocketDir) + "/X" + std::to_string(n);
      std::string lockPath = "/tmp/.X" + std::to_string(n) + "-lock";
      // Either file means that the number is in use or was left behind, so both are respected and
      // the next number is tried.
      if (stat(socketPath.c_str(), &st) == 0 || stat(lockPath.c_str(), &st) == 0) continue;
      display_ = n;
      socket_ = socketPath;
      lock_ = lockPath;
      // On failure start leaves pid_ at -1, which lets the loop go on to the next number.
      if (start(auth)) return;
    }
    display_ = -1;
  }
  ~RealXServer() {
    stop();
    // rmdir refuses a directory that still holds sockets of other servers.
    if (!hadSocketDir_) rmdir(kSocketDir);  // only when empty
  }
  RealXServer(const RealXServer&) = delete;
  RealXServer& operator=(const RealXServer&) = delete;

  int display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  // Starts on display_ and waits (generously) for its socket; false, with
  // the child reaped, when it exits first or never listens.
  bool start(const std::string& auth) {
    std::string name = ":" + std::to_string(display_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(kBinary, kBinary, name.c_str(), "-auth", auth.c_str(), "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit keeps the child from running the exit handlers copied
      // from the test program.
      _exit(127);
    }
    if (pid_ < 0) return false;
    // At most 2000 rounds of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child is already reaped, so its pid must be forgotten before the destructor could
        // send it a signal.
        pid_ = -1;  // display taken meanwhile, or no server
        return false;
      }
      if (listening(socket_)) {
        // Another run's server may have taken the number first: the lock
        // names the one listening, and its files are not ours to remove.
        long holder = 0;
        std::ifstream(lock_) >> holder;
        if (holder == pid_) return true;
        // Does not use stop(), which would also remove the socket and the lock of the other
        // server.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      // Normally removed by the server itself on SIGTERM.
      unlink(socket_.c_str());
      // If the server has removed its files itself, both calls simply fail.
      unlink(lock_.c_str());
    }
  }

  bool hadSocketDir_ = false;
  int display_ = -1;
  std::string socket_, lock_;
  pid_t pid_ = -1;
};

// Listening X sockets in the real directory other than `own`.
int otherXServers(const std::string& own) {
  int count = 0;
  if (DIR* d = opendir(RealXServer::kSocketDir)) {
    while (dirent* e = readdir(d)) {
      // Leaves out the server under test, whose name is given in the form "X99".
      if (e->d_name[0] != 'X' || own == e->d_name) continue;
      if (listening(std::string(RealXServer::kSocketDir) + "/" + e->d_name)) count++;
    }
    closedir(d);
  }
  return count;
}

TEST(ConsoleDisplayTest, FindsARealXServer) {
  if (!isRoot()) GTEST_SKIP() << "needs root to run the X server as root";
  if (access(RealXServer::kBinary, X_OK) != 0)
    GTEST_SKIP() << RealXServer::kBinary << " is not installed";
  io::FdSelectManager loop;
  plat::FileTestDir dir;
  std::string auth = dir / "auth";
  makeFile(auth, 0, 0600);
  RealXServer x(auth);
  // display_ is -1 again if none of the numbers 99 to 129 worked.
  ASSERT_GT(x.display(), 0) << "Xvfb did not start on any display from :99";
  std::string name = ":" + std::to_string(x.display());
  // The finder keeps the last match; with other root X servers around the
  // choice is not ours to predict.
  if (otherXServers("X" + std::to_string(x.display())) > 0)
    GTEST_SKIP() << "other X servers listen in " << RealXServer::kSocketDir;

  // No active terminal known: a root X server needs none.
  fakeVt = 0;
  // The device directory does not exist, so the search succeeds only because a server run by root
  // needs no terminal node.
  ConsoleDisplay cd(1000, nullptr, fixtureSources(RealXServer::kSocketDir, "/nonexistent-dev"));
  ASSERT_TRUE(cd.findXServer());
  EXPECT_STREQ(cd.display(), name.c_str());
  EXPECT_EQ(cd.xServerPid(), long(x.pid()));
  EXPECT_STREQ(cd.authorityPath(), auth.c_str());
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_TRUE(cd.getXServerOwner(&uid, &gid));
  EXPECT_EQ(uid, 0u);
  plat::StringMap env;
  cd.getSessionEnv(env, false);
  EXPECT_STREQ(env[plat::String("DISPLAY")], name.c_str());
  EXPECT_STREQ(env[plat::String("XAUTHORITY")], auth.c_str());
}

}  // namespace
}  // namespace kqutil
