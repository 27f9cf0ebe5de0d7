/*
 * Tests the key=value format and the file operations built on it. The line tests run readLine and
 * writeLine on memory streams through two small helpers, parse and written. The group tests feed
 * text or files into a fixture group of three parameters and look at values, priorities and log
 * output. The file tests work in a temporary directory and compare the complete file text after
 * each step, so the order, spelling and escaping of the lines are checked along with the values.
 */
#include "kqcore/base/kqutil/FileConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace kqutil {
namespace {

// hasValue tells "Flag" from "Flag=", since both show an empty value here.
struct Line {
  std::string key;
  bool hasValue;
  std::string value;
};

// Collects lines until EndOfStream; other exceptions escape, which the overlong line test relies
// on.
std::vector<Line> parse(const std::string& text) {
  rdr::MemInStream in(text.data(), int(text.size()));
  std::vector<Line> out;
  plat::DString key;
  for (;;) {
    plat::String v;
    try {
      v = FileConfig::readLine(in, key);
    } catch (const rdr::EndOfStream&) {
      break;
    }
    out.push_back({key.c_str(), !v.isNull(), v.c_str()});
  }
  return out;
}

std::string written(const char* key, const char* value) {
  rdr::MemOutStream out;
  FileConfig::writeLine(out, key, value);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(FileConfigLines, ReadingTrimsDecodesAndSplits) {
  struct Case {
    const char* text;
    Line want;
  } cases[] = {
      {"Name=value\n", {"Name", true, "value"}},
      {"  Name=value \t\r\n", {"Name", true, "value"}},
      {"Name = value\n", {"Name ", true, " value"}},  // only the line's ends are trimmed
      {"a=b=c\n", {"a", true, "b=c"}},
      {"Flag\n", {"Flag", false, ""}},
      {"\n", {"", false, ""}},
      {"Empty=\n", {"Empty", true, ""}},
      {"#comment=1\n", {"#comment", true, "1"}},
      {"Mul\rti=li\rne\n", {"Multi", true, "line"}},  // CRs dropped anywhere
      {"E=a\\nb\\rc\\\\d\\x\\\n", {"E", true, "a\nb\rc\\d\\x\\"}},
      {"E=  \\n  \n", {"E", true, "  \n"}},  // blanks before an escape stay
      {"Last=no newline", {"Last", true, "no newline"}},
  };
  for (const Case& c : cases) {
    std::vector<Line> got = parse(c.text);
    // One line exactly: the final line feed must not produce a further empty line. It has to be an
    // ASSERT because got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].key, c.want.key) << c.text;
    EXPECT_EQ(got[0].hasValue, c.want.hasValue) << c.text;
    EXPECT_EQ(got[0].value, c.want.value) << c.text;
  }
}

TEST(FileConfigLines, WritingEscapesOnlyTheValue) {
  EXPECT_EQ(written("Key", "a\nb\rc\\d"), "Key=a\\nb\\rc\\\\d\n");
  EXPECT_EQ(written("Key", nullptr), "Key\n");
  EXPECT_EQ(written("Key", ""), "Key=\n");
  EXPECT_EQ(written("K\\ey", "x"), "K\\ey=x\n");

  // Round trip of the escapes; outer blanks and a key holding "=" do not
  // survive.
  std::vector<Line> back =
      parse(written("Key", "\n x\\y\r ") + written(" Pad ", " v ") + written("a=b", "c"));
  // In the first line the closing blank is trimmed, but the line feed and carriage return survive
  // because they were written as escapes. " Pad = v " loses its outer blanks and keeps those
  // around the "=", and "a=b=c" splits at the first "=".
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].value, "\n x\\y\r");
  EXPECT_EQ(back[1].key, "Pad ");
  EXPECT_EQ(back[1].value, " v");
  EXPECT_EQ(back[2].key, "a");
  EXPECT_EQ(back[2].value, "b=c");
}

TEST(FileConfigLines, OverlongLineThrows) {
  // "K=" and 262142 characters make exactly 262144 bytes, line feed not counted; one more
  // character below crosses the limit.
  std::string text = "K=" + std::string(262142, 'x') + "\nNext=1\n";  // 262144 bytes: fits
  EXPECT_EQ(parse(text).size(), 2u);
  std::string tooLong = "K=" + std::string(262143, 'x') + "\n";
  EXPECT_THROW(parse(tooLong), rdr::StringTooLongException);
}

