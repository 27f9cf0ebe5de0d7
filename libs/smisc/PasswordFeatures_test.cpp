// The password and RSA security features together: what the server offers
// for the classic password settings, the 256-bit switch, the extra built-in
// accounts and the import of old stored passwords.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/crypto/PasswordHash.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "kqcore/libs/svr/UserPasswdVerifierTvqAuth.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureImportOldConfig.h"
#include "libs/smisc/FeatureMaxEncryption.h"
#include "libs/smisc/FeatureRsaKey.h"
#include "libs/smisc/FeatureSecurityRA2.h"
#include "libs/smisc/FeatureSecurityTvqAuth.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/smisc/ScopedArg_test.h"

namespace smisc {
namespace {

using Types = std::vector<int>;

// Never asked for the key: offering a type does not need it.
class NoKeys : public crypto::RsaPrivateKeyGetter {
 public:
  // A request for the private key fails the running test, which proves that listing the types
  // works from the settings alone.
  void requestPrivateKey(crypto::RsaPrivateKeyReady*) override { ADD_FAILURE(); }
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady*) override {}
};

// Member order matters here: the manager is built before the features that take its address, and
// the verifiers before the two security features that use them. The constructor body runs after
// all of these initialisers, so setAllEnabled finds the four features already made.
struct PasswordFeatures {
  PasswordFeatures() { mgr.setAllEnabled(true); }
  // The result is compared as a whole vector, so the tests check the order of the offered types as
  // well as which ones are there.
  Types offered() {
    Types out;
    mgr.getSecTypeMgr()->getSecTypes(out, nullptr, io::IoFlag());
    return out;
  }

  NoKeys keys;
  score::SFeatureManager mgr;
  FeatureUserPasswdVerifier* verifiers = new FeatureUserPasswdVerifier(&mgr);
  FeatureSecurityTvqAuth* tvqAuth = new FeatureSecurityTvqAuth(&mgr, verifiers);
  FeatureSecurityRA2* ra2 = new FeatureSecurityRA2(&mgr, &keys, verifiers);
  FeatureMaxEncryption* maxEnc = new FeatureMaxEncryption(&mgr);
};

TEST(PasswordFeaturesTest, OfferedTypesFollowPasswordAndMaxEncryption) {
  PasswordFeatures f;
  ScopedArg auth("Authentication=TvqAuth");
  ScopedArg enc("Encryption=PreferOn");
  const std::string stored = "Password=" + std::string(svr::convertStoredPassword("pw", true));
  // Rows one and two differ only in the 256-bit switch, which takes out 133, 129 and 130. Rows one
  // and three differ only in the stored password, without which 2 is no longer offered. In the
  // last row the switch wins over the explicit list: RA2:256 is named but dropped, which leaves
  // {2}.
  const struct {
    const char* name;
    bool password;
    bool maxEncryption;
    const char* types;  // null: automatic
    Types offered;
  } cases[] = {
      {"all", true, true, nullptr, {13, 133, 5, 129, 6, 130, 2}},
      {"no 256-bit", true, false, nullptr, {13, 5, 6, 2}},
      {"no password", false, true, nullptr, {13, 133, 5, 129, 6, 130}},
      {"explicit 256-bit list", true, false, "SecurityTypes=RA2:256,TvqAuth", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that a row can go without the setting; both objects are destroyed at the
    // end of the iteration, before the next row makes its own.
    std::unique_ptr<ScopedArg> password(c.password ? new ScopedArg(stored.c_str()) : nullptr);
    std::unique_ptr<ScopedArg> types(c.types ? new ScopedArg(c.types) : nullptr);
    // The same fixture serves all the rows, so the switch is set in each one and not left as the
    // previous row had it.
    f.maxEnc->setEnabled(c.maxEncryption);
    EXPECT_EQ(f.offered(), c.offered);
    // Nor is a 256-bit type made when a viewer asks for it.
    if (!c.maxEncryption) {
      EXPECT_THROW(f.mgr.getSecTypeMgr()->create(129, nullptr), plat::Exception);
    }
  }
  // The verifiers feature is still enabled here, so the empty list shows that verifiers alone
  // offer no type.
  f.ra2->setEnabled(false);
  f.tvqAuth->setEnabled(false);
  EXPECT_EQ(f.offered(), Types{});
}

TEST(PasswordFeaturesTest, ExtendedTvqAuthSwitchesTheBuiltInAccounts) {
  score::SFeatureManager mgr;
  auto* extended = new FeatureExtendedTvqAuth(&mgr);
  svr::UserPasswdVerifierTvqAuth& verifier = svr::UserPasswdVerifierTvqAuth::instance();
  // Going on, off and on again also covers bringing the accounts back after they were removed. The
  // verifier is a shared instance, so each step starts from the state the step before it left.
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    extended->setEnabled(on);
    // The entry with the empty login must be found in every step; the switch governs just the four
    // named logins below.
    EXPECT_NE(svr::tvqAuthUserEntry(&verifier, ""), nullptr);
    for (const char* login : {"user", "admin", "viewonly", "inputonly"})
      EXPECT_EQ(svr::tvqAuthUserEntry(&verifier, login) != nullptr, on) << login;
  }
}

TEST(PasswordFeaturesTest, CatchphraseIsTwoStableSentencesOfTheSignature) {
  // The modulus size is a process-wide setting, not a property of this key. 512 bits keep the
  // generation quick, and the size goes to 2048 straight afterwards so that later tests do not
  // make keys this small.
  crypto::setRsaModulusBits(512);
  crypto::RsaPrivateKey key;
  struct : crypto::RsaPrivateKeyReady {
    void privateKeyReady(crypto::RsaPrivateKey*) override {}
  } ready;
  key.generate(&ready, false);
  crypto::setRsaModulusBits(2048);
  crypto::RsaPublicKey pub;
  // Keeps only the public part; the phrase must come out the same from this copy and from the
  // private key itself.
  pub = key;
  std::string phrase = rsaKeyCatchphrase(pub, false).c_str();
  EXPECT_EQ(std::string(rsaKeyCatchphrase(key, false).c_str()), phrase);
  // The flag adds the closing full stop and changes nothing else.
  EXPECT_EQ(std::string(rsaKeyCatchphrase(pub, true).c_str()), phrase + ".");
  // "Aaa bbb ccc. Ddd eee fff" (some words of the list are names)
  std::istringstream words(phrase);
  std::vector<std::string> list;
  for (std::string w; words >> w;) list.push_back(w);
  ASSERT_EQ(list.size(), 6u) << phrase;
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(phrase);
    // Words 0 and 3 open the two sentences and need a capital. The others are not checked for
    // lower case, since a name from the list may stand there.
    if (i % 3 == 0) {
      EXPECT_TRUE(list[i][0] >= 'A' && list[i][0] <= 'Z');
    }
    // Only word 2 may end in a full stop. Word 5 ends the second sentence, but this phrase was
    // made without the closing stop.
    EXPECT_EQ(list[i].back() == '.', i == 2);
  }
}

