#include "kqcore/base/plat/LogDestFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const char* text, time_t mtime) {
  std::ofstream(path) << text;
  fileSetTime(path.c_str(), timeFromUnix(mtime));
}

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
    ProcessIdentity::setShortHostName("testhost");
    d = new LogDestFile(strdup(name), "testprog", nullptr);
  }
  return *d;
}

class LogDestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logdestfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    rmDirNoThrow(dir.c_str(), true);
    Configuration::global().getParam("LogKeepDays")->unsetParam(10, true);
    Configuration::global().getParam("CompactLog")->unsetParam(10, true);
  }
  std::string dir;
};

TEST(LogDestFileFormTest, PrioritiesAndColours) {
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
  std::string header(40, 'h');
  header += " " + std::string(50, 'i');
  LogDestFile::setHeader(header.c_str());
  d.setPath(path.c_str());
  EXPECT_TRUE(d.isEnabled());
  static LogSrc src("LogFileTestSrc");
  LogSrc::logParam().setParam("LogFileTestSrc:filetestA:30", 10);
  src.error(
      "a\x01"
      "b~");
  LogSrc::logParam().unsetParam(10, true);
  d.setPath(nullptr);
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
  EXPECT_THAT(readFile(path),
              ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} Src: text\n"));
}

TEST_F(LogDestFileTest, RotationNamesAndCleanUp) {
  LogDestFile& d = testDest("filetestC");
  std::string path = dir + "/s.log";
  const time_t stamp = time(nullptr) - 3600;
  const time_t old = time(nullptr) - 40 * 86400;
  writeFile(path, "first\n", stamp);
  writeFile(dir + "/s.log.19990101000000", "old\n", old);
  writeFile(dir + "/other.log.19990101000000", "keep\n", old);

  d.setPath(path.c_str());
  d.write(30, "Src", "one");
  std::string rotated = dir + "/s.log." + localStamp(stamp);
  EXPECT_EQ(readFile(rotated), "first\n");
  EXPECT_FALSE(fileExists((dir + "/s.log.19990101000000").c_str()));  // older than 30 days
  EXPECT_TRUE(fileExists((dir + "/other.log.19990101000000").c_str()));

  // A second rotation of a file of the same second gets "(1)" before the last ".".
  d.setPath(nullptr);
  fileSetTime(path.c_str(), timeFromUnix(stamp));
  d.setPath(path.c_str());
  d.write(30, "Src", "two");
  std::string numbered = dir + "/s.log(1)." + localStamp(stamp);
  EXPECT_NE(readFile(numbered).find("Src: one"), std::string::npos);
  EXPECT_NE(readFile(path).find("Src: two"), std::string::npos);

  // Keep 0 days: every earlier "s.log." file goes; "s.log(1)..." does not match.
  Configuration::global().set("LogKeepDays", "0", 10);
  d.setPath(nullptr);
  d.setPath(path.c_str());
  d.write(30, "Src", "three");
  d.setPath(nullptr);
  EXPECT_FALSE(fileExists(rotated.c_str()));
  EXPECT_TRUE(fileExists(numbered.c_str()));
}

TEST_F(LogDestFileTest, UnwritablePathFallsBackToDefaultWhenConfigured) {
  LogDestFile& d = testDest("filetestD");
  writeFile(dir + "/afile", "x", time(nullptr));
  std::string bad = dir + "/afile/x.log";
  std::string def = dir + "/default.log";

  d.setFallback(false, def.c_str(), nullptr);
  d.setPath(bad.c_str());
  ::testing::internal::CaptureStderr();
  d.write(0, "Src", "lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error opening log file: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Reverting"), std::string::npos);
  EXPECT_FALSE(fileExists(def.c_str()));

  d.setFallback(true, def.c_str(), nullptr);
  ::testing::internal::CaptureStderr();
  d.write(0, "Src", "kept");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Reverting to default log file " + def + "\n"), std::string::npos) << err;
  d.setPath(nullptr);
  std::string text = readFile(def);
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
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  FILE* out = fdopen(slave, "w");
  const char* oldTerm = getenv("TERM");
  std::string saved = oldTerm ? oldTerm : "";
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
  while (got.find("plain\n\033[0m") == std::string::npos && poll(&p, 1, 5000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  fclose(out);
  close(master);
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
  EXPECT_FALSE(f->isEnabled());
  Configuration& g = Configuration::global();
  ASSERT_TRUE(g.set("LogDir", "$LOGDESTFILE_TEST_DIR/logs", 10));
  ASSERT_TRUE(g.set("LogFile", "srv.log", 10));
  EXPECT_TRUE(f->getPath().isNull());
  setFileLogEnabled(true);
  EXPECT_STREQ(f->getPath(), (dir + "/logs/srv.log").c_str());
  g.set("LogFile", "/abs/other.log", 10);
  EXPECT_STREQ(f->getPath(), "/abs/other.log");
  g.set("LogFile", "", 10);  // no file name: nothing to open
  EXPECT_FALSE(f->isEnabled());
  EXPECT_THROW(g.set("LogFile", "$LOGDESTFILE_TEST_UNDEFINED", 10), Exception);
  setFileLogEnabled(false);
  EXPECT_FALSE(f->isEnabled());
  g.getParam("LogDir")->unsetParam(10, false);
  g.getParam("LogFile")->unsetParam(10, false);
  unsetenv("LOGDESTFILE_TEST_DIR");
}

}  // namespace
}  // namespace plat
