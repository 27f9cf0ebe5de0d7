/*
 * Checks parsed certificates from the shared test PKI: their fields, name texts, key conversions,
 * revocation pointers, validity and PEM lists. Expected failures are read either from the
 * exception text or through codeOf, which gives the exception's code, or -1 when nothing was
 * thrown. The validity test changes the process-wide verification clock and has to set it back.
 */
#include "kqcore/libs/ssl/SslCertificate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::codeOf;
using ssltest::Pki;

TEST(SslCertificateTest, LeafFieldsComeFromTheDer) {
  ssl::SslCertificatePtr c = Pki::instance().cert("san");
  EXPECT_STREQ(c->subjectName().c_str(), "CN=san.test");
  EXPECT_STREQ(c->issuerName().c_str(), "CN=Test Intermediate");
  EXPECT_EQ(c->keyType(), ssl::kKeyEc);
  EXPECT_TRUE(c->hasKeyUsage());
  EXPECT_EQ(c->keyUsage(), ssl::kKuDigitalSignature);
  EXPECT_TRUE(c->hasExtKeyUsage("1.3.6.1.5.5.7.3.1"));
  EXPECT_FALSE(c->hasExtKeyUsage("1.3.6.1.5.5.7.3.2"));
  EXPECT_EQ(c->notBefore(), plat::timeFromUnix(1546300800));  // 2019-01-01
  ASSERT_EQ(c->altNames().size(), 4u);
  // In the order of the certificate: two DNS names (type 0), then two IP addresses (type 1), the
  // IPv6 one written in brackets.
  const char* values[] = {"localhost", "x.a.b", "127.0.0.1", "[::1]"};
  uint32_t types[] = {0, 0, 1, 1};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(c->altNames()[i].type, types[i]);
    EXPECT_STREQ(c->altNames()[i].value.c_str(), values[i]);
  }
  std::string sha1 = Pki::instance().read("san.sha1");
  // The stored digest ends with a line break, which the fingerprint does not have.
  EXPECT_EQ(std::string(c->sha1Fingerprint().c_str()) + "\n", sha1);
  EXPECT_FALSE(c->selfIssued());
  EXPECT_TRUE(Pki::instance().cert("root")->selfIssued());

  // The issuer's subject bytes are this certificate's issuer bytes.
  ssl::DerBytes issuer = c->derIssuerName();
  ssl::SslCertificatePtr inter = Pki::instance().cert("inter");
  ssl::DerBytes subject = inter->derSubjectName();
  EXPECT_TRUE(std::equal(issuer.begin(), issuer.end(), subject.begin(), subject.end()));
  // The public key lies inside the DER.
  ssl::DerBytes der = c->derCertificate(), key = c->publicKey();
  EXPECT_TRUE(key.data() >= der.data() && key.data() + key.size() <= der.data() + der.size());
}

TEST(SslCertificateTest, PublicKeyConversions) {
  ssl::SslCertificatePtr c = Pki::instance().cert("san");
  // Each conversion returns a new key that the caller has to free.
  std::unique_ptr<crypto::EcKey> ec(c->ecPublicKey());
  EXPECT_EQ(ec->curve(), crypto::P256);
  try {
    // The delete matters only if the conversion wrongly succeeds; then the key is freed before the
    // failure is recorded.
    delete c->rsaPublicKey();
    ADD_FAILURE() << "an EC key converted to RSA";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Certificate public key is not an RSA key");
  }
}

// In the name text a leading space, a comma and a leading "#" get a backslash, a comma separates
// RDNs, and a plus sign joins the attributes of one RDN.
TEST(SslCertificateTest, NameTextsEscapeAndJoinRdns) {
  ssl::SslCertificatePtr c = Pki::instance().cert("names");
  // DER order CN+OU, O, CN; written from the last RDN to the first.
  EXPECT_STREQ(c->subjectName().c_str(), "CN=\\ lead\\,comma,O=\\#c,OU=b+CN=a");
  EXPECT_EQ(c->keyUsage(), ssl::kKuDigitalSignature | ssl::kKuKeyEncipherment);
  EXPECT_FALSE(c->hasExtKeyUsage());
  EXPECT_FALSE(c->hasExtKeyUsage("1.3.6.1.5.5.7.3.1"));
  // Attribute lists: most specific first.
  const ssl::SslAttributes& attrs = c->subjectAttributes();
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_STREQ(attrs[0].oid.c_str(), "2.5.4.3");
  // The list holds the value itself, without the backslashes of the name text.
  EXPECT_STREQ(attrs[0].value.c_str(), " lead,comma");
  std::vector<plat::String> cns = ssl::SslCertificate::attributeValues(attrs, "2.5.4.3");
  // The common names come from two RDNs: the last one gives " lead,comma" and comes first, the
  // first one gives "a".
  ASSERT_EQ(cns.size(), 2);
  EXPECT_STREQ(cns[1].c_str(), "a");
  EXPECT_STREQ(ssl::SslCertificate::displayName(attrs, nullptr).c_str(), " lead,comma");

  // A BMPString value is shown as hexadecimal and left out of the list.
  ssl::SslCertificatePtr bmp = Pki::instance().cert("bmp");
  EXPECT_STREQ(bmp->subjectName().c_str(), "CN=#20ac00750072006f");
  EXPECT_TRUE(bmp->subjectAttributes().empty());
  // With neither attributes nor alternative names the search runs to its end and gives the empty
  // text.
  EXPECT_STREQ(ssl::SslCertificate::displayName(bmp->subjectAttributes(), nullptr).c_str(), "");
}

