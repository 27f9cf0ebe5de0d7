#include "kqcore/libs/ssl/SslVerifier.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

const char kCommonName[] = "2.5.4.3";
const char kServerAuth[] = "1.3.6.1.5.5.7.3.1";

std::vector<std::string> labels(const char* text) {
  std::vector<std::string> out;
  std::string s(text);
  size_t from = 0;
  while (true) {
    size_t dot = s.find('.', from);
    out.push_back(s.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return out;
    from = dot + 1;
  }
}

bool sameLabel(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The numeric address text of a host that is an IPv4 or IPv6 literal, else
// null. No name look-up.
plat::String numericAddress(const char* host) {
  if (!strchr(host, ':') && strspn(host, "0123456789.") != strlen(host)) return plat::String();
  try {
    io::IpInfo ip(host, 0);
    return plat::String(ip.addressText());
  } catch (plat::Exception&) {
    return plat::String();
  }
}

}  // namespace

plat::String endpointHostPart(const char* endpoint) {
  plat::String host;
  int port = 0;
  // Any base port: only the host part is wanted, and a text without a port
  // is fine.
  io::parseEndpoint(endpoint, host, &port, 443, 0);
  return host;
}

bool nameMatches(const char* host, const char* pattern) {
  if (!host || !pattern || !*pattern) return false;
  std::vector<std::string> p = labels(pattern), h = labels(host);
  if (p.size() == 1) return sameLabel(p[0], "localhost") && h.size() == 1 && sameLabel(h[0], p[0]);
  if (p.size() == 2 && p[0] == "*") return false;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i].empty()) return false;
    if (p[i].find('*') != std::string::npos && (i != 0 || p[i] != "*")) return false;
  }
  if (p.size() != h.size()) return false;
  for (size_t i = 1; i < p.size(); i++)
    if (!sameLabel(p[i], h[i])) return false;
  if (p[0] == "*") return !h[0].empty();
  return sameLabel(p[0], h[0]);
}

bool hostMatches(const char* host, const SslAltNames& altNames, const char* commonName) {
  plat::String address = numericAddress(host);
  if (!address.isNull()) {
    for (const SslAltName& n : altNames)
      if (n.type == SslAltName::kIp && strcmp(n.value.c_str(), address.c_str()) == 0) return true;
    return false;
  }
  bool anyDns = false;
  for (const SslAltName& n : altNames) {
    if (n.type != SslAltName::kDns) continue;
    anyDns = true;
    if (nameMatches(host, n.value.c_str())) return true;
  }
  if (anyDns) return false;
  return commonName && nameMatches(host, commonName);
}

SslHostnameVerifier& SslHostnameVerifier::instance() {
  static SslHostnameVerifier v;
  return v;
}

void SslHostnameVerifier::verify(const SslCertChain& chain, const char* endpoint) {
  PLAT_ASSERT_THROW(chain.size() > 0);
  plat::String host = endpointHostPart(endpoint);
  const SslCertificate& leaf = *chain.front();
  std::vector<plat::String> names =
      SslCertificate::attributeValues(leaf.subjectAttributes(), kCommonName);
  const char* cn = names.size() == 1 ? names[0].c_str() : nullptr;
  if (!hostMatches(host.c_str(), leaf.altNames(), cn)) throw SslException(kHostMismatch);
}

SslPublicUsageVerifier& SslPublicUsageVerifier::instance() {
  static SslPublicUsageVerifier v;
  return v;
}

void SslPublicUsageVerifier::verify(const SslCertChain& chain, const char*) {
  PLAT_ASSERT_THROW(chain.size() > 0);
  const SslCertificate& leaf = *chain.front();
  if (!leaf.hasExtKeyUsage(kServerAuth))
    throw SslException(kBadCertUsage, "missing serverAuth ext usage");
  if (leaf.hasKeyUsage() && !(leaf.keyUsage() & (kKuDigitalSignature | kKuKeyEncipherment)))
    throw SslException(kBadCertUsage, "missing digitalSignature/keyEncipherment usage");
  if (chain.size() < 3) return;
  for (size_t i = 1; i + 1 < chain.size(); i++)
    if (chain[i]->hasExtKeyUsage() && !chain[i]->hasExtKeyUsage(kServerAuth))
      throw SslException(kBadCertUsage, "missing intermediate serverAuth ext usage");
}

SslPublicHttpsVerifier& SslPublicHttpsVerifier::instance() {
  static SslPublicHttpsVerifier v;
  return v;
}

void SslPublicHttpsVerifier::verify(const SslCertChain& chain, const char* endpoint) {
  SslHostnameVerifier::instance().verify(chain, endpoint);
  SslPublicUsageVerifier::instance().verify(chain, endpoint);
}

}  // namespace ssl
