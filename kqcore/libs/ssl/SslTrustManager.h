// Decides whether a certificate chain leads to a trusted certification
// authority, with trust anchors from the one lookup it owns. Used directly
// (a leaf with intermediates at a given time) and inside every TLS
// handshake (see MbedTlsEngine).
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class SslTrustManager {
 public:
  // An mbed TLS trust manager over `lookup`, with the strong profile.
  static std::unique_ptr<SslTrustManager> create(std::unique_ptr<SslCertLookup> lookup);
  virtual ~SslTrustManager() = default;

  // The verified chain, leaf first, completed with issuers from the lookup;
  // throws SslException on rejection. `intermediates` may be null.
  virtual SslCertChain validate(const SslCertificatePtr& leaf, const SslCertChain* intermediates,
                                plat::Time time) = 0;

  SslCertLookup& lookup() const noexcept { return *lookup_; }

  // 1 (default): SHA-256 or better, RSA keys of 2048 bits or more, the
  // named strong curves. 0: the relaxed profile (SHA-1, 1024-bit RSA).
  uint32_t strongProfile = 1;

 protected:
  explicit SslTrustManager(std::unique_ptr<SslCertLookup> lookup) : lookup_(std::move(lookup)) {}

  std::unique_ptr<SslCertLookup> lookup_;
};

// While it exists, certificate validity is judged at `time` (a wall-clock
// plat::Time) instead of now. Process-wide; validations run on one thread.
class VerifyTimeScope {
 public:
  explicit VerifyTimeScope(plat::Time time) : previous_(setVerifyClock(time)) {}
  ~VerifyTimeScope() { setVerifyClock(previous_); }
  VerifyTimeScope(const VerifyTimeScope&) = delete;
  VerifyTimeScope& operator=(const VerifyTimeScope&) = delete;

 private:
  plat::Time previous_;
};

}  // namespace ssl
