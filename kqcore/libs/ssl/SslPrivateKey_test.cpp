#include "kqcore/libs/ssl/SslPrivateKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::codeOf;
using ssltest::Pki;

class SslPrivateKeyTest : public ::testing::Test {
 protected:
  static std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string s;
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  std::string run(const std::string& command) {
    std::string out = dir / "key.pem";
    std::string cmd = command + " > '" + out + "' 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return readFile(out);
  }
  plat::FileTestDir dir;
};

TEST_F(SslPrivateKeyTest, KeysOfEachKindBecomeOurOwn) {
  std::string ec = Pki::instance().read("san.key");
  ssl::SslPrivateKeyPtr key = ssl::SslPrivateKey::create(ec.c_str(), nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyKind(), ssl::kPrivateKeyEc);
  std::unique_ptr<crypto::EcKey> own(key->toEcKey());
  EXPECT_EQ(own->curve(), crypto::P256);
  EXPECT_THROW(delete key->toRsaPrivateKey(), plat::Exception);

  std::string rsa = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  key = ssl::SslPrivateKey::create(rsa.c_str(), nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyKind(), ssl::kPrivateKeyRsa);
  std::unique_ptr<crypto::RsaPrivateKey> rsaKey(key->toRsaPrivateKey());
  EXPECT_EQ(rsaKey->bits(), 1024);
  EXPECT_NO_THROW(rsaKey->check());
  EXPECT_THROW(delete key->toEcKey(), plat::Exception);

  std::string k1 = run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1");
  key = ssl::SslPrivateKey::create(k1.c_str(), nullptr);
  ASSERT_TRUE(key);
  try {
    delete key->toEcKey();
    ADD_FAILURE() << "secp256k1 accepted";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Unsupported curve");
  }
}

TEST_F(SslPrivateKeyTest, PasswordsAndBadText) {
  std::string file = Pki::instance().path("san.key");
  std::string locked =
      run("openssl pkey -traditional -in '" + file + "' -aes256 -passout pass:secret");
  EXPECT_FALSE(ssl::SslPrivateKey::create(locked.c_str(), nullptr));
  EXPECT_FALSE(ssl::SslPrivateKey::create(locked.c_str(), "wrong"));
  EXPECT_TRUE(ssl::SslPrivateKey::create(locked.c_str(), "secret"));
  EXPECT_EQ(codeOf([] {
              ssl::SslPrivateKey::create(
                  "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", nullptr);
            }),
            ssl::kInvalidKey);
}

// The library tells most wrong passwords by the first bytes they decrypt,
// which about one in 500 (traditional encryption) or 256 (PKCS#8, by its
// padding) passes: every wrong password must still be a wrong password,
// not a bad key.
TEST_F(SslPrivateKeyTest, EveryWrongPasswordIsAWrongPassword) {
  std::string file = Pki::instance().path("san.key");
  const struct {
    const char* name;
    std::string command;
    int tries;
  } forms[] = {
      {"traditional", "openssl pkey -traditional -in '" + file + "' -aes256 -passout pass:secret",
       5000},
      // DES3, which the library reads in PBES2, and one key-derivation
      // round, so that many tries stay quick.
      {"PKCS#8", "openssl pkcs8 -topk8 -v2 des3 -iter 1 -in '" + file + "' -passout pass:secret",
       3000},
  };
  for (const auto& form : forms) {
    std::string locked = run(form.command);
    ASSERT_TRUE(ssl::SslPrivateKey::create(locked.c_str(), "secret")) << form.name;
    int opened = 0, thrown = 0;
    for (int i = 0; i < form.tries; i++) {
      std::string wrong = "wrong" + std::to_string(i);
      try {
        if (ssl::SslPrivateKey::create(locked.c_str(), wrong.c_str())) opened++;
      } catch (ssl::SslException&) {
        thrown++;
      }
    }
    EXPECT_EQ(opened, 0) << form.name;
    EXPECT_EQ(thrown, 0) << form.name;
  }
}

}  // namespace