class FileConfigGroup : public ::testing::Test {
 protected:
  // Must stay the first member: the parameters take its address when they are constructed, and
  // members are destroyed in reverse order, so the group outlives them.
  plat::Configuration g{"Files"};
  plat::BoolParameter flag{"Flag", "d", false, false, &g};
  // The closing 0 and 100 are the accepted range, which makes 500 an invalid value in the log
  // test.
  plat::IntParameter port{"Port", "d", 1, false, &g, 0, 100};
  plat::StringParameter name{"Name", "d", "", false, &g};
};

TEST_F(FileConfigGroup, StreamLinesApplyAtThePriority) {
  // A bare "flag" turns the boolean on. "#Port=9" is an unknown name rather than a comment, and
  // the refused "Port=bad" does not keep "Port=7" from applying.
  std::string text = "flag\n\nUnknown=3\n#Port=9\nPort=bad\nName=x y\nPort=7\n";
  rdr::MemInStream in(text.data(), int(text.size()));
  FileConfig::readStreamToGroup(in, g, 40);
  EXPECT_TRUE(flag.getValue());
  EXPECT_EQ(flag.getPriority(), 40);
  EXPECT_EQ(port.getValue(), 7);
  EXPECT_STREQ(name.c_str(), "x y");

  // A parameter's exception ends the reading; what was set stays.
  std::string bad = "Port=8\nName=\xff\nFlag=0\n";
  rdr::MemInStream in2(bad.data(), int(bad.size()));
  EXPECT_THROW(FileConfig::readStreamToGroup(in2, g, 10), plat::Exception);
  EXPECT_TRUE(port.hasPriority(10));
  EXPECT_TRUE(flag.getValue());
}

// A refused line is logged with its file, number and reason, never its
// value; the other lines apply. Empty lines are no settings to refuse.
TEST_F(FileConfigGroup, RefusedLinesAreLoggedWithTheirFileLineAndReason) {
  plat::FileTestDir dir;
  std::string path = (dir / "server.conf").c_str();
  dir.write("server.conf", "Port=5\n\nUnknown=3\nPort=hunter2\n  \nName=x\nPort=500\n");
  // The route has to be in place before the file is read, or the messages would not be captured.
  os::TestLogCapture::Route route{"FileConfig:oscap:100"};
  os::TestLogCapture& log = os::TestLogCapture::instance();
  FileConfig::readFileToGroup(g, path.c_str(), 10);
  EXPECT_EQ(port.getValue(), 5);
  EXPECT_STREQ(name.c_str(), "x");
  EXPECT_EQ(log.count(" line "), 3);
  EXPECT_EQ(
      log.count(path + ", line 3: The parameter 'Unknown' does not exist; the line is ignored"), 1);
  EXPECT_EQ(log.count(path + ", line 4: Invalid value for parameter 'Port'; the line is ignored"),
            1);
  EXPECT_EQ(log.count(path + ", line 7: Invalid value for parameter 'Port'"), 1);
  EXPECT_EQ(log.count("hunter2"), 0);
}

TEST_F(FileConfigGroup, AliasesExpandWhileReadingIntoAMap) {
  plat::ParameterAlias alias("Port", "Name");
  g.addAlias("OldPort", &alias);
  std::string text = "oldport=5\nFlag=1\nflag=0\n";
  rdr::MemInStream in(text.data(), int(text.size()));
  plat::ParamValueMap map;
  FileConfig::readStream(in, map, &g.getAliases());
  // Three entries: Port and Name from the alias, and one Flag for both spellings. OldPort itself
  // is not among them.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_STREQ(map.find("Port")->second.c_str(), "5");
  EXPECT_STREQ(map.find("Name")->second.c_str(), "5");
  EXPECT_STREQ(map.find("FLAG")->second.c_str(), "0");  // later entry wins
}

TEST_F(FileConfigGroup, MissingFileReachesTheCaller) {
  plat::FileTestDir dir;
  try {
    FileConfig::readFileToGroup(g, (dir / "none").c_str(), 10);
    // Without this the test would pass silently if nothing were thrown.
    ADD_FAILURE();
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
  }
}