// The stored hex of the old obfuscated form.
std::string obfuscated(const char* password) {
  plat::MBuf<unsigned char> b;
  plat::obfuscatePassword(b, password);
  return plat::binToHex(b.length(), b.data()).c_str();
}

// Text that does not decode as hex counts as no hash, and the bytes are then not looked at.
bool isHash(const std::string& hex) {
  plat::MBuf<unsigned char> b;
  return plat::hexToBin(hex.c_str(), &b) && crypto::isP2aHash(b.length(), b.data());
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches from the start of the line and includes the "=", so "Password" compares nine characters
// and does not hit "AdminPassword=". The first match wins, and "(absent)" tells a missing key from
// one with an empty value.
std::string valueIn(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "(absent)";
}

// Each row writes a config file, imports it and checks every line. Only the fate of Password
// depends on the settings: it stays in the old form with PreferOff, PreferOn or any SecurityTypes
// line, even an empty one. AdminPassword is converted in every row.
TEST(ImportOldConfigTest, OldPasswordsBecomeHashesUnlessTheClassicTypeNeedsThem) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/smisc-import-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ;
  const std::string old = obfuscated("secret");
  const std::string hash = svr::convertStoredPassword("secret", false).c_str();
  const struct {
    const char* name;
    std::string settings;
    bool passwordConverted;
  } cases[] = {
      {"automatic, AlwaysOn", "Encryption=AlwaysOn\n", true},
      {"no settings", "", true},
      {"PreferOff", "Encryption=PreferOff\n", false},
      {"PreferOn", "Encryption=PreferOn\n", false},
      {"explicit types", "SecurityTypes=RA2,TvqAuth\n", false},
      {"empty types", "SecurityTypes=\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/config";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before chmod and the import touch it. Opening it also truncates what the previous row left.
    std::ofstream(path) << c.settings << "Password=" << old << "\nAdminPassword=" << old
                        << "\nViewOnlyPassword=" << hash << "\nInputOnlyPassword=abc\nOther=1\n";
    // Starts with wider access on purpose, so that the 0600 expected below can only come from the
    // import.
    chmod(path.c_str(), 0644);
    importOldPasswords(path.c_str());
    std::string text = readText(path);
    EXPECT_EQ(isHash(valueIn(text, "Password")), c.passwordConverted) << text;
    if (!c.passwordConverted) {
      EXPECT_EQ(valueIn(text, "Password"), old);
    }
    EXPECT_TRUE(isHash(valueIn(text, "AdminPassword"))) << text;
    // A value that is already a hash must come through unchanged, and so must "abc", which is not
    // a whole number of hex bytes.
    EXPECT_EQ(valueIn(text, "ViewOnlyPassword"), hash);
    EXPECT_EQ(valueIn(text, "InputOnlyPassword"), "abc");
    EXPECT_EQ(valueIn(text, "Other"), "1");
    // AdminPassword held the same old text, so the text is gone from the file exactly when
    // Password was converted too.
    EXPECT_EQ(text.find(old) == std::string::npos, c.passwordConverted);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The converted value still checks, and a second import changes nothing.
    plat::MBuf<unsigned char> admin = plat::hexToBin(valueIn(text, "AdminPassword").c_str());
    EXPECT_TRUE(svr::tvqAuthCheckPassword("secret", admin.length(), admin.data(), "admin"));
    importOldPasswords(path.c_str());
    EXPECT_EQ(readText(path), text);
  }
  // Importing from a path that does not exist must neither throw nor create the file.
  std::string missing = dir + "/none";
  importOldPasswords(missing.c_str());
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  plat::rmDirNoThrow(dir.c_str(), true);
}

}  // namespace
}  // namespace smisc
