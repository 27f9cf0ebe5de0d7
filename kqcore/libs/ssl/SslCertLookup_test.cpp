/*
 * Checks the in-memory certificate lookup directly and the file-backed one against scratch
 * directories and a swapped built-in resource. The fixture saves the process-wide config directory
 * and the "cacerts.pem" resource, hides the resource, and puts both back afterwards, so a test
 * decides which source a load can reach. The source is read by the first find, not by create, so
 * directory and resource have to be set before that find.
 */
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/base/os/TestProgramCopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::Pki;

TEST(SslCertLookupTest, OneCertificatePerSubjectLastAddedWins) {
  ssl::SslCertLookupCustom lookup;
  ssl::SslCertificatePtr expired = Pki::instance().cert("expired");
  ssl::SslCertificatePtr future = Pki::instance().cert("future");
  lookup.addCertificate(expired);
  lookup.addCertificate(Pki::instance().cert("root"));
  lookup.addCertificate(future);
  // Three adds leave two entries: expired and future carry the same subject, so the later one
  // replaced the earlier.
  EXPECT_EQ(lookup.size(), 2u);
  EXPECT_EQ(lookup.find(expired->derSubjectName()).get(), future.get());
  // A strict prefix of a stored subject is not that subject.
  ssl::DerBytes subject = future->derSubjectName();
  EXPECT_FALSE(lookup.find(subject.first(subject.size() - 1)));
  EXPECT_FALSE(lookup.find(Pki::instance().cert("inter")->derSubjectName()));
}

class SystemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The getter may return null, from which a std::string cannot be built.
    old_ = os::AppInfo::getSystemConfigDir() ? os::AppInfo::getSystemConfigDir() : "";
    builtin_ = plat::findBuiltinResource("cacerts.pem");
    // Size 0 with null data hides the resource, so a lookup that finds no file has nothing to fall
    // back on unless the test registers a bundle.
    plat::registerBuiltinResource("cacerts.pem", 0, nullptr);
  }
  void TearDown() override {
    plat::registerBuiltinResource("cacerts.pem", builtin_.size, builtin_.data);
    // The negation uses the result of system, since a cast to void alone does not quiet GCC's
    // unused-result warning.
    for (const std::string& d : dirs_) (void)!system(("rm -rf '" + d + "'").c_str());
    os::AppInfo::setSystemConfigDir(old_.c_str());
  }
  // A new directory on a trusted path with a cacerts.pem holding the root:
  // below the test PKI directory, or for root (whose check wants every
  // directory up to "/" root's alone, which a build tree under /tmp is not)
  // below a root-owned base.
  std::string makeDir(mode_t mode) {
    std::string tmpl =
        geteuid() == 0 ? std::string(os::TestProgramCopy::rootTrustedBase()) + "/kq-lookup.XXXXXX"
                       : Pki::instance().path("lookup.XXXXXX");
    std::string dir = mkdtemp(tmpl.data());
    dirs_.push_back(dir);
    // mkdtemp creates the directory with mode 0700, so another mode has to be set afterwards;
    // chmod is not subject to the umask.
    chmod(dir.c_str(), mode);
    std::ofstream(dir + "/cacerts.pem") << Pki::instance().read("root.pem");
    return dir;
  }
  std::string old_;
  std::vector<std::string> dirs_;
  plat::BuiltinResource builtin_;
};

TEST_F(SystemFileTest, LoadsTheFileFromATrustedDataDirectory) {
  iotest::ScopedLog log("SslCertLookupSystemFile:iotest:100");
  std::string dir = makeDir(0700);
  os::AppInfo::setSystemConfigDir(dir.c_str());
  auto lookup = ssl::SslCertLookupSystemFile::create();
  ssl::SslCertificatePtr root = Pki::instance().cert("root");
  EXPECT_TRUE(lookup->find(root->derSubjectName()));
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "SslCertLookupSystemFile",
                ("Using trusted certs from '" + dir + "/cacerts.pem'").c_str()),
            1);
  // Not reread before the interval is over.
  std::ofstream(dir + "/cacerts.pem") << "";
  // The file is empty by now, so a hit can only come from the certificates kept since the first
  // find.
  EXPECT_TRUE(lookup->find(root->derSubjectName()));
}

TEST_F(SystemFileTest, RefusesAFileOthersMayReplace) {
  // The file holds the same root as in the test before; only the directory mode differs, so the
  // exception comes from the check of the path.
  std::string dir = makeDir(0777);
  os::AppInfo::setSystemConfigDir(dir.c_str());
  auto lookup = ssl::SslCertLookupSystemFile::create();
  ssl::SslCertificatePtr root = Pki::instance().cert("root");
  EXPECT_THROW(lookup->find(root->derSubjectName()), plat::Exception);
  // Nothing until the next reload time.
  EXPECT_FALSE(lookup->find(root->derSubjectName()));
}

TEST_F(SystemFileTest, FallsBackToTheBuiltInResource) {
  iotest::ScopedLog log("SslCertLookupSystemFile:iotest:100");
  os::AppInfo::setSystemConfigDir(makeDir(0700).append("/none").c_str());
  {
    auto lookup = ssl::SslCertLookupSystemFile::create();
    try {
      // The subject does not matter here, as the load comes before the search and throws.
      lookup->find(ssl::DerBytes());
      ADD_FAILURE() << "no exception";
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), "No trusted certs file or resource 'cacerts.pem' found");
    }
  }
  // Static, so that the registered bytes outlive the test body and are still there until TearDown
  // registers the saved resource again.
  static std::string bundle = Pki::instance().read("inter.pem") + Pki::instance().read("root.pem");
  plat::registerBuiltinResource("cacerts.pem", uint32_t(bundle.size()), bundle.data());
  auto lookup = ssl::SslCertLookupSystemFile::create();
  EXPECT_TRUE(lookup->find(Pki::instance().cert("inter")->derSubjectName()));
  EXPECT_EQ(
      iotest::CaptureDest::instance().count(
          "SslCertLookupSystemFile", "Using trusted certs from 'Built-in resource cacerts.pem'"),
      1);
}

TEST_F(SystemFileTest, TheProgramCarriesABundleOfPublicRoots) {
  if (!builtin_.data) GTEST_SKIP() << "built without a CA bundle";
  plat::registerBuiltinResource("cacerts.pem", builtin_.size, builtin_.data);
  os::AppInfo::setSystemConfigDir(makeDir(0700).append("/none").c_str());
  auto lookup = ssl::SslCertLookupSystemFile::create();
  // Called only to set off the load; the result is ignored and the count is what matters.
  lookup->find(ssl::DerBytes());
  EXPECT_GT(lookup->size(), 50u);
}

}  // namespace
