/*
 * Turns a failure code into its fixed text and builds the exception's message from that text and
 * an optional detail. The table is indexed by the code itself, so its order must stay that of
 * SslErrorCode: a text inserted in the middle would shift the message of each code after it.
 */
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

// Code 23 keeps its historical wording: callers match on it.
const char* const kTexts[] = {
    "X.509 Error: Invalid certificate",
    "X.509 Error: Certificate not yet valid",
    "X.509 Error: Certificate expired",
    "X.509 Error: Unknown issuer or bad signature",
    "X.509 Error: Self-signed certificate not trusted",
    "X.509 Error: Certificate revoked",
    "X.509 Error: Certificate usage not correct",
    "X.509 Error: Signature does not meet minimum strength requirements",
    "SSL Error: SSL Connection Closed",
    "SSL Error: SSL certificate does not match intended host",
    "X.509 Error: The CRL distribution points do not contain a supported endpoint",
    "X.509 Error: Revocation information could not be fetched",
    "X.509 Error: Invalid CRL",
    "X.509 Error: CRL not yet valid",
    "X.509 Error: CRL expired",
    "X.509 Error: CRL not trusted",
    "SSL Error: Underlying stream truncated",
    "X.509 Error: Invalid key",
    "X.509 Error: Invalid OCSP response",
    "X.509 Error: OCSP response not yet valid",
    "X.509 Error: OCSP response expired",
    "X.509 Error: OCSP response not trusted",
    "X.509 Error: OCSP response could not be fetched",
    "X.509 Error: OCSP responser is not a responder for this certificate",
};

}  // namespace

const char* sslErrorText(uint32_t code) {
  // The bound comes from the table's size: with 24 texts, 23 gives the last one and 24 gives null.
  return code < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[code] : nullptr;
}

plat::String shownText(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof(text));
  return plat::String(text);
}

SslException::SslException(uint32_t code, const char* detail)
    : plat::Exception(sslErrorText(code)), code_(code) {
  // The detail goes in as an argument, not as the format, so a percent sign in it stays plain
  // text.
  if (detail) appendf(": %s", detail);
}

}  // namespace ssl
