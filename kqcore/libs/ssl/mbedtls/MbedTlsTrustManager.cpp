/*
 * Builds a chain from a leaf and loose intermediates, verifies it with mbed TLS and returns it
 * leaf first, or throws the reason it failed. validate links the records, verifyChain fetches the
 * anchors and runs the library, and the library calls back into verifyCallback, which fills
 * collected_ and tracks depth_. takeChain hands the collected certificates over, so it has to
 * follow a verifyChain on the same object. As this state lives in the object, one manager can run
 * only one verification at a time.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsTrustManager.h"

#include <mbedtls/error.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsCertificate.h"

namespace ssl {

namespace {

plat::LogSrc vlog("MbedTlsTrustManager");

constexpr int kMaxChain = 8;

const mbedtls_x509_crt_profile kRelaxedProfile = {
    0x1F8,       // SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, RIPEMD-160
    0x0FFFFFFF,  // any public-key algorithm
    0x0FFFFFFF,  // any curve
    1024,
};

// Bit n-1 stands for id n. With the set 0x1F8, id 4 tests the value 8 and is allowed, while id 3
// tests 4 and is not. Id 0 and ids above 32 are refused first, because the shift would be
// undefined for them.
bool bitSet(uint32_t set, int id) {
  return id >= 1 && id <= 32 && (set & (1u << (id - 1))) != 0;
}

[[noreturn]] void throwLibraryError(int ret) {
  char text[200];
  mbedtls_strerror(ret, text, sizeof(text));
  throw SslException(kInvalidCertificate, text);
}

}  // namespace

std::unique_ptr<SslTrustManager> SslTrustManager::create(std::unique_ptr<SslCertLookup> lookup) {
  return std::unique_ptr<SslTrustManager>(new MbedTlsTrustManager(std::move(lookup)));
}

MbedTlsTrustManager::MbedTlsTrustManager(std::unique_ptr<SslCertLookup> lookup)
    : SslTrustManager(std::move(lookup)) {}

const mbedtls_x509_crt_profile* MbedTlsTrustManager::profile() const {
  return strongProfile ? &mbedtls_x509_crt_profile_next : &kRelaxedProfile;
}

SslCertChain MbedTlsTrustManager::validate(const SslCertificatePtr& leaf,
                                           const SslCertChain* intermediates, plat::Time time) {
  // Sets the time that verifyCallback reads through verifyClockNow() during this call.
  VerifyTimeScope scope(time);
  auto* leafCrt = dynamic_cast<MbedTlsCertificate*>(leaf.get());
  PLAT_ASSERT_MSG(leafCrt, "leaf is not an MbedTlsCertificate");
  // Shallow copies linked into one chain: zeroed afterwards, never freed.
  mbedtls_x509_crt records[kMaxChain];
  memset(records, 0, sizeof(records));
  records[0] = *leafCrt->crt();
  // The copy brings the leaf's own link along; it is cut so that only certificates chosen below
  // join the chain.
  records[0].next = nullptr;
  int used = 1;
  const SslCertificate* current = leaf.get();
  // Each turn looks for the issuer of the last certificate by its DER name. The bound also ends a
  // circle of names, such as A issued by B and B issued by A.
  while (!current->selfIssued() && used < kMaxChain && intermediates) {
    const SslCertificate* next = nullptr;
    for (const SslCertificatePtr& c : *intermediates) {
      DerBytes subject = c->derSubjectName(), issuer = current->derIssuerName();
      if (subject.size() == issuer.size() &&
          memcmp(subject.data(), issuer.data(), subject.size()) == 0) {
        next = c.get();
        break;
      }
    }
    // A missing issuer is no error yet: verifyChain may still find it in the lookup as an anchor.
    if (!next) break;
    auto* nextCrt = dynamic_cast<const MbedTlsCertificate*>(next);
    PLAT_ASSERT_MSG(nextCrt, "intermediate is not an MbedTlsCertificate");
    records[used] = *nextCrt->crt();
    records[used].next = nullptr;
    records[used - 1].next = &records[used];
    used++;
    current = next;
  }
  uint32_t flags = 0;
  int ret;
  try {
    ret = verifyChain(&records[0], nullptr, &flags);
  } catch (...) {
    memset(records, 0, sizeof(records));
    throw;
  }
  memset(records, 0, sizeof(records));
  if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) throwVerifyError(flags, collected_);
  if (ret != 0) throwLibraryError(ret);
  return takeChain();
}

int MbedTlsTrustManager::verifyChain(mbedtls_x509_crt* chain, const char* cn, uint32_t* flags) {
  collected_.clear();
  depth_ = -1;
  mbedtls_x509_crt anchors;
  mbedtls_x509_crt_init(&anchors);
  bool haveAnchors = false;
  bool failed = false;
  std::vector<const SslCertificate*> added;
  for (const mbedtls_x509_crt* c = chain; c && !failed; c = c->next) {
    try {
      SslCertificatePtr found = lookup_->find(DerBytes(c->issuer_raw.p, c->issuer_raw.len));
      // Compares objects, not contents, so an issuer object shared by several certificates is
      // parsed into the anchors once.
      if (!found || std::find(added.begin(), added.end(), found.get()) != added.end()) continue;
      DerBytes der = found->derCertificate();
      int ret = mbedtls_x509_crt_parse_der(&anchors, der.data(), der.size());
      if (ret != 0) throwLibraryError(ret);
      added.push_back(found.get());
      haveAnchors = true;
    } catch (plat::Exception& e) {
      vlog.info("ssl error: %s", shownText(e).c_str());
      failed = true;
    }
  }
  // Stands as the result when gathering the anchors failed, in which case the library is not run.
  int ret = MBEDTLS_ERR_X509_FATAL_ERROR;
  if (!failed)
    ret = mbedtls_x509_crt_verify_with_profile(chain, haveAnchors ? &anchors : nullptr, nullptr,
                                               profile(), cn, flags, verifyCallback, this);
  mbedtls_x509_crt_free(&anchors);
  return ret;
}

// The library is C code, so plat exceptions are stopped here: an unreadable date becomes a flag, a
// failed copy an error code that ends the verification.
int MbedTlsTrustManager::verifyCallback(void* ctx, mbedtls_x509_crt* crt, int depth,
                                        uint32_t* flags) {
  auto* self = static_cast<MbedTlsTrustManager*>(ctx);
  // The validity period is judged at the verification clock's time.
  *flags &= ~uint32_t(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
  try {
    plat::Time now = verifyClockNow();
    // Both comparisons are strict, so a certificate is still valid at the exact start and end of
    // its period.
    if (certTime(crt->valid_to) < now) *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    if (certTime(crt->valid_from) > now) *flags |= MBEDTLS_X509_BADCERT_FUTURE;
  } catch (plat::Exception&) {
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
  }
  if (!self->collected_.empty()) {
    DerBytes top = self->collected_.back()->derCertificate();
    if (top.size() == crt->raw.len && memcmp(top.data(), crt->raw.p, top.size()) == 0) return 0;
  }
  // Certificates are collected only while the depth falls by one from call to call. For depths 2,
  // 1, 0 the first is taken because depth_ is -1, then 1 equals 2 - 1 and 0 equals 1 - 1. One that
  // is out of step is not collected, but its flags still count.
  if (self->depth_ != -1 && depth != self->depth_ - 1) {
    self->depth_ = depth;
    if (*flags) self->logFailure(crt, *flags);
    return 0;
  }
  try {
    // The library reports the top of the chain first, so inserting at the front leaves the leaf
    // first. A new object is built from the raw bytes because the anchors are freed when
    // verifyChain ends.
    self->collected_.insert(self->collected_.begin(), SslCertificatePtr(new MbedTlsCertificate(
                                                          int(crt->raw.len), crt->raw.p)));
  } catch (plat::Exception& e) {
    vlog.info("ssl error: %s", shownText(e).c_str());
    return MBEDTLS_ERR_X509_FATAL_ERROR;
  }
  self->depth_ = depth;
  if (*flags) self->logFailure(crt, *flags);
  return 0;
}

void MbedTlsTrustManager::logFailure(const mbedtls_x509_crt* crt, uint32_t flags) {
  vlog.debug("Certificate validation failed for certificate:");
  try {
    vlog.debug("   Subject = %s", nameText(&crt->subject).c_str());
    vlog.debug("   Issuer  = %s", nameText(&crt->issuer).c_str());
  } catch (plat::Exception& e) {
    vlog.debug("   %s", e.str());
  }
  char info[256];
  // A negative result means there is no usable text; the names are already logged by then.
  if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) < 0) return;
  for (char* line = strtok(info, "\n"); line; line = strtok(nullptr, "\n"))
    if (*line) vlog.debug("   %s", line);
}

SslCertChain MbedTlsTrustManager::takeChain() {
  SslCertChain chain;
  // The swap leaves collected_ empty, and depth_ goes back to its starting value with it.
  chain.swap(collected_);
  depth_ = -1;
  completeChain(chain);
  return chain;
}

// A leaf and its intermediate gain the root, which is self-issued and ends the loop. An empty
// chain stays empty, and the size limit stops a lookup whose issuers form a circle.
void MbedTlsTrustManager::completeChain(SslCertChain& chain) {
  while (!chain.empty() && chain.size() < size_t(kMaxChain)) {
    if (chain.back()->selfIssued()) return;
    SslCertificatePtr issuer = lookup_->find(chain.back()->derIssuerName());
    if (!issuer) return;
    chain.push_back(issuer);
  }
}

// Several flags can be set at once and the first match wins: a chain that is both expired and
// untrusted gives kCertExpired. Flags not named here, such as the one for an unreadable date, end
// as kInvalidCertificate.
void MbedTlsTrustManager::throwVerifyError(uint32_t flags, const SslCertChain& chain) {
  if (flags & MBEDTLS_X509_BADCERT_FUTURE) throw SslException(kCertNotYetValid);
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) throw SslException(kCertExpired);
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    if (!chain.empty() && chain.back()->selfIssued()) throw SslException(kSelfSignedNotTrusted);
    throw SslException(kUnknownIssuer);
  }
  if (flags & (MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE |
               MBEDTLS_X509_BADCERT_NS_CERT_TYPE))
    throw SslException(kBadCertUsage);
  if (flags &
      (MBEDTLS_X509_BADCERT_BAD_MD | MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY))
    throw SslException(kWeakSignature);
  throw SslException(kInvalidCertificate);
}

bool profileRejectsMd(const mbedtls_x509_crt_profile& profile, int md) {
  return !bitSet(profile.allowed_mds, md);
}

bool profileRejectsPk(const mbedtls_x509_crt_profile& profile, int pkType) {
  return !bitSet(profile.allowed_pks, pkType);
}

// RSA keys are judged by length, where 1024 bits pass a minimum of 1024 and 1023 do not, and
// elliptic-curve keys by their curve. Other key types are rejected whatever the profile says.
bool profileRejectsKey(const mbedtls_x509_crt_profile& profile, int pkType,
                       const mbedtls_pk_context* key) {
  if (pkType == MBEDTLS_PK_RSA || pkType == MBEDTLS_PK_RSASSA_PSS)
    return mbedtls_pk_get_bitlen(key) < profile.rsa_min_bitlen;
  if (pkType == MBEDTLS_PK_ECKEY || pkType == MBEDTLS_PK_ECKEY_DH || pkType == MBEDTLS_PK_ECDSA)
    return !bitSet(profile.allowed_curves, int(mbedtls_pk_ec(*key)->grp.id));
  return true;
}

}  // namespace ssl
