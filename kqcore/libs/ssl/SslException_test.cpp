/*
 * Pins the wording and codes of the TLS exceptions, the cut of overlong details, and the defaults
 * and registered names of the TLS settings.
 */
#include "kqcore/libs/ssl/SslException.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/libs/ssl/SslSettings.h"

namespace {

TEST(SslExceptionTest, MessageIsTheCodeTextAndOptionalDetail) {
  struct Case {
    uint32_t code;
    const char* detail;
    const char* message;
  } cases[] = {
      {8, nullptr, "SSL Error: SSL Connection Closed"},
      {0, "", "X.509 Error: Invalid certificate: "},
      {0, "abc", "X.509 Error: Invalid certificate: abc"},
      {23, nullptr, "X.509 Error: OCSP responser is not a responder for this certificate"},
  };
  for (const Case& c : cases) {
    ssl::SslException e(c.code, c.detail);
    EXPECT_STREQ(e.str(), c.message);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.type(), "");
  }
  EXPECT_STREQ(ssl::sslErrorText(16), "SSL Error: Underlying stream truncated");
  // 24 is the first code past the table, one beyond the last valid index.
  EXPECT_EQ(ssl::sslErrorText(24), nullptr);
}

TEST(SslExceptionTest, LongDetailIsCutToTheExceptionLimit) {
  // The fixed text and separator take 34 characters, so the whole message would need 434; the
  // expected size is one below kTextSize, which leaves room for the terminating null.
  std::string detail(400, 'x');
  ssl::SslException e(0, detail.c_str());
  EXPECT_EQ(std::string(e.str()).size(), size_t(plat::Exception::kTextSize - 1));
}

TEST(SslSettingsTest, ParametersAreRegisteredWithTheirDefaults) {
  EXPECT_EQ(ssl::tlsProfile(), ssl::kTlsProfileNormal);
  EXPECT_EQ(ssl::ocspNonce(), ssl::kOcspNonceNone);
  EXPECT_EQ(ssl::tlsLogging(), 0);
  for (const char* name : {"TlsProfile", "OcspNonce", "_TlsLogging"})
    EXPECT_NE(plat::Configuration::global().get(name), nullptr) << name;
}

}  // namespace
