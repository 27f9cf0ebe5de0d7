#include "kqcore/libs/ssl/SslRevocationList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"
#include "kqcore/libs/ssl/SslTrustManager.h"

namespace {

using ssltest::codeOf;
using ssltest::Pki;

std::unique_ptr<ssl::SslRevocationList> crl(const std::string& name) {
  std::string der = Pki::instance().read(name + ".crl");
  return ssl::SslRevocationList::create(int(der.size()),
                                        reinterpret_cast<const uint8_t*>(der.data()));
}

TEST(SslRevocationListTest, WhoSignedIt) {
  Pki& pki = Pki::instance();
  auto list = crl("inter");
  EXPECT_EQ(std::string(list->issuerName.c_str()), "CN=Test Intermediate");
  EXPECT_LT(list->thisUpdate, list->nextUpdate);
  struct Case {
    const char* list;
    const char* signer;
    uint32_t strong;
    int code;
    const char* detail;
  } cases[] = {
      {"inter", "inter", 1, -1, ""},
      {"inter", "root", 1, ssl::kCrlNotTrusted, "mismatched issuer"},
      {"plain", "ocspplain", 1, ssl::kCrlNotTrusted, "missing CRL sign usage"},
      {"inter_sha1", "inter", 1, ssl::kWeakSignature, "weak digest"},
      {"inter_sha1", "inter", 0, -1, ""},
  };
  for (const Case& c : cases) {
    auto l = crl(c.list);
    l->strongProfile = c.strong;
    std::string text;
    EXPECT_EQ(codeOf([&] { l->verify(*pki.cert(c.signer)); }, &text), c.code)
        << c.list << " by " << c.signer;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }

  // One changed bit of the signed part.
  std::string der = pki.read("inter.crl");
  der[der.size() / 3] ^= 0x01;
  std::unique_ptr<ssl::SslRevocationList> tampered;
  int parse = codeOf([&] {
    tampered = ssl::SslRevocationList::create(int(der.size()),
                                              reinterpret_cast<const uint8_t*>(der.data()));
  });
  if (parse == -1) {
    std::string text;
    EXPECT_NE(codeOf([&] { tampered->verify(*pki.cert("inter")); }, &text), -1);
  } else {
    EXPECT_EQ(parse, ssl::kInvalidCrl);
  }
  EXPECT_EQ(codeOf([] { ssl::SslRevocationList::create(3, (const uint8_t*)"abc"); }),
            ssl::kInvalidCrl);
}

TEST(SslRevocationListTest, WhatItSaysOfACertificate) {
  Pki& pki = Pki::instance();
  auto list = crl("inter");
  std::string text;
  EXPECT_EQ(codeOf([&] { list->checkCertificate(*pki.cert("san")); }), -1);
  EXPECT_EQ(codeOf([&] { list->checkCertificate(*pki.cert("revoked")); }), ssl::kCertRevoked);
  EXPECT_EQ(codeOf([&] { list->checkCertificate(*pki.cert("inter")); }, &text), ssl::kInvalidCrl);
  EXPECT_NE(text.find("CRL does not match certificate"), std::string::npos);
  const plat::Time day = 86400 * plat::kTimeUnitsPerSec;
  {
    ssl::VerifyTimeScope later(list->nextUpdate + day);
    EXPECT_EQ(codeOf([&] { list->checkCertificate(*pki.cert("san")); }), ssl::kCrlExpired);
  }
  {
    ssl::VerifyTimeScope earlier(list->thisUpdate - day);
    EXPECT_EQ(codeOf([&] { list->checkCertificate(*pki.cert("san")); }), ssl::kCrlNotYetValid);
  }
}

}  // namespace
