/*
 * Checks which files a store reads, how the layers override each other, what a failing read does
 * and what ends up in the user file. Each test builds its store on a temporary directory tree and
 * loads into the fixture's own group, so the global parameters stay out of it. Results are read
 * from the parameters A and B or from the text of the user file.
 */
#include "kqcore/base/kqutil/ConfigStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace kqutil {
namespace {

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before their children, because mkdir creates a single level.
    for (const char* d : {"/prog", "/prog/tvq", "/prog/tvq/config.d", "/prog/tvq/policy.d", "/etc",
                          "/etc/config.d", "/etc/policy.d", "/user"})
      mkdir((root.path() + d).c_str(), 0700);
  }

  ConfigStoreFile::Paths paths(bool withProgramDir) {
    ConfigStoreFile::Paths p;
    if (withProgramDir) p.programDir = plat::String((root.path() + "/prog").c_str());
    p.pathComp = plat::String("tvq");
    p.systemConfigDir = plat::String((root.path() + "/etc").c_str());
    p.userConfigDir = plat::String((root.path() + "/user").c_str());
    // The same path as USER/APP, so what the store saves is also what it loads last at priority
    // 10.
    p.userConfigFile = plat::String((root.path() + "/user/app").c_str());
    p.appName = plat::String("app");
    return p;
  }
  std::string rel(const plat::String& path) {
    return std::string(path.c_str()).substr(root.path().size());
  }

  plat::FileTestDir root;
  // Declared before the parameters that are constructed with its address, so it also outlives
  // them.
  plat::Configuration g{"Store"};
  plat::IntParameter a{"A", "d", 0, false, &g};
  plat::StringParameter b{"B", "d", "", false, &g};
};

TEST_F(ConfigStoreTest, FilesInReadingOrder) {
  ConfigStoreFile store(paths(true));
  EXPECT_EQ(ConfigStore::instance(), &store);
  std::vector<std::string> ten, forty;
  for (const plat::String& f : store.files().at(10)) ten.push_back(rel(f));
  for (const plat::String& f : store.files().at(40)) forty.push_back(rel(f));
  EXPECT_EQ(ten,
            (std::vector<std::string>{"/prog/tvq/config.d/common",
                                      "/prog/tvq/config.d/common.custom", "/prog/tvq/config.d/app",
                                      "/etc/config.d/common", "/etc/config.d/common.custom",
                                      "/etc/config.d/app", "/user/common", "/user/app"}));
  EXPECT_EQ(forty, (std::vector<std::string>{"/prog/tvq/policy.d/common", "/prog/tvq/policy.d/app",
                                             "/etc/policy.d/common", "/etc/policy.d/app"}));
  EXPECT_EQ(store.files().size(), 2u);

  ConfigStoreFile noProgram(paths(false));
  // The newer store takes over although the first still lives. Without the program directory,
  // priority 10 keeps 3 system and 2 user files, and priority 40 keeps 2.
  EXPECT_EQ(ConfigStore::instance(), &noProgram);
  EXPECT_EQ(noProgram.files().at(10).size(), 5u);
  EXPECT_EQ(noProgram.files().at(40).size(), 2u);
}

TEST_F(ConfigStoreTest, LaterFilesOverrideAndPolicyWins) {
  // A goes 1, 2, 3 through the three files at priority 10, while B is set there once and changes
  // only with the policy file.
  root.write("etc/config.d/common", "A=1\nB=common\n");
  root.write("etc/config.d/common.custom", "A=2\n");
  root.write("user/app", "A=3\n");
  root.write("etc/policy.d/app", "B=policy\n");
  ConfigStoreFile store(paths(true));
  store.load(5, &g);  // no files at 5
  EXPECT_EQ(a.getPriority(), 0);
  store.load(10, &g);
  EXPECT_EQ(a.getValue(), 3);
  EXPECT_STREQ(b.c_str(), "common");
  store.loadPolicy(&g);
  EXPECT_STREQ(b.c_str(), "policy");
  EXPECT_EQ(b.getPriority(), 40);
  // The policy value lies on top of the one loaded at 10 and does not erase it.
  EXPECT_TRUE(b.hasPriority(10));
}

TEST_F(ConfigStoreTest, UnreadableFileStopsTheLoading) {
  root.write("etc/config.d/common", "A=1\n");
  // Reading a directory fails with an error other than ENOENT or ENOTDIR, so load must throw
  // instead of skipping it.
  mkdir((root.path() + "/etc/config.d/app").c_str(), 0700);  // a directory, not a file
  root.write("user/app", "A=3\n");
  ConfigStoreFile store(paths(false));
  try {
    store.loadAll(true, &g);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    std::string want = "Error reading " + root.path() + "/etc/config.d/app: ";
    EXPECT_EQ(std::string(e.str()).rfind(want, 0), 0u) << e.str();
  }
  // The failing system file comes before user/app in reading order, so A=3 is not reached.
  EXPECT_EQ(a.getValue(), 1);  // what was read before stays
}

TEST_F(ConfigStoreTest, SavesIntoTheUserFile) {
  ConfigStoreFile store(paths(false));
  EXPECT_FALSE(store.exists());
  a.setParam("7", 10);
  store.saveParam(a);
  b.setParam("x", 10);
  store.saveParam(b);
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(plat::FileTestDir::read(root / "user/app"), "A=7\nB=x\n");
  store.removeParam(a);
  EXPECT_EQ(plat::FileTestDir::read(root / "user/app"), "B=x\n");

  plat::Configuration ref("Ref");
  plat::IntParameter refA("A", "d", 0, false, &ref);
  plat::StringParameter refB("B", "d", "x", false, &ref);
  // removeParam changed only the file, so A is still 7 in the group. It differs from the 0 in ref
  // and is written again; B equals its reference, and its line stays as it was.
  store.saveChanges(g, ref);
  EXPECT_EQ(plat::FileTestDir::read(root / "user/app"), "A=7\nB=x\n");
}

}  // namespace
}  // namespace kqutil
