// The cipher-suite features: what a 5.0 transport is offered with the RA4,
// NoneCiphers and MaxEncryption features switched and the suites chosen
// by `Encryption`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureMaxEncryption.h"
#include "libs/smisc/FeatureSecurityNoneCiphers.h"
#include "libs/smisc/FeatureSecurityRA4.h"
#include "libs/smisc/ScopedArg_test.h"

namespace smisc {
namespace {

using Suites = std::vector<int>;

// Never asked in these tests: no key exchange runs.
class NoServerKey : public crypto::RsaPrivateKeyGetter {
 public:
  void requestPrivateKey(crypto::RsaPrivateKeyReady*) override {}
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady*) override {}
};

// `keys` and `mgr` are declared ahead of the features because the features' initialisers use both.
// Members are destroyed in reverse order, so the key getter also outlives the manager.
struct CipherFeatures {
  NoServerKey keys;
  score::SFeatureManager mgr;
  FeatureSecurityRA4* ra4 = new FeatureSecurityRA4(&mgr, &keys);
  FeatureSecurityNoneCiphers* noneCiphers = new FeatureSecurityNoneCiphers(&mgr, &keys);
  FeatureMaxEncryption* max = new FeatureMaxEncryption(&mgr);

  // A null flag asks with an empty flag set, that is, without any special demand on the transport.
  Suites offered(const char* flag = nullptr) {
    io::IoFlag flags;
    if (flag) flags.insert(plat::String(flag));
    std::vector<int> out;
    mgr.getCipherMgr()->getCipherSuites(out, flags);
    return out;
  }
};

// Neighbouring rows differ in few inputs, so each shows one rule. In the first two, switching
// `max` on adds 0x0b03 and 0x0303 to 0x0202. Under "PreferOff", 0x0204 disappears when noneCiphers
// is off. 0x0101 needs both noneCiphers and the "secureTransport" flag. Without ra4, the row that
// allows the other features offers nothing.
TEST(FeatureSecurityCiphersTest, OfferedSuitesFollowFeaturesAndEncryption) {
  CipherFeatures f;
  const struct {
    const char* encryption;
    bool ra4, noneCiphers, max;
    const char* flag;
    Suites offered;
  } cases[] = {
      {"AlwaysOn", true, true, false, nullptr, {0x0202}},
      {"AlwaysOn", true, true, true, nullptr, {0x0202, 0x0b03, 0x0303}},
      {"AlwaysMaximum", true, true, false, nullptr, {}},
      {"AlwaysMaximum", true, true, true, nullptr, {0x0b03, 0x0303}},
      {"AlwaysOn", false, true, true, nullptr, {}},
      {"PreferOff", true, true, true, nullptr, {0x0204, 0x0202, 0x0b03, 0x0303}},
      {"PreferOff", true, false, true, nullptr, {0x0202, 0x0b03, 0x0303}},
      {"AlwaysOff", true, true, true, "requiresEnc", {}},
      {"SignOnly,RA4_128,Null", true, true, true, nullptr, {0x0202}},
      {"SignOnly,RA4_128,Null", true, true, true, "secureTransport", {0x0101, 0x0202}},
      {"SignOnly,RA4_128,Null", true, false, true, "secureTransport", {0x0202}},
      {"RA4-PSK_128,RA4-PSK-Only_128", true, true, true, "requiresPsk", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encryption) + (c.ra4 ? " ra4" : "") +
                 (c.noneCiphers ? " none" : "") + (c.max ? " max" : "") + (c.flag ? c.flag : ""));
    std::string arg = std::string("Encryption=") + c.encryption;
    ScopedArg enc(arg.c_str());
    // One manager serves all rows, so each row sets all three switches and inherits nothing from
    // the row before.
    f.ra4->setEnabled(c.ra4);
    f.noneCiphers->setEnabled(c.noneCiphers);
    f.max->setEnabled(c.max);
    EXPECT_EQ(f.offered(c.flag), c.offered);
  }
}

TEST(FeatureSecurityCiphersTest, SuitesAbove128BitsAreNotMadeWithoutMaxEncryption) {
  CipherFeatures f;
  ScopedArg enc("Encryption=RA4_256,RA4_128");
  // Enabled twice on purpose: the single disabling at the end must still leave no suite behind, so
  // repeated enabling must not leave extra registrations.
  for (int i = 0; i < 2; i++) f.ra4->setEnabled(true);
  f.max->setEnabled(false);
  rfb::SConnection conn;
  std::string failure;
  try {
    // If nothing is thrown, `failure` stays empty and the comparison below fails.
    f.mgr.getCipherMgr()->create(0x0303, &conn);
  } catch (plat::Exception& e) {
    failure = e.str();
  }
  // The message gives the suite in decimal: 0x0303 is 3 * 256 + 3 = 771.
  EXPECT_EQ(failure, "Cipher suite 771 not supported");
  EXPECT_FALSE(f.mgr.getCipherMgr()->isAvailable(0x0303, {}, &conn));
  EXPECT_TRUE(f.mgr.getCipherMgr()->isAvailable(0x0202, {}, &conn));
  // Only `max` changes here; the RA4 feature is not switched again, so its 256-bit suite must
  // become available without a new registration.
  f.max->setEnabled(true);
  EXPECT_TRUE(f.mgr.getCipherMgr()->isAvailable(0x0303, {}, &conn));
  // Disabled features take their factories with them.
  f.ra4->setEnabled(false);
  EXPECT_EQ(f.offered(), Suites{});
  EXPECT_FALSE(f.mgr.getCipherMgr()->isAvailable(0x0202, {}, &conn));
}

}  // namespace
}  // namespace smisc
