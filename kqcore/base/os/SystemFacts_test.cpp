/*
 * Checks the fact readers mostly against made-up files, so the expected texts do not depend on the
 * host. FactsRoot builds a tree in a fresh directory and its root() is passed to a reader as
 * `root`; the line and release-file parsers get a memory stream or single files instead. Where the
 * real machine is asked, as for host name, uname or chassis, the tests check form or agreement
 * between calls.
 */
#include "kqcore/base/os/SystemFacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace os {
namespace {

using Files = std::map<std::string, std::string>;

// A fixture tree: files given by their absolute path below a fresh root.
class FactsRoot {
 public:
  // Keys must start with a slash. The search begins at index 1, so "/etc/os-release" creates only
  // "etc" under the root before the file is written. The mkdir results are ignored because two
  // files in one directory ask for the same parent twice.
  explicit FactsRoot(const Files& files) {
    for (auto& f : files) {
      std::string path = dir_.path();
      std::string rel = f.first;
      for (size_t at = rel.find('/', 1); at != std::string::npos; at = rel.find('/', at + 1))
        mkdir((path + rel.substr(0, at)).c_str(), 0755);
      dir_.write(rel.substr(1), f.second);
    }
  }
  const char* root() const { return dir_.path().c_str(); }

 private:
  plat::FileTestDir dir_;
};

// Keeps null apart from empty in comparisons. A non-null result points into s, so a temporary
// argument lasts only for the full expression.
const char* orNull(const plat::String& s) {
  return s.isNull() ? "(null)" : s.c_str();
}

TEST(EnvFileLineTest, QuotesAndEscapes) {
  // In A the backslash before x stays, as x is not escapable; in B single quotes keep it even
  // before a double quote. C loses its carriage return, and E's lone quote opens a value that
  // never closes. G has no newline and must still come back as a line.
  const char text[] =
      "PRETTY_HOSTNAME=\"Ann's Laptop\"\n"
      "A=\"x\\\"y\\x\"\n"
      "B='a\\\"b'\n"
      "C=plain value\r\n"
      "D=\"open\n"
      "E=\"\n"
      "NOEQ\n"
      "F=\n"
      "G=\"$\\$\\`\\\\\"";
  struct {
    const char* key;
    const char* value;
  } want[] = {{"PRETTY_HOSTNAME", "Ann's Laptop"},
              {"A", "x\"y\\x"},
              {"B", "a\\\"b"},
              {"C", "plain value"},
              {"D", "(null)"},
              {"E", "(null)"},
              {"NOEQ", "(null)"},
              {"F", ""},
              {"G", "$$`\\"}};
  // One stream serves all rows, so `want` must follow the order of the lines. strlen keeps the
  // terminating NUL out of the input.
  rdr::MemInStream in(text, int(strlen(text)));
  for (auto& w : want) {
    plat::String key;
    plat::String value = readEnvFileLine(in, &key);
    EXPECT_STREQ(key.c_str(), w.key);
    EXPECT_STREQ(orNull(value), w.value) << w.key;
  }
  plat::String key;
  EXPECT_THROW(readEnvFileLine(in, &key), rdr::EndOfStream);
}

TEST(SystemFactsTest, PrettyHostName) {
  std::string shortName = getShortHostName().c_str();
  EXPECT_EQ(shortName.find('.'), std::string::npos);
  FactsRoot quoted(Files{{"/etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Box\"\n"}});
  EXPECT_STREQ(getPrettyHostName(quoted.root()).c_str(), "Ann's Box");
  FactsRoot empty(Files{{"/etc/machine-info", "PRETTY_HOSTNAME=\n"}});
  EXPECT_EQ(getPrettyHostName(empty.root()).c_str(), shortName);
  FactsRoot none(Files{});
  EXPECT_EQ(getPrettyHostName(none.root()).c_str(), shortName);
  EXPECT_FALSE(getFullHostName().empty());
}

TEST(SystemFactsTest, DistroName) {
  // In a release file the name is the text before "release" and the version the first word after
  // it, so "(Santiago)" is dropped. debian_version holds a bare 12.5, so its name has to come from
  // the file name.
  struct {
    Files files;
    const char* name;
  } cases[] = {
      {{{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"}},
       "Debian GNU/Linux 12"},
      // NAME without VERSION_ID is not used.
      {{{"/etc/os-release", "NAME=Ubuntu\n"},
        {"/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"}},
       "Ubuntu 22.04"},
      {{{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 6.5 (Santiago)\n"}},
       "Red Hat Enterprise Linux Server 6.5"},
      {{{"/etc/debian_version", "12.5\n"}}, "Debian 12.5"},
      {{{"/etc/fedora-release", "Fedora release 38 (Thirty Eight)\n"}}, "Fedora 38"},
      {{{"/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
       "CentOS Linux 7.9.2009"},
      // The word must follow "_" or "-", and the name must be a known one.
      {{{"/etc/debianversion", "12.5\n"}, {"/etc/unknown-release", "X release 1\n"}}, "(null)"},
      {{}, "(null)"},
  };
  for (auto& c : cases) {
    FactsRoot root(c.files);
    EXPECT_STREQ(orNull(getDistroName(root.root())), c.name);
  }
}

TEST(SystemFactsTest, DebianLike) {
  // The second row matches through ID_LIKE and despite the capital D; the third has debian only in
  // NAME, which must not count. A null text means no file.
  struct {
    const char* osRelease;
    bool debian;
  } cases[] = {{"ID=debian\n", true},
               {"ID=ubuntu\nID_LIKE=\"Ubuntu Debian\"\n", true},
               {"ID=fedora\nNAME=debian-ish\n", false},
               {nullptr, false}};
  for (auto& c : cases) {
    Files files;
    if (c.osRelease) files["/etc/os-release"] = c.osRelease;
    FactsRoot root(files);
    EXPECT_EQ(isDebianLike(root.root()), c.debian) << (c.osRelease ? c.osRelease : "none");
  }
}

TEST(SystemFactsTest, ChassisAndProduct) {
  struct {
    int type;
    const char* cls;
  } table[] = {{3, "DESKTOP"},  {10, "LAPTOP"}, {13, "ALL_IN_ONE"}, {23, "RACK"},
               {24, "DESKTOP"}, {17, nullptr},  {2, nullptr},       {26, nullptr}};
  for (auto& t : table) EXPECT_STREQ(chassisClass(t.type), t.cls) << t.type;

  const std::string dmi = "/sys/devices/virtual/dmi/id/";
  FactsRoot laptop(Files{{dmi + "chassis_type", "9\n"}, {dmi + "product_name", "Some Box 7\n"}});
  EXPECT_STREQ(readChassisType(laptop.root()), "LAPTOP");
  EXPECT_STREQ(getProductName(laptop.root()).c_str(), "Some Box 7");
  // Trailing junk makes the type invalid instead of being read as 9, and an empty product file
  // gives null, not an empty string.
  FactsRoot odd(Files{{dmi + "chassis_type", "9x\n"}, {dmi + "product_name", ""}});
  EXPECT_EQ(readChassisType(odd.root()), nullptr);
  EXPECT_TRUE(getProductName(odd.root()).isNull());
  FactsRoot none(Files{});
  EXPECT_EQ(readChassisType(none.root()), nullptr);
  EXPECT_TRUE(getProductName(none.root()).isNull());
  // Read once: the same answer every time.
  EXPECT_EQ(getChassisType(), getChassisType());
}

TEST(SystemFactsTest, OsAndArchitecture) {
  EXPECT_STREQ(osNameForRelease("5.15.0-91-generic").c_str(), "Linux 5.15.0");
  EXPECT_STREQ(osNameForRelease("6.1.0").c_str(), "Linux 6.1.0");
  EXPECT_EQ(std::string(getOsName().c_str()).rfind("Linux ", 0), 0u);
  char arch[32];
  getArchName(arch, sizeof arch);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // The renaming is checked only where the kernel reports x86_64; other machines just need a
  // non-empty text.
  if (strcmp(u.machine, "x86_64") == 0) {
    EXPECT_STREQ(arch, "amd64");
  }
  EXPECT_GT(strlen(arch), 0u);
}

TEST(SystemFactsTest, ReleaseFileWithoutAnyName) {
  plat::FileTestDir dir;
  plat::String out;
  // "release" alone has no name or version around it, and a line without that word needs `distro`
  // to supply the name, as in the third call.
  EXPECT_FALSE(parseReleaseFile(dir.write("a", "release\n").c_str(), nullptr, &out));
  EXPECT_FALSE(parseReleaseFile(dir.write("b", "Just Words\n").c_str(), nullptr, &out));
  EXPECT_TRUE(parseReleaseFile(dir.write("c", "jessie/sid\n").c_str(), "debian", &out));
  EXPECT_STREQ(out.c_str(), "Debian jessie/sid");
  EXPECT_FALSE(parseReleaseFile((dir / "missing").c_str(), "debian", &out));
}

TEST(SystemFactsTest, EnvironmentHelpers) {
  setEnv("KQ_SF_HIDE", "secret");
  {
    EnvVarHider hide("KQ_SF_HIDE");
    EXPECT_STREQ(getenv("KQ_SF_HIDE"), "");
  }
  EXPECT_STREQ(getenv("KQ_SF_HIDE"), "secret");
  {
    EnvVarHider hide("KQ_SF_HIDE");
    // Replaced meanwhile: the new value stays.
    setEnv("KQ_SF_HIDE", "other");
  }
  EXPECT_STREQ(getenv("KQ_SF_HIDE"), "other");
  unsetEnv("KQ_SF_HIDE");
  EXPECT_EQ(getenv("KQ_SF_HIDE"), nullptr);
  { EnvVarHider missing("KQ_SF_HIDE"); }

  // clearEnv would strip the variables from the rest of this process, so it runs in a fork. The
  // exit code is 0 when PATH is gone, 1 when it survived and 99 if the function threw.
  TestChild child([](TestChild&) {
    clearEnv();
    return getenv("PATH") == nullptr ? 0 : 1;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

}  // namespace
}  // namespace os
