#include "libs/hosted/BootstrapConfig.h"

#include <cstdint>
#include <memory>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

namespace {

plat::LogSrc vlog("BootstrapConfig");

const char* const kSignedData = "any/signed-data";
const char* const kSignature = "any/signed-data-signature";
const char* const kAlgorithm = "tvq/rsapss-sha256";

[[noreturn]] void fail(const char* detail) {
  throw HostedException(HostedException::kBootstrap, kCodeGeneralError, detail);
}

}  // namespace

BootstrapConfig::BootstrapConfig(const plat::MBuf<unsigned char>& bytes,
                                 ssl::SslTrustManager* trust, const char* sourceUrl,
                                 bool requireSigned) {
  try {
    build(bytes, trust, sourceUrl, requireSigned);
  } catch (HostedException&) {
    throw;
  } catch (BedException& e) {
    throw HostedException(HostedException::kBootstrap, kCodeBed, e.str());
  } catch (plat::Exception& e) {
    throw HostedException(HostedException::kBootstrap, kCodeGeneralError, e.str());
  }
}

void BootstrapConfig::build(const plat::MBuf<unsigned char>& bytes, ssl::SslTrustManager* trust,
                            const char* sourceUrl, bool requireSigned) {
  BedReader reader(bytes.length(), bytes.data());
  BedPtr top = decodeBed(reader, nullptr, true);
  BedMap& map = top->asMap();
  readValues(map.get(kSignedData).asMap());

  auto sigIt = map.find(kSignature);
  BedOpaque noSignature;
  const BedOpaque& signature =
      sigIt != map.value.end() && sigIt->value ? sigIt->value->asOpaque() : noSignature;
  isSigned_ = signature.value.length() > 0;
  if (!isSigned_) {
    if (!requireSigned) return;
    fail("Unable to find signature for Bootstrap");
  }
  if (!trust || !sourceUrl) fail("Bootstrap signature unverifiable");

  // Only the key itself may stand before the signed bytes, so that they
  // decode alone to what was signed.
  if (map.value.front().key != kSignedData) fail("Signed data is not first in Bootstrap");
  rdr::Bytes span = findRawBedValue(bytes.length(), bytes.data(), kSignedData);
  BedReader spanReader(span.length, span.data);
  spanReader.addString(kSignedData);
  BedPtr signedPart = decodeBed(spanReader, nullptr, true);
  const BedMap& signedData = signedPart->asMap();

  verify(signedData, signature, span, *trust, sourceUrl);
  readValues(signedData);
}

void BootstrapConfig::verify(const BedMap& signedData, const BedOpaque& signature, rdr::Bytes span,
                             ssl::SslTrustManager& trust, const char* sourceUrl) {
  plat::String pem = parameter(signedData, "certificates");
  ssl::SslCertChain certs = ssl::readPemCertificates(pem.length(), pem.c_str());
  if (certs.empty()) fail("Package has no issuing certificate");
  ssl::SslCertChain intermediates(certs.begin() + 1, certs.end());

  ssl::SslCertChain chain;
  try {
    chain = trust.validate(certs.front(), &intermediates, plat::getTime());
  } catch (plat::Exception& e) {
    vlog.debug("Bootstrap not issued by DuvuduZozave: %s", e.str());
    fail("Untrusted Bootstrap certificate");
  }
  try {
    io::EndpointUri uri;
    uri.parse(sourceUrl);
    ssl::SslPublicHttpsVerifier::instance().verify(chain, uri.host.c_str());
  } catch (plat::Exception& e) {
    vlog.debug("Bootstrap not valid for URL: %s", e.str());
    fail("Bootstrap certificate not valid for URL");
  }
  std::unique_ptr<crypto::RsaPublicKey> key(certs.front()->rsaPublicKey());

  plat::String algorithm = parameter(signedData, "algorithm");
  if (algorithm.isNull() || !plat::strStartsWithNoCase(algorithm, kAlgorithm) ||
      algorithm.length() != plat::strLen(kAlgorithm))
    fail("Signed with unsupported algorithm");
  try {
    key->verifyPss(signature.value.length(), signature.value.data(), span.length, span.data, 256,
                   true);
  } catch (plat::Exception&) {
    fail("Invalid signature");
  }
}

void BootstrapConfig::readValues(const BedMap& signedData) {
  parameters_.clear();
  for (const BedPtr& p : signedData.getSeqOrEmpty("any/parameters").value) {
    const BedMap& m = p->asMap();
    const plat::String& value = m.get("any/value").asString().value;
    parameters_[m.get("any/name").asString().value] = value;
  }
  validFrom_ = signedData.get("any/valid-from").asTime().value;
  bootstrapUris_.clear();
  for (const BedPtr& u : signedData.get("btp/bootstrap-uris").asSeq().value) {
    bootstrapUris_.push_back(u->asString().value);
    checkServiceUri(bootstrapUris_.back(), true);
  }
  configCount_ = int32_t(uint32_t(uint64_t(signedData.get("btp/config-count").asInt().value)));
  if (configCount_ < 1) fail("Invalid \"btp/config-count\", must be >= 1");
  discoveryUris_.clear();
  const plat::String& discovery = signedData.get("btp/initial-discovery-uri").asString().value;
  if (!discovery.empty()) {
    checkServiceUri(discovery, false);
    discoveryUris_.push_back(discovery);
  }
  // Saturated: a span of more than 29000 years is as good as forever, and
  // the product must not overflow.
  int64_t age = signedData.get("btp/max-age-secs").asInt().value;
  constexpr int64_t kMaxAgeSecs = INT64_MAX / plat::kTimeUnitsPerSec;
  maxAge_ = (age > kMaxAgeSecs    ? kMaxAgeSecs
             : age < -kMaxAgeSecs ? -kMaxAgeSecs
                                  : age) *
            plat::kTimeUnitsPerSec;
  int64_t backoff = signedData.get("btp/max-backoff-secs").asInt().value;
  maxBackoffSecs_ = backoff >= 2147483647 ? 2147483647 : backoff < 1 ? 0 : int(backoff);
}

bool BootstrapConfig::isValidNow() const {
  return plat::getTime() + 3600 * plat::kTimeUnitsPerSec >= validFrom_;
}

plat::String BootstrapConfig::parameter(const BedMap& signedData, const char* name) {
  for (const BedPtr& p : signedData.getSeqOrEmpty("any/parameters").value) {
    const BedMap& m = p->asMap();
    if (m.get("any/name").asString().value == name) return m.get("any/value").asString().value;
  }
  return plat::String();
}

void BootstrapConfig::checkServiceUri(const char* uri, bool allowHttp) {
  io::EndpointUri parsed;
  parsed.parse(uri);
  if (!parsed.query.isNull() || !parsed.fragment.isNull())
    throw plat::Exception(0, "Invalid URI query: %s", uri);
  // The scheme as written: the parser folds it to lower case.
  bool https = plat::strStartsWith(uri, "https://");
  bool http = allowHttp && plat::strStartsWith(uri, "http://");
  if (!https && !http) throw plat::Exception(0, "Invalid URI scheme: %s", uri);
  io::endpointHost(parsed.host, https ? 443 : 80);
}

}  // namespace hosted
