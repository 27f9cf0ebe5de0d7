// The configuration layers, the command line and the reload, with a store
// over private directories and a fake core.
#include "libs/smisc/FeatureConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/score/ServerManager.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureCmdLineConfigFile.h"
#include "libs/smisc/FileCanonicalize.h"
#include "libs/smisc/SModuleConfigFile.h"

namespace smisc {
namespace {

// Global parameters made for these tests: the integers default to 0, E to "default". They outlive
// each test, so whoever sets one puts it back.
plat::IntParameter paramA("CfgTestA", "test", 0);
plat::IntParameter paramB("CfgTestB", "test", 0);
plat::IntParameter paramC("CfgTestC", "test", 0);
plat::IntParameter paramD("CfgTestD", "test", 0);
plat::StringParameter paramE("CfgTestE", "test", "default");
plat::IntParameter paramF("CfgTestF", "test", 0);
plat::IntParameter paramG("CfgTestG", "test", 0);
plat::IntParameter paramH("CfgTestH", "test", 0);
// Parameters stay in the global group for the life of the process.
plat::StringParameter paramSecret("CfgTestSecret", "test", "", false, nullptr, "secret");
plat::BinaryParameter paramBin("CfgTestBin", "test", 0, nullptr);
plat::BinaryParameter paramBin2("CfgTestBin2", "test", 0, nullptr);
plat::IntParameter* const kInts[] = {&paramA, &paramB, &paramC, &paramD, &paramF, &paramG, &paramH};
// An old name for CfgTestA, used by the canonicalisation test.
plat::ParameterAlias oldName("CfgTestOldName", &paramA);

struct Recorder : plat::ParameterChangedCallback {
  void parameterChanged(plat::ConfigParameter*, int priority) override {
    priorities.push_back(priority);
  }
  std::vector<int> priorities;
};

// Runs a start-up over private directories: a test writes the files, calls start() with its
// arguments, then looks at the parameters. Each start loads the files before the command line and
// adds the core last, which is what gives module() something to find.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    for (const char* d : {"sys/config.d", "sys/policy.d", "user"})
      plat::mkDirs((dir / d).c_str(), false, false);
    paths.pathComp = plat::String("tvq");
    paths.systemConfigDir = plat::String((dir / "sys").c_str());
    paths.userConfigDir = plat::String((dir / "user").c_str());
    paths.userConfigFile = plat::String((dir / "user/app").c_str());
    paths.appName = plat::String("app");
  }
  void TearDown() override {
    // The core is taken off before the manager goes, then the parameters are reset; the binary
    // ones are left to their own test.
    if (manager) manager->addCore(&core, false);
    manager.reset();
    for (plat::IntParameter* p : kInts) p->resetToDefault(false);
    paramE.resetToDefault(false);
  }

  void writeConfig(const std::string& text) { dir.write("sys/config.d/common", text); }
  void writePolicy(const std::string& text) { dir.write("sys/policy.d/common", text); }

  void start(std::vector<std::string> args, bool policy = true) {
    manager = std::make_unique<score::ServerManager>(0, 0);
    store = std::make_unique<kqutil::ConfigStoreFile>(paths);
    feature = new FeatureConfigFile(manager.get(), store.get());
    new FeatureCmdLineConfigFile(manager.get());
    groupPolicy = new score::SFeature("GroupPolicy", manager.get());
    // Enabling everything comes first, since it would undo a disabled "GroupPolicy".
    manager->setAllEnabled(true);
    groupPolicy->setEnabled(policy);
    manager->runInitPasses();
    argv.clear();
    // The list starts with the first argument, without a program name, and ends in null; that null
    // is how a "-tvqconfigfile" without FILE is noticed.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    manager->processCommandLine(argv.data(), [](int, plat::Configuration*) {});
    manager->addCore(&core, true);
  }

  SModuleConfigFile* module() {
    return dynamic_cast<SModuleConfigFile*>(feature->findModule(&core));
  }

  plat::FileTestDir dir;
  kqutil::ConfigStoreFile::Paths paths;
  std::unique_ptr<kqutil::ConfigStoreFile> store;
  score::TestCore core;
  std::unique_ptr<score::ServerManager> manager;
  FeatureConfigFile* feature = nullptr;
  score::SFeature* groupPolicy = nullptr;
  std::vector<char*> argv;
};

