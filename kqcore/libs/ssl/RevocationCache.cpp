/*
 * Caches revocation data in two lists, each ordered from most to least recently used. A lookup
 * first drops expired entries from both lists, then builds a key and moves a match to the front.
 * An insertion fixes the entry's expiry, replaces an entry with the same key and evicts from the
 * back. Limits and lifetimes are read at insertion, so changing them does not touch what is
 * already stored.
 */
#include "kqcore/libs/ssl/RevocationCache.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"

namespace ssl {

namespace {

// Hashes the whole certificate, so two issuers that share a name but differ in key or validity get
// separate entries.
plat::MBuf<unsigned char> digestOf(const SslCertificate& cert) {
  plat::MBuf<unsigned char> out;
  DerBytes der = cert.derCertificate();
  crypto::shaDigest(256, int(der.size()), der.data(), out, false);
  return out;
}

bool sameBuf(const plat::MBuf<unsigned char>& a, const plat::MBuf<unsigned char>& b) {
  // Two empty buffers are equal without memcmp being called; that is the case for certDigest in
  // CRL keys.
  return a.length() == b.length() && (a.empty() || memcmp(a.data(), b.data(), a.length()) == 0);
}

bool sameKey(const RevocationCache::Entry& a, const RevocationCache::Entry& b) {
  if (!sameBuf(a.issuerDigest, b.issuerDigest) || !sameBuf(a.certDigest, b.certDigest))
    return false;
  // A null URL matches only another null URL, not "", and strcmp is never given null. The
  // comparison is case-sensitive.
  if (a.url.isNull() || b.url.isNull()) return a.url.isNull() && b.url.isNull();
  return strcmp(a.url.c_str(), b.url.c_str()) == 0;
}

// A precondition on the caller: the leaf must name this issuer, byte for byte. Only the names are
// compared here, not the signature.
void checkPair(const SslCertificate& cert, const SslCertificate& issuer) {
  DerBytes subject = issuer.derSubjectName(), name = cert.derIssuerName();
  PLAT_ASSERT_MSG(
      subject.size() == name.size() && memcmp(subject.data(), name.data(), subject.size()) == 0,
      "issuer.derSubjectName() == leaf.derIssuerName()");
}

plat::Time expiryAfter(int lifetimeMs, plat::Time limit) {
  // The lifetime is widened before the multiplication, so it is not limited to int. With 60000 ms
  // and a limit two seconds away, the limit wins.
  return std::min(plat::getTime() + plat::Time(lifetimeMs) * plat::kTimeUnitsPerMs, limit);
}

}  // namespace

RevocationCache::Entry RevocationCache::keyOf(const SslCertificate& issuer,
                                              const SslCertificate* cert, const char* url) {
  Entry e;
  e.issuerDigest = digestOf(issuer);
  // CRLs belong to an issuer as a whole, so their key keeps an empty certDigest.
  if (cert) e.certDigest = digestOf(*cert);
  e.url = plat::String(url);
  return e;
}

void RevocationCache::dropExpired() {
  plat::Time now = plat::getTime();
  // An entry is already stale at the exact moment of its expiry.
  for (List* list : {&crls_, &ocsp_})
    list->remove_if([now](const Entry& e) { return e.expiry <= now; });
}

RevocationCache::Entry* RevocationCache::find(List& list, const Entry& key) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!sameKey(*it, key)) continue;
    // Splicing relinks the node without copying the entry, so pointers to it stay valid, and the
    // front is again the most recent.
    list.splice(list.begin(), list, it);
    return &list.front();
  }
  return nullptr;
}

void RevocationCache::insert(List& list, Entry entry, int maximum) {
  // The old entry goes before the size is checked. With a maximum of 2 and entries a and b, adding
  // b again therefore does not evict a.
  list.remove_if([&entry](const Entry& e) { return sameKey(e, entry); });
  // A maximum below 1 turns storing off, yet an older entry with this key has still been removed.
  if (maximum < 1) return;
  while (int(list.size()) >= maximum) list.pop_back();
  list.push_front(std::move(entry));
}

SslRevocationList* RevocationCache::findCrl(const SslCertificate& issuer, const char* url) {
  dropExpired();
  Entry* e = find(crls_, keyOf(issuer, nullptr, url));
  return e ? e->crl.get() : nullptr;
}

OcspResponse* RevocationCache::findOcspResponse(const SslCertificate& cert,
                                                const SslCertificate& issuer, const char* url) {
  checkPair(cert, issuer);
  dropExpired();
  Entry* e = find(ocsp_, keyOf(issuer, &cert, url));
  return e ? e->ocsp.get() : nullptr;
}

void RevocationCache::addCrl(const SslCertificate& issuer, const char* url,
                             const plat::SharedPtr<SslRevocationList>& crl) {
  Entry e = keyOf(issuer, nullptr, url);
  e.crl = crl;
  e.expiry = expiryAfter(crlLifetimeMs, crl->nextUpdate);
  insert(crls_, std::move(e), crlMaxEntries);
}

void RevocationCache::addOcspResponse(const SslCertificate& cert, const SslCertificate& issuer,
                                      const char* url,
                                      const plat::SharedPtr<OcspResponse>& response) {
  // Asked before anything is changed, so an exception leaves the cache as it was. The value -1 for
  // "no nextUpdate" ends here too.
  plat::Time validity = response->nextUpdate(cert, issuer);
  if (validity <= 0) return;
  checkPair(cert, issuer);
  Entry e = keyOf(issuer, &cert, url);
  e.ocsp = response;
  e.expiry = expiryAfter(ocspLifetimeMs, validity);
  insert(ocsp_, std::move(e), ocspMaxEntries);
}

}  // namespace ssl
