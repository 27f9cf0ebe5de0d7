/*
 * Tests the text destinations at three levels: the pure format functions, writes from this process
 * into a temporary directory or a pseudo-terminal, and whole program runs in child processes. A
 * file test usually sets a path, writes, sets the path to null to close the file, and reads it
 * back. Text that depends on the clock is matched by pattern or worked out from the file's
 * modification time. The process tests run this binary again, hand it the time zone and directory
 * through the environment, and compare the logs that the runs leave behind.
 */
#include "kqcore/base/plat/LogDestFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogDestMem.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

// A missing file gives an empty text, so the comparison that follows fails instead of the read.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const char* text, time_t mtime) {
  // The temporary stream closes at the end of this statement. The time must be set after that, or
  // the write would replace it with the current time.
  std::ofstream(path) << text;
  fileSetTime(path.c_str(), timeFromUnix(mtime));
}

// Builds the stamp with strftime, apart from rotatedName, so the two check each other.
std::string localStamp(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Destinations stay registered for the whole process, so tests keep theirs.
LogDestFile& testDest(const char* name) {
  static std::map<std::string, LogDestFile*> dests;
  LogDestFile*& d = dests[name];
  if (!d) {
    // Must precede the constructor, which copies the host name.
    ProcessIdentity::setShortHostName("testhost");
    // The destination keeps the name pointer and stays registered, so the name gets a copy that is
    // not freed.
    d = new LogDestFile(strdup(name), "testprog", nullptr);
  }
  return *d;
}

class LogDestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logdestfile_test.XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    rmDirNoThrow(dir.c_str(), true);
    // Parameters belong to the whole process; a value left set would change the tests that follow.
    Configuration::global().getParam("LogKeepDays")->unsetParam(10, true);
    Configuration::global().getParam("CompactLog")->unsetParam(10, true);
  }
  std::string dir;
};

TEST(LogDestFileFormTest, PrioritiesAndColours) {
  // The values sit on both sides of each limit: 5 and 6, 10 and 11, 30 and 31.
  const int levels[] = {0, 5, 6, 10, 11, 30, 31, 110};
  const int prios[] = {11, 12, 13, 13, 14, 14, 15, 15};
  const char* colours[] = {"31;1", "31;1", "31", "31", "36", "36", "0", "0"};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(LogDestFile::priorityOf(levels[i]), prios[i]) << levels[i];
    EXPECT_STREQ(LogDestFile::colourOf(levels[i]), colours[i]) << levels[i];
  }
}