TEST_F(ConfigFileTest, PolicyBeatsConfigurationWhileGroupPolicyIsEnabled) {
  writeConfig("CfgTestA=1\nCfgTestB=1\n");
  writePolicy("CfgTestA=2\n");
  start({});
  // 2 from the policy at 40 beats 1 at 10; B has no policy line and keeps 1.
  EXPECT_EQ(paramA.getValue(), 2);
  EXPECT_EQ(paramB.getValue(), 1);
  ASSERT_NE(module(), nullptr);

  // No reload is called: switching the feature must act by itself.
  groupPolicy->setEnabled(false);
  EXPECT_EQ(paramA.getValue(), 1) << "the policy layer is withdrawn at once";
  groupPolicy->setEnabled(true);
  EXPECT_EQ(paramA.getValue(), 2) << "and loaded again";
  EXPECT_EQ(core.quits, 0);
}

TEST_F(ConfigFileTest, WithoutGroupPolicyThePolicyLayerIsNotRead) {
  writeConfig("CfgTestA=1\n");
  writePolicy("CfgTestA=2\n");
  start({}, false);
  EXPECT_EQ(paramA.getValue(), 1);
  // The reload must respect the disabled feature too, not just the start.
  module()->reload();
  EXPECT_EQ(paramA.getValue(), 1);
}

TEST_F(ConfigFileTest, CommandLineBeatsTheFilesAtStart) {
  writeConfig("CfgTestA=1\nCfgTestB=1\n");
  std::string extra = dir.write("extra", "CfgTestB=5\nCfgTestC=5\n");
  // The extra file and the plain argument are applied after config.d at the same priority, so the
  // later value wins: B goes from 1 to 5 and A from 1 to 9.
  start({"-tvqconfigfile", extra, "CfgTestA=9"});
  EXPECT_EQ(paramA.getValue(), 9);
  EXPECT_EQ(paramB.getValue(), 5);
  EXPECT_EQ(paramC.getValue(), 5);
}

TEST_F(ConfigFileTest, ReloadAppliesEditedFilesAndKeepsCommandLineValues) {
  // G and H: given with the value the file has at start.
  writeConfig("CfgTestA=1\nCfgTestB=1\nCfgTestE=from file\nCfgTestG=2\nCfgTestH=2\n");
  std::string extra = dir.write("extra", "CfgTestC=5\nCfgTestH=2\n");
  // Covers the ways a value is given: through a file, with one dash, with none, and with two
  // dashes in another letter case. G and H repeat the file's 2, so comparing values alone would
  // miss them.
  start({"-tvqconfigfile", extra, "-CfgTestD=7", "CfgTestB=9", "--cfgtestg=2"});
  Recorder eWatch, fWatch;
  paramE.addCallback(&eWatch);
  paramF.addCallback(&fWatch);

  // Gives new values to A and to the parameters set on the command line, and drops the line for E.
  writeConfig("CfgTestA=3\nCfgTestB=4\nCfgTestC=6\nCfgTestD=8\nCfgTestG=3\nCfgTestH=3\n");
  // A reload does not take values from this file again: C must be neither 99 from here nor 6 from
  // config.d.
  dir.write("extra", "CfgTestC=99\n");
  module()->reload();
  // The recorders are local while the parameters live on, so they are unregistered before the test
  // ends.
  paramE.removeCallback(&eWatch);
  paramF.removeCallback(&fWatch);

  EXPECT_EQ(paramA.getValue(), 3) << "the edited file applies";
  EXPECT_EQ(paramB.getValue(), 9) << "the command line still wins";
  EXPECT_EQ(paramC.getValue(), 5) << "the -tvqconfigfile value is kept";
  EXPECT_EQ(paramD.getValue(), 7);
  EXPECT_EQ(paramG.getValue(), 2) << "a command-line value equal to the file's is still kept";
  EXPECT_EQ(paramH.getValue(), 2) << "and so is such a -tvqconfigfile value";
  EXPECT_STREQ(paramE.getValue().c_str(), "default") << "a removed line means the default";
  // Exactly one notification, at the default's priority 0.
  EXPECT_EQ(eWatch.priorities, std::vector<int>{0});
  EXPECT_TRUE(fWatch.priorities.empty()) << "a parameter that never left its default";
  EXPECT_EQ(core.quits, 0);
}

// A password is a binary value: given on the command line or in a
// -tvqconfigfile file it is still there after a reload.
TEST_F(ConfigFileTest, ReloadKeepsBinaryCommandLineValues) {
  std::string extra = dir.write("extra", "CfgTestBin=0a0b0c\n");
  start({"-tvqconfigfile", extra, "CfgTestBin2=ff01"});
  // The first round checks the values from the start, the second those after a reload.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    plat::MBuf<unsigned char> bin, bin2;
    paramBin.getBinary(bin);
    paramBin2.getBinary(bin2);
    EXPECT_STREQ(plat::binToHex(bin.length(), bin.data()).c_str(), "0a0b0c");
    EXPECT_STREQ(plat::binToHex(bin2.length(), bin2.data()).c_str(), "ff01");
    module()->reload();
  }
  paramBin.resetToDefault(false);
  paramBin2.resetToDefault(false);
  EXPECT_EQ(core.quits, 0);
}

