/*
 * Tests the cache's keys, eviction order and expiry with fake CRLs and OCSP answers that carry
 * nothing but a chosen nextUpdate. The certificates come from the test PKI, because the cache
 * hashes their DER and compares issuer names. Results are compared by pointer, which shows which
 * of several equal-looking objects came back. A nextUpdate of INT64_MAX leaves the lifetime as the
 * only limit.
 */
#include "kqcore/libs/ssl/RevocationCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::Pki;

constexpr plat::Time kSec = plat::kTimeUnitsPerSec;

// The cache reads only nextUpdate of a CRL, so the checks can be empty.
struct FakeCrl : ssl::SslRevocationList {
  explicit FakeCrl(plat::Time next) { nextUpdate = next; }
  void verify(const ssl::SslCertificate&) override {}
  void checkCertificate(const ssl::SslCertificate&) override {}
};

// Answers for every pair; `next` 0: without nextUpdate, -2: not covering.
struct FakeOcsp : ssl::OcspResponse {
  explicit FakeOcsp(plat::Time next) : next(next) {}
  plat::Time nextUpdate(const ssl::SslCertificate&, const ssl::SslCertificate&) override {
    if (next == -2) throw ssl::SslException(ssl::kInvalidOcsp, "does not match");
    return next;
  }
  void checkResponseStatus() override {}
  void verify(const ssl::SslCertificate&, const plat::MBuf<unsigned char>&, plat::Time) override {}
  void checkCertStatus(const ssl::SslCertificate&, const ssl::SslCertificate&,
                       plat::Time) override {}
  plat::Time next;
};

plat::SharedPtr<ssl::SslRevocationList> crlUntil(plat::Time next) {
  return plat::SharedPtr<ssl::SslRevocationList>(new FakeCrl(next));
}
plat::SharedPtr<ssl::OcspResponse> ocspUntil(plat::Time next) {
  return plat::SharedPtr<ssl::OcspResponse>(new FakeOcsp(next));
}

class RevocationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache's own defaults are 0, with which it would store nothing.
    cache.crlMaxEntries = cache.ocspMaxEntries = 10;
    cache.crlLifetimeMs = cache.ocspLifetimeMs = 60000;
  }
  ssl::SslCertificatePtr inter = Pki::instance().cert("inter");
  ssl::SslCertificatePtr root = Pki::instance().cert("root");
  // san must be issued by inter, since the cache asserts that the names of an OCSP pair match.
  ssl::SslCertificatePtr san = Pki::instance().cert("san");
  ssl::RevocationCache cache;
};

TEST_F(RevocationCacheTest, KeysAreIssuerAndUrl) {
  auto a = crlUntil(INT64_MAX), b = crlUntil(INT64_MAX), c = crlUntil(INT64_MAX);
  cache.addCrl(*inter, "http://a/", a);
  cache.addCrl(*inter, "http://b/", b);
  cache.addCrl(*root, nullptr, c);
  EXPECT_EQ(cache.findCrl(*inter, "http://a/"), a.get());
  EXPECT_EQ(cache.findCrl(*inter, "http://b/"), b.get());
  // Only the case of the scheme differs, which is enough for another key.
  EXPECT_EQ(cache.findCrl(*inter, "HTTP://a/"), nullptr);
  EXPECT_EQ(cache.findCrl(*root, nullptr), c.get());
  // A missing URL and an empty one are different keys.
  EXPECT_EQ(cache.findCrl(*root, ""), nullptr);
  EXPECT_EQ(cache.findCrl(*inter, nullptr), nullptr);
  auto again = crlUntil(INT64_MAX);
  // Adding under an existing key replaces the object instead of keeping two.
  cache.addCrl(*inter, "http://a/", again);
  EXPECT_EQ(cache.findCrl(*inter, "http://a/"), again.get());

  // OCSP answers are per certificate too.
  auto o = ocspUntil(plat::getTime() + 600 * kSec);
  cache.addOcspResponse(*san, *inter, "http://ocsp/", o);
  EXPECT_EQ(cache.findOcspResponse(*san, *inter, "http://ocsp/"), o.get());
  EXPECT_EQ(cache.findOcspResponse(*san, *inter, nullptr), nullptr);
  // "ip" has the same issuer and URL as san, so only the digest of the certificate can tell them
  // apart.
  EXPECT_EQ(cache.findOcspResponse(*Pki::instance().cert("ip"), *inter, "http://ocsp/"), nullptr);
}

TEST_F(RevocationCacheTest, LeastRecentlyUsedGoesFirst) {
  cache.crlMaxEntries = 2;
  auto a = crlUntil(INT64_MAX), b = crlUntil(INT64_MAX), c = crlUntil(INT64_MAX);
  cache.addCrl(*inter, "a", a);
  cache.addCrl(*inter, "b", b);
  EXPECT_EQ(cache.findCrl(*inter, "a"), a.get());  // a is now the most recent
  // The order before this call is a, b. The list is full at 2, so b at the back is evicted
  // although it was added after a.
  cache.addCrl(*inter, "c", c);
  EXPECT_EQ(cache.findCrl(*inter, "b"), nullptr);
  EXPECT_EQ(cache.findCrl(*inter, "a"), a.get());
  EXPECT_EQ(cache.findCrl(*inter, "c"), c.get());

  // With a maximum of 0 the call is accepted and nothing is kept.
  cache.ocspMaxEntries = 0;
  cache.addOcspResponse(*san, *inter, "o", ocspUntil(plat::getTime() + 600 * kSec));
  EXPECT_EQ(cache.findOcspResponse(*san, *inter, "o"), nullptr);
}

TEST_F(RevocationCacheTest, ExpiryIsTheEarlierOfLifetimeAndNextUpdate) {
  plat::Time now = plat::getTime();
  auto byLifetime = crlUntil(now + 600 * kSec), byNextUpdate = crlUntil(now + 2 * kSec);
  auto lasting = crlUntil(INT64_MAX);
  // The lifetime counts at the time of adding: this entry keeps its two seconds although the value
  // is raised again right after.
  cache.crlLifetimeMs = 2000;
  cache.addCrl(*inter, "lifetime", byLifetime);
  cache.crlLifetimeMs = 60000;
  // Here the lifetime is 60 seconds but nextUpdate is two seconds away, so the other limit
  // decides.
  cache.addCrl(*inter, "next", byNextUpdate);
  cache.addCrl(*inter, "lasting", lasting);
  cache.addOcspResponse(*san, *inter, "none", ocspUntil(0));
  EXPECT_EQ(cache.findOcspResponse(*san, *inter, "none"), nullptr);
  // The exception passes through to the caller, and the lookup after it shows that no entry was
  // left behind.
  EXPECT_THROW(cache.addOcspResponse(*san, *inter, "bad", ocspUntil(-2)), ssl::SslException);
  EXPECT_EQ(cache.findOcspResponse(*san, *inter, "bad"), nullptr);

  while (plat::getTime() < now + 3 * kSec) usleep(100000);
  // Three seconds have passed, one more than both short entries had, while "lasting" still has
  // most of its 60 seconds.
  EXPECT_EQ(cache.findCrl(*inter, "lifetime"), nullptr);
  EXPECT_EQ(cache.findCrl(*inter, "next"), nullptr);
  EXPECT_EQ(cache.findCrl(*inter, "lasting"), lasting.get());
}

}  // namespace