TEST_F(LogDestFileTest, FullLineAfterWrappedHeaderWithEscapedText) {
  LogDestFile& d = testDest("filetestA");
  std::string path = dir + "/new/sub/s.log";
  // 40 + 1 + 50 = 91 characters exceed the wrap width of 79, so the header must break at its only
  // space.
  std::string header(40, 'h');
  header += " " + std::string(50, 'i');
  LogDestFile::setHeader(header.c_str());
  d.setPath(path.c_str());
  EXPECT_TRUE(d.isEnabled());
  static LogSrc src("LogFileTestSrc");
  // Routes this one source to this one destination, up to level 30.
  LogSrc::logParam().setParam("LogFileTestSrc:filetestA:30", 10);
  // The control character must come out as "~^A" and the "~" doubled. The literal is split because
  // "b" would otherwise be read as another hex digit of \x01.
  src.error(
      "a\x01"
      "b~");
  LogSrc::logParam().unsetParam(10, true);
  // Closes the file before it is read.
  d.setPath(nullptr);
  // The header is shared by the process; left set, it would go before the first line of the other
  // tests' files.
  LogDestFile::setHeader(nullptr);

  struct stat st;
  ASSERT_EQ(stat((dir + "/new/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = readFile(path);
  std::string line(std::string(40, 'h') + "\n" + std::string(50, 'i') +
                   "\n<11> [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                   "testhost testprog\\[" +
                   std::to_string(getpid()) + "\\]: LogFileTestSrc: a~\\^Ab~~\n");
  EXPECT_THAT(text, ::testing::MatchesRegex(line));
}

TEST_F(LogDestFileTest, CompactLines) {
  LogDestFile& d = testDest("filetestB");
  std::string path = dir + "/c.log";
  d.setPath(path.c_str());
  Configuration::global().set("CompactLog", "1", 10);
  d.write(30, "Src", "text");
  d.setPath(nullptr);
  // The pattern must match the whole file, so it also shows that there is no priority, host or
  // process id.
  EXPECT_THAT(readFile(path),
              ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} Src: text\n"));
}

TEST_F(LogDestFileTest, RotationNamesAndCleanUp) {
  LogDestFile& d = testDest("filetestC");
  std::string path = dir + "/s.log";
  // An hour back, so that a rotated name made from the current time instead of the modification
  // time would not match.
  const time_t stamp = time(nullptr) - 3600;
  // 40 days, beyond the default of 30 to keep.
  const time_t old = time(nullptr) - 40 * 86400;
  writeFile(path, "first\n", stamp);
  writeFile(dir + "/s.log.19990101000000", "old\n", old);
  writeFile(dir + "/s.log(7).19990101000000", "old\n", old);
  // The name says 2099 but the file is a day old: age comes from the modification time, not from
  // the stamp in the name.
  writeFile(dir + "/s.log.20990101000000", "recent\n", time(nullptr) - 86400);
  // Unrelated files, however old.
  writeFile(dir + "/other.log.19990101000000", "keep\n", old);
  // Near misses: "s.logx" has no "." after the base, "(1).notes" has no time stamp, and "(100)"
  // has one digit too many.
  writeFile(dir + "/s.logx.19990101000000", "keep\n", old);
  writeFile(dir + "/s.log(1).notes", "keep\n", old);
  writeFile(dir + "/s.log(100).19990101000000", "keep\n", old);

  d.setPath(path.c_str());
  // The first write opens the file and so does the clean-up and the rotation; setPath alone
  // touches nothing on disk.
  d.write(30, "Src", "one");
  std::string rotated = dir + "/s.log." + localStamp(stamp);
  EXPECT_EQ(readFile(rotated), "first\n");
  EXPECT_FALSE(fileExists((dir + "/s.log.19990101000000").c_str()));  // older than 30 days
  EXPECT_FALSE(fileExists((dir + "/s.log(7).19990101000000").c_str()));
  EXPECT_TRUE(fileExists((dir + "/s.log.20990101000000").c_str()));
  for (const char* kept : {"other.log.19990101000000", "s.logx.19990101000000", "s.log(1).notes",
                           "s.log(100).19990101000000"})
    EXPECT_TRUE(fileExists((dir + "/" + kept).c_str())) << kept;

  // A second rotation of a file of the same second gets "(1)" before the last ".".
  d.setPath(nullptr);
  // Gives the log the time of the one already moved aside, so both want the same rotated name.
  fileSetTime(path.c_str(), timeFromUnix(stamp));
  d.setPath(path.c_str());
  d.write(30, "Src", "two");
  std::string numbered = dir + "/s.log(1)." + localStamp(stamp);
  EXPECT_NE(readFile(numbered).find("Src: one"), std::string::npos);
  EXPECT_NE(readFile(path).find("Src: two"), std::string::npos);

  // Keep 0 days: every earlier rotated file goes, the numbered ones too (they
  // would otherwise pile up), while unrelated files stay.
  Configuration::global().set("LogKeepDays", "0", 10);
  // Setting the same path again would count as no change, so it goes through null to make the next
  // write reopen the file.
  d.setPath(nullptr);
  d.setPath(path.c_str());
  d.write(30, "Src", "three");
  d.setPath(nullptr);
  EXPECT_FALSE(fileExists(rotated.c_str()));
  EXPECT_FALSE(fileExists(numbered.c_str()));
  // With 0 days the cut-off is the present moment, so even the file from yesterday goes.
  EXPECT_FALSE(fileExists((dir + "/s.log.20990101000000").c_str()));
  EXPECT_TRUE(fileExists((dir + "/s.log(1).notes").c_str()));
  EXPECT_TRUE(fileExists((dir + "/other.log.19990101000000").c_str()));
}

// A log that cannot be moved aside keeps its lines: the new ones are appended.
TEST_F(LogDestFileTest, FileThatCannotBeMovedAsideIsAppendedTo) {
  LogDestFile& d = testDest("filetestE");
  // No free rotated name: all 100 are taken (and recent, so clean-up keeps them).
  std::string path = dir + "/s.log";
  const time_t stamp = time(nullptr) - 3600;
  writeFile(path, "old line\n", stamp);
  std::string stampText = localStamp(stamp);
  writeFile(dir + "/s.log." + stampText, "r\n", time(nullptr));
  // The plain name and these 99 make up the 100 taken names.
  for (int i = 1; i <= 99; i++)
    writeFile(dir + "/s.log(" + std::to_string(i) + ")." + stampText, "r\n", time(nullptr));
  d.setPath(path.c_str());
  d.write(30, "Src", "new line");
  d.setPath(nullptr);
  std::string text = readFile(path);
  // Searching backwards from position 0 can match only there, which makes this a "starts with"
  // test.
  EXPECT_EQ(text.rfind("old line\n", 0), 0u) << text;
  EXPECT_NE(text.find("Src: new line\n"), std::string::npos) << text;

  // The rename itself fails: the directory is read-only to the writer, the
  // file is not. Root ignores permissions, so the writer drops to "nobody".
  std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string lockedLog = locked + "/s.log";
  writeFile(lockedLog, "old line\n", stamp);
  ASSERT_EQ(chmod(lockedLog.c_str(), 0666), 0);
  // Without write permission on the directory no name in it can be changed, while the file itself,
  // at 0666, can still be written.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // mkdtemp makes the directory 0700; another user needs to search it to reach the log.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // The user id is dropped in a child, because the test process could not get it back.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, there is no right left to change it. Exit
    // status 3 tells a failure here from one in the probe.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // If a plain rename works here, the rest would prove nothing, so the child gives up with
    // status 4.
    if (rename(lockedLog.c_str(), (locked + "/probe").c_str()) == 0) _exit(4);
    d.setPath(lockedLog.c_str());
    d.write(30, "Src", "new line");
    // Skips the exit handlers and buffers copied from the parent. The log line is already out, as
    // write flushes it.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Gives the owner write permission again, which TearDown needs to delete the contents.
  chmod(locked.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  text = readFile(lockedLog);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u) << text;
  EXPECT_NE(text.find("Src: new line\n"), std::string::npos) << text;
}

TEST_F(LogDestFileTest, UnwritablePathFallsBackToDefaultWhenConfigured) {
  LogDestFile& d = testDest("filetestD");
  // A regular file in the place of a directory makes the path unopenable for root too, whom
  // permissions would not stop.
  writeFile(dir + "/afile", "x", time(nullptr));
  std::string bad = dir + "/afile/x.log";
  std::string def = dir + "/default.log";

  // Not configured: the failure is reported, but the default path is not tried and the message is
  // lost.
  d.setFallback(false, def.c_str(), nullptr);
  d.setPath(bad.c_str());
  ::testing::internal::CaptureStderr();
  d.write(0, "Src", "lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error opening log file: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Reverting"), std::string::npos);
  EXPECT_FALSE(fileExists(def.c_str()));

  // The path needs no new setPath: no stream is open, so the next write tries the same path again
  // and now falls back.
  d.setFallback(true, def.c_str(), nullptr);
  ::testing::internal::CaptureStderr();
  d.write(0, "Src", "kept");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Reverting to default log file " + def + "\n"), std::string::npos) << err;
  d.setPath(nullptr);
  std::string text = readFile(def);
  // Exactly two lines: the reason for the fallback, then the message that met it. The earlier
  // message "lost" must not appear.
  const char* want =
      ("<11> [^ ]+ testhost testprog\\[[0-9]+\\]: LogDestFile: Error opening log file: [^\n]+\n"
       "<11> [^ ]+ testhost testprog\\[[0-9]+\\]: Src: kept\n");
  EXPECT_THAT(text, ::testing::MatchesRegex(want));
}

TEST_F(LogDestFileTest, ColourOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios t;
  tcgetattr(slave, &t);
  // Raw mode stops the terminal from turning each "\n" into "\r\n", which the pattern would not
  // match.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  FILE* out = fdopen(slave, "w");
  const char* oldTerm = getenv("TERM");
  std::string saved = oldTerm ? oldTerm : "";
  // The constructor decides about colour once, so TERM needs this value only around it.
  setenv("TERM", "xterm-256color", 1);
  auto* d = new LogDestFile("filetestTty", "prog", out);  // stays registered
  if (oldTerm)
    setenv("TERM", saved.c_str(), 1);
  else
    unsetenv("TERM");
  d->write(0, "Src", "red");
  d->write(100, "Src", "plain");

  std::string got;
  char buf[512];
  struct pollfd p = {master, POLLIN, 0};
  // Reads until the reset after the last line has arrived, as one read may return only part of the
  // output. Five seconds without data end the wait, and the match below then fails.
  while (got.find("plain\n\033[0m") == std::string::npos && poll(&p, 1, 5000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  fclose(out);
  close(master);
  // Each line is wrapped in its colour and a reset. The colour of level 100 is itself "0", hence
  // the two resets in a row between the lines.
  const char* want =
      ("\033\\[31;1m<11> [^\n]+ Src: red\n\033\\[0m\033\\[0m<15> [^\n]+ Src: plain\n\033\\[0m");
  EXPECT_THAT(got, ::testing::MatchesRegex(want));
}

TEST_F(LogDestFileTest, FileDestinationFollowsLogDirAndLogFile) {
  setenv("LOGDESTFILE_TEST_DIR", dir.c_str(), 1);
  initFileLogDest("testprog", false);
  initFileLogDest("other", true);  // later calls change nothing
  LogDestFile* f = getFileLogDest();
  ASSERT_NE(f, nullptr);
  // Still disabled: the second call's true was ignored along with its program name.
  EXPECT_FALSE(f->isEnabled());
  Configuration& g = Configuration::global();
  ASSERT_TRUE(g.set("LogDir", "$LOGDESTFILE_TEST_DIR/logs", 10));
  ASSERT_TRUE(g.set("LogFile", "srv.log", 10));
  // While disabled, the manager does not pass the changed parameters on.
  EXPECT_TRUE(f->getPath().isNull());
  setFileLogEnabled(true);
  // Enabling picks up the values set before it, with the variable expanded.
  EXPECT_STREQ(f->getPath(), (dir + "/logs/srv.log").c_str());
  g.set("LogFile", "/abs/other.log", 10);
  EXPECT_STREQ(f->getPath(), "/abs/other.log");
  // An empty directory, given or expanded, is no directory: never the root.
  g.set("LogFile", "srv.log", 10);
  g.set("LogDir", "", 10);
  EXPECT_STREQ(f->getPath(), "srv.log");
  setenv("LOGDESTFILE_TEST_EMPTY", "", 1);
  g.set("LogDir", "$LOGDESTFILE_TEST_EMPTY", 10);
  EXPECT_STREQ(f->getPath(), "srv.log");
  ASSERT_TRUE(g.set("LogDir", "$LOGDESTFILE_TEST_DIR/logs", 10));
  unsetenv("LOGDESTFILE_TEST_EMPTY");
  g.set("LogFile", "", 10);  // no file name: nothing to open
  EXPECT_FALSE(f->isEnabled());
  // The manager expands the value inside the change, so the unknown variable's exception comes out
  // of set itself.
  EXPECT_THROW(g.set("LogFile", "$LOGDESTFILE_TEST_UNDEFINED", 10), Exception);
  // Disabled before the parameters are unset, so that unsetting them no longer moves the path.
  setFileLogEnabled(false);
  EXPECT_FALSE(f->isEnabled());
  g.getParam("LogDir")->unsetParam(10, false);
  g.getParam("LogFile")->unsetParam(10, false);
  unsetenv("LOGDESTFILE_TEST_DIR");
}

// ---- A whole program logging to its file ----
//
// Each run is a fresh process ("threadsafe" death tests run this binary
// again), as a server is: it logs before logging is ready, sets `Log`, `LogDir`
// and `LogFile`, enables the file, marks logging ready, logs and exits.

LogSrc helperSrc("LogHelper");

// Returns 0, or a number from 2 to 5 that tells which setting was refused; the parent expects 0.
int logHelperMain(const std::string& base, bool compact) {
  // Drops what was stored before this point, so that the number of replayed lines is exact.
  LogDestMem::instance().clear();
  // 600 messages against the 500 that the store keeps: the last 100 are discarded and leave one
  // marker line.
  for (int i = 0; i < 600; i++) helperSrc.info("early %d", i);
  Configuration& g = Configuration::global();
  if (compact && !g.set("CompactLog", "1", 10)) return 2;
  if (!g.set("LogDir", (base + "/logs").c_str(), 10)) return 3;
  if (!g.set("LogFile", "helper.log", 10)) return 4;
  initFileLogDest("loghelper", false);
  // Names the destination "file", which joins the registry in the call before.
  if (!g.set("Log", "*:file:100", 10)) return 5;
  setFileLogEnabled(true);
  // Replays the stored messages, so the route and the file have to be in place by now.
  LogSrc::setLoggingInitialised();
  helperSrc.error("line\nfeed");
  helperSrc.status("pid %lld", static_cast<long long>(getpid()));
  helperSrc.verbose("above the route level");
  return 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // After the loop, start is just past the last line feed, which is the end of the text unless a
  // partial line follows.
  EXPECT_EQ(start, text.size()) << "last line without a line feed";
  return out;
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "<%d> %s %s %s[%lld]: %s: %s", parsed without regular expressions.
struct FullLine {
  int priority = -1;
  std::string stamp, host, program, pid, rest;

  // Fills the fields from left to right and stops at the first part that does not fit, so they are
  // complete only when it returns true.
  bool parse(const std::string& line) {
    size_t gt = line.find("> ");
    if (line.empty() || line[0] != '<' || gt == std::string::npos) return false;
    // For "<14> ", gt is 3, the two characters from index 1 give "14", and the time stamp starts
    // at index 5.
    std::string prio = line.substr(1, gt - 1);
    if (!allDigits(prio)) return false;
    priority = std::stoi(prio);
    size_t p = gt + 2;
    size_t sp1 = line.find(' ', p);
    if (sp1 == std::string::npos) return false;
    stamp = line.substr(p, sp1 - p);
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    host = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t open = line.find('[', sp2 + 1);
    // The first "]: " after the host ends the process id; brackets later in the message do not
    // matter.
    size_t close = line.find("]: ", sp2 + 1);
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    program = line.substr(sp2 + 1, open - sp2 - 1);
    pid = line.substr(open + 1, close - open - 1);
    rest = line.substr(close + 3);
    // "YYYY-MM-DDThh:mm:ss.mmmZ"
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // Equal sizes keep the index in range for both strings below, where "d" in the shape stands
    // for a digit and other characters for themselves.
    if (stamp.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); i++)
      if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i])
        return false;
    return allDigits(pid);
  }
};

// Seconds since local midnight.
int localSecondOfDay(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Gives a test one directory shared with its runs. The parent makes it and exports its name; a run
// finds the variable already set, uses that directory and leaves its removal to the parent.
class LogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zone well away from UTC shows which lines use local time. The runs
    // inherit it (and the directory) through the environment.
    if (const char* tz = getenv("TZ")) savedTz = tz, hadTz = true;
    // The sign in TZ is reversed: "-5:30" means local time is 5 hours 30 minutes ahead of UTC.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    const char* given = getenv("PLAT_LOG_HELPER_DIR");
    inRun = given != nullptr;
    if (inRun) {
      base = given;
      return;
    }
    char tmpl[] = "/tmp/logprocess_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    setenv("PLAT_LOG_HELPER_DIR", base.c_str(), 1);
  }
  void TearDown() override {
    if (hadTz)
      setenv("TZ", savedTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    if (inRun) return;
    unsetenv("PLAT_LOG_HELPER_DIR");
    rmDirNoThrow(base.c_str(), true);
  }

  // One run of the program; returns the local times around it.
  void run(bool compact, time_t& before, time_t& after) {
    before = time(nullptr);
    // std::exit also runs the static destructors, as the normal end of a program does.
    EXPECT_EXIT(std::exit(logHelperMain(base, compact)), ::testing::ExitedWithCode(0), "");
    after = time(nullptr);
  }

  // Checks a full-format log of one run and returns its text.
  std::string checkFullLog(time_t before, time_t after) {
    std::string text = readFile(logPath());
    std::vector<std::string> lines = splitLines(text);
    // Start marker, 500 early messages, the store's marker, end marker, and
    // the two lines logged when ready (the verbose one is above the route).
    EXPECT_EQ(lines.size(), 505u);
    // The loop below expects a certain text at each index, so with another count every later line
    // would fail as well.
    if (lines.size() != 505u) return text;
    char host[256] = "";
    // The last byte stays zero, so a name that fills the buffer is still terminated.
    gethostname(host, sizeof host - 1);
    std::string shortHost(host, strcspn(host, "."));
    std::string pid;
    for (size_t i = 0; i < lines.size(); i++) {
      SCOPED_TRACE(lines[i]);
      FullLine l;
      if (!l.parse(lines[i])) {
        ADD_FAILURE() << "not a full log line";
        break;
      }
      EXPECT_EQ(l.host, shortHost);
      EXPECT_EQ(l.program, "loghelper");
      // The first line sets the process id that the others must repeat.
      if (pid.empty()) pid = l.pid;
      EXPECT_EQ(l.pid, pid);
      Time t = 0;
      EXPECT_TRUE(parseIso8601NoThrow(t, l.stamp.c_str()));
      EXPECT_GE(t, timeFromUnix(before));
      // after is a whole second, cut down, while the stamps carry milliseconds; the bound is
      // therefore the start of the next second.
      EXPECT_LT(t, timeFromUnix(after + 1));
      std::string want;
      int prio = 14;
      if (i == 0) {
        want = "LogDestMem: Start replaying stored messages", prio = 15;
      } else if (i <= 500) {
        want = "LogHelper: early " + std::to_string(i - 1);
      } else if (i == 501) {
        want = "LogDestMem: Too many messages, discarding further ones", prio = 11;
      } else if (i == 502) {
        want = "LogDestMem: Finished replaying stored messages", prio = 15;
      } else if (i == 503) {
        want = "LogHelper: line~^Jfeed", prio = 11;
      } else {
        want = "LogHelper: pid " + pid, prio = 13;
      }
      EXPECT_EQ(l.rest, want);
      EXPECT_EQ(l.priority, prio);
    }
    // Shows that the lines came from a separate process and not from this one.
    EXPECT_NE(pid, std::to_string(getpid()));
    return text;
  }

  std::string logPath() const { return base + "/logs/helper.log"; }
  std::string stampOf(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return localStamp(st.st_mtime);
  }

  std::string base;
  bool inRun = false;
  std::string savedTz;
  bool hadTz = false;
};

TEST_F(LogProcessTest, RunsWriteReplayRotateAndCompactLines) {
  // The runs execute this body up to their own run, so the checks between the
  // runs are the parent's alone.
  time_t before, after;
  std::string first, firstStamp, second, secondStamp;
  run(false, before, after);
  if (!inRun) {
    struct stat st;
    ASSERT_EQ(stat((base + "/logs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    first = checkFullLog(before, after);
    // Taken now, because the next run moves this file away and puts a new one under its name.
    firstStamp = stampOf(logPath());
  }

  // The second run moves the first log aside under its local modification time.
  run(false, before, after);
  if (!inRun) {
    second = checkFullLog(before, after);
    EXPECT_EQ(readFile(base + "/logs/helper.log." + firstStamp), first);
    EXPECT_NE(second, first);  // another process id
    secondStamp = stampOf(logPath());
  }

  // CompactLog: "%02d:%02d:%02d.%03d %s: %s" in local time, without priority,
  // host or process id.
  run(true, before, after);
  // Two runs that end within the same second want the same rotated name, so the later log gets
  // "(1)".
  std::string rotated = secondStamp == firstStamp ? base + "/logs/helper.log(1)." + secondStamp
                                                  : base + "/logs/helper.log." + secondStamp;
  EXPECT_EQ(readFile(rotated), second);
  std::vector<std::string> lines = splitLines(readFile(logPath()));
  ASSERT_EQ(lines.size(), 505u);
  // "hh:mm:ss.mmm" is 12 characters long, so the rest starts with the space before the source.
  EXPECT_EQ(lines[1].substr(12), " LogHelper: early 0");
  EXPECT_EQ(lines[503].substr(12), " LogHelper: line~^Jfeed");
  int from = localSecondOfDay(before), to = localSecondOfDay(after);
  const std::string shape = "dd:dd:dd.ddd ";
  for (const std::string& line : lines) {
    bool shaped = line.size() > shape.size();
    for (size_t i = 0; shaped && i < shape.size(); i++)
      shaped =
          shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    ASSERT_TRUE(shaped) << line;
    // A run from 23:59:50 to 00:00:05 gives from = 86390 and to = 5; a line at 86395 or at 3 then
    // passes, and one at noon does not.
    int sod = std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 +
              std::stoi(line.substr(6, 2));
    // Local time within the run (UTC would be 5.5 hours off), also across
    // local midnight.
    ASSERT_TRUE(from <= to ? (sod >= from && sod <= to) : (sod >= from || sod <= to))
        << line << " not within " << from << ".." << to;
  }
}

}  // namespace
}  // namespace plat