TEST(SslCertificateTest, DisplayNameOrder) {
  ssl::SslAttributes attrs = {{plat::String("2.5.4.10"), plat::String("Org")},
                              {plat::String("1.2.840.113549.1.9.1"), plat::String("a@b")},
                              {plat::String("2.5.4.11"), plat::String("")}};
  // The unit ranks above the organisation, but its value is empty, so the search goes on to "Org".
  EXPECT_STREQ(ssl::SslCertificate::displayName(attrs, nullptr).c_str(), "Org");
  attrs.erase(attrs.begin());
  // Without the organisation only the empty unit is left among the names, so the e-mail address is
  // next.
  EXPECT_STREQ(ssl::SslCertificate::displayName(attrs, nullptr).c_str(), "a@b");
  ssl::SslAltNames alt = {{ssl::SslAltName::kRfc822, plat::String("m@x"), plat::String()}};
  ssl::SslAttributes country = {{plat::String("2.5.4.6"), plat::String("DE")}};
  // The country is none of the preferred types, so it is used only when there is no rfc822
  // alternative name, as in the next check.
  EXPECT_STREQ(ssl::SslCertificate::displayName(country, &alt).c_str(), "m@x");
  EXPECT_STREQ(ssl::SslCertificate::displayName(country, nullptr).c_str(), "DE");
}

TEST(SslCertificateTest, RevocationPointers) {
  ssl::SslCertificatePtr names = Pki::instance().cert("names");
  std::vector<plat::String> ocsp = names->ocspResponderUrls();
  ASSERT_EQ(ocsp.size(), 1);  // caIssuers and the ldap responder are skipped
  EXPECT_STREQ(ocsp[0].c_str(), "http://ocsp.test/");
  std::vector<plat::String> crl = names->crlDistributionPoints();
  // An LDAP distribution point is kept, unlike the LDAP responder above.
  ASSERT_EQ(crl.size(), 2);
  EXPECT_STREQ(crl[1].c_str(), "ldap://crl.test/a");

  // An LDAP URL with a reasons field: no usable point, but no error.
  EXPECT_TRUE(Pki::instance().cert("bmp")->crlDistributionPoints().empty());
  EXPECT_TRUE(Pki::instance().cert("san")->crlDistributionPoints().empty());
  try {
    // A point given only relative to its issuer is an error with code 10, whereas the two
    // certificates above just give an empty list.
    Pki::instance().cert("relative")->crlDistributionPoints();
    ADD_FAILURE() << "no exception";
  } catch (ssl::SslException& e) {
    EXPECT_EQ(e.code(), 10u);
    EXPECT_STREQ(e.str(),
                 "X.509 Error: The CRL distribution points do not contain a supported endpoint: "
                 "nameRelativeToCRLIssuer given");
  }
}

TEST(SslCertificateTest, ValidityUsesTheVerifyClock) {
  ssl::SslCertificatePtr expired = Pki::instance().cert("expired");
  EXPECT_EQ(codeOf([&] { expired->checkValidity(); }), 2);
  EXPECT_EQ(codeOf([&] { Pki::instance().cert("future")->checkValidity(); }), 1);
  // This moment lies inside the validity period of the expired certificate, so the same object
  // that failed above now passes.
  plat::Time old = ssl::setVerifyClock(plat::timeFromUnix(1593561600));  // 2020-07-01
  EXPECT_EQ(codeOf([&] { expired->checkValidity(); }), -1);
  // Without this, later tests in the process would go on checking validity as of 2020-07-01.
  ssl::setVerifyClock(old);
}

TEST(SslCertificateTest, BadInputIsInvalidCertificate) {
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Bytes that are no certificate and text without a PEM block end in the same code 0.
  EXPECT_EQ(codeOf([&] { ssl::SslCertificate::fromDer(sizeof(junk), junk); }), 0);
  EXPECT_EQ(codeOf([&] { ssl::SslCertificate::fromPem("no pem here"); }), 0);
}

TEST(SslCertificateTest, PemListSkipsBadBlocksAndKeepsExpiredOnes) {
  // The messages counted below are written at debug level, so the capture has to be set up before
  // the list is read.
  iotest::ScopedLog log("SslCertificate:iotest:100");
  std::string text = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                     Pki::instance().read("expired.pem") + Pki::instance().read("san.pem");
  ssl::SslCertChain certs = ssl::readPemCertificates(int(text.size()), text.c_str());
  // Of three blocks, the first does not decode and is dropped, while the expired one is kept.
  ASSERT_EQ(certs.size(), 2);
  EXPECT_STREQ(certs[1]->subjectName().c_str(), "CN=san.test");
  // One message is for the dropped block and one for the expired certificate, which is logged with
  // the same text; the third block logs nothing.
  EXPECT_EQ(iotest::CaptureDest::instance().count("SslCertificate", "Bad cert in PEM file: "), 2);
  EXPECT_EQ(iotest::CaptureDest::instance().count("SslCertificate", "Certificate expired"), 1);
}

}  // namespace