TEST(FileConfigFiles, SetAndRemoveRewriteTheFileSorted) {
  plat::FileTestDir dir;
  std::string path = dir / "cfg";
  FileConfig::setValue(path.c_str(), "Zeta", "1", 0);  // a missing file is created
  EXPECT_EQ(plat::FileTestDir::read(path), "Zeta=1\n");

  // The keys differ in case on purpose: the expected order, Alpha, beta, Flag, Gamma, zeta, holds
  // only when sorting ignores case.
  dir.write("cfg", "zeta=1\nbeta=2\nFlag\nAlpha=a\\nb\n");
  FileConfig::setValue(path.c_str(), "Gamma", "3", 0);
  EXPECT_EQ(plat::FileTestDir::read(path), "Alpha=a\\nb\nbeta=2\nFlag\nGamma=3\nzeta=1\n");
  // A null value writes the key without "=", and the file's own spelling "beta" stays.
  FileConfig::setValue(path.c_str(), "BETA", nullptr, 0);  // same key, other case
  EXPECT_EQ(plat::FileTestDir::read(path), "Alpha=a\\nb\nbeta\nFlag\nGamma=3\nzeta=1\n");

  FileConfig::removeValue(path.c_str(), "ZETA", 0);
  FileConfig::removeValue(path.c_str(), "absent", 0);
  EXPECT_EQ(plat::FileTestDir::read(path), "Alpha=a\\nb\nbeta\nFlag\nGamma=3\n");
  // The rewriting must leave no temporary file beside the target.
  EXPECT_FALSE(plat::fileExists((path + ".tmp").c_str()));

  std::string missing = dir / "missing";
  FileConfig::removeValue(missing.c_str(), "X", 0);
  EXPECT_FALSE(plat::fileExists(missing.c_str()));
  // A missing directory reads as empty but cannot be written.
  EXPECT_THROW(FileConfig::setValue((dir / "nodir/cfg").c_str(), "X", "1", 0),
               plat::SystemException);
}

TEST(FileConfigFiles, PrivateFlagAndKeptPermissions) {
  plat::FileTestDir dir;
  std::string path = dir / "cfg";
  FileConfig::setValue(path.c_str(), "A", "1", plat::FilePtr::kPrivate);
  EXPECT_EQ(plat::FileTestDir::mode(path), 0600u);
  // 0640 differs from the private 0600, so the last check shows that the bits come from the
  // existing file and not from the first call's flag.
  chmod(path.c_str(), 0640);
  FileConfig::setValue(path.c_str(), "B", "2", 0);
  EXPECT_EQ(plat::FileTestDir::mode(path), 0640u);
}

TEST(FileConfigFiles, SaveChangesWritesOnlyDifferences) {
  plat::FileTestDir dir;
  std::string path = dir / "prefs";
  plat::Configuration base("Base");
  plat::IntParameter bPort("Port", "d", 5900, false, &base);
  plat::StringParameter bName("Name", "d", "x", false, &base);

  plat::Configuration changed("Changed");
  plat::Configuration child("Child");
  // Name sits in the child while the reference holds it at the top, so saving it shows that
  // children are visited and matched by name alone.
  changed.setChild(&child, true);
  plat::IntParameter cPort("Port", "d", 5900, false, &changed);
  plat::StringParameter cName("Name", "d", "x", false, &child);
  plat::IntParameter extra("OnlyHere", "d", 1, false, &changed);

  FileConfig::saveChanges(changed, path.c_str(), base, 0);
  EXPECT_FALSE(plat::fileExists(path.c_str()));  // nothing differs: untouched

  // "Other" belongs to neither group and must survive. "port" is matched ignoring case, so the
  // line keeps its lower-case key and takes the value 5901.
  dir.write("prefs", "Other=1\nport=1\n");
  cPort.setParam("5901", 10);
  cName.setParam("a\nb", 10);
  extra.setParam("2", 10);  // no counterpart in the reference: not saved
  FileConfig::saveChanges(changed, path.c_str(), base, 0);
  EXPECT_EQ(plat::FileTestDir::read(path), "Name=a\\nb\nOther=1\nport=5901\n");
}

}  // namespace
}  // namespace kqutil