TEST_F(ConfigFileTest, ReloadThatCannotReadAFileStopsTheServer) {
  writeConfig("CfgTestA=1\n");
  start({});
  // A directory in place of the file: present, but unreadable.
  std::remove((dir / "sys/config.d/common").c_str());
  plat::mkDirs((dir / "sys/config.d/common").c_str(), false, false);
  module()->reload();
  // The failure shows as a single request to quit.
  EXPECT_EQ(core.quits, 1);
}

TEST_F(ConfigFileTest, BadConfigFileArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* type;
  };
  // The first case ends before a file name; the second writes the option in capitals, to show that
  // case is ignored, and names a file that does not exist.
  const Case cases[] = {
      {{"-tvqconfigfile"}, "BadCmdLineArg"},
      {{"-TVQCONFIGFILE", (dir / "missing").c_str()}, "System-2"},
  };
  for (const Case& c : cases) {
    try {
      start(c.args);
      ADD_FAILURE() << c.type;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.type(), c.type) << e.str();
    }
    // start() threw before adding the core, so the manager can go without taking it off first.
    manager.reset();
  }
}

TEST(ConfigParamQueryTest, AnswersTheCurrentValueIgnoringCase) {
  paramA.setParam(42, plat::kPriorityPreference);
  rdr::MemOutStream found;
  SModuleConfig::writeParamResult("cfgtesta", found);
  // A found flag of 1, the length 2 in four bytes with the highest first, then the text "42".
  const unsigned char expected[] = {1, 0, 0, 0, 2, '4', '2'};
  ASSERT_EQ(found.length(), int(sizeof expected));
  EXPECT_EQ(std::memcmp(found.data(), expected, sizeof expected), 0);
  paramA.resetToDefault(false);

  rdr::MemOutStream missing;
  SModuleConfig::writeParamResult("NoSuchCfgTestParam", missing);
  // A name nobody declares is answered by the single byte 0.
  ASSERT_EQ(missing.length(), 1);
  EXPECT_EQ(missing.data()[0], 0);

  // A secret is masked as "getConfig" masks it.
  paramSecret.setParam("hunter2-cfgtest", plat::kPriorityPreference);
  rdr::MemOutStream secret;
  SModuleConfig::writeParamResult("CfgTestSecret", secret);
  paramSecret.resetToDefault(false);
  // Length 3 and three asterisks, which do not give away the secret's real length.
  const unsigned char masked[] = {1, 0, 0, 0, 3, '*', '*', '*'};
  ASSERT_EQ(secret.length(), int(sizeof masked));
  EXPECT_EQ(std::memcmp(secret.data(), masked, sizeof masked), 0);
}

TEST(DumpXmlTest, ParsesBackAndMasksSecrets) {
  paramSecret.setParam("hunter2-cfgtest", plat::kPriorityPreference);
  paramA.setParam(17, plat::kPriorityPreference);
  plat::String xml = FeatureConfig::dumpXml();
  // Reset before the document is read back, so the 17 below can come only from the text.
  paramA.resetToDefault(false);
  paramSecret.resetToDefault(false);
  EXPECT_EQ(std::string(xml.c_str()).find("hunter2-cfgtest"), std::string::npos);
  // A separate group, so that reading back leaves the global one alone.
  plat::Configuration back("config");
  kqutil::XmlConfig::read(back, xml.c_str(), nullptr);
  ASSERT_NE(back.get("CfgTestA"), nullptr);
  EXPECT_STREQ(back.get("CfgTestA")->getValueStr().c_str(), "17");
}

TEST(FileCanonicalizeTest, AliasNamesAreRewritten) {
  struct Case {
    const char* before;
    const char* after;
  };
  // An old name is replaced where it stands, whatever its letter case. When the current name is
  // there as well, its value 7 stays and the old line goes.
  const Case cases[] = {
      {"CfgTestOldName=5\nOther=1\n", "CfgTestA=5\nOther=1\n"},
      {"cfgtestoldname=5\nCfgTestA=7\n", "CfgTestA=7\n"},
      // Without alias names the file is left exactly as it was.
      {"  Other=1  \nCfgTestA=3\n", "  Other=1  \nCfgTestA=3\n"},
  };
  for (const Case& c : cases) {
    plat::FileTestDir dir;
    std::string path = dir.write("prefs", c.before);
    canonicalizePreferenceFile(path.c_str());
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), c.after) << c.before;
  }
  canonicalizePreferenceFile("/nonexistent/prefs");  // silent
}

}  // namespace
}  // namespace smisc
