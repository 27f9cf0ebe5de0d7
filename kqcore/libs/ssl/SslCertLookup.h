// Trusted certificates by subject name, asked for during chain validation.
// - SslCertLookupCustom: an in-memory store its owner fills; one
//   certificate per subject, the last added wins.
// - SslCertLookupSystemFile: the public certification authorities, from
//   "cacerts.pem" in the data directories or else the built-in resource of
//   that name, reloaded at the first find after each 15 minutes.
#pragma once

#include <map>
#include <memory>

#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class SslCertLookup {
 public:
  // The certificate with exactly that subject DER, or null.
  virtual SslCertificatePtr find(DerBytes subject) = 0;
  virtual ~SslCertLookup() = default;
};

class SslCertLookupCustom : public SslCertLookup {
 public:
  void addCertificate(const SslCertificatePtr& cert);
  SslCertificatePtr find(DerBytes subject) override;
  size_t size() const noexcept { return certs_.size(); }

 protected:
  void clear() { certs_.clear(); }

 private:
  // Byte order over the shorter length, the shorter first on a tie. The key
  // bytes are the stored certificate's own subject.
  struct KeyLess {
    bool operator()(DerBytes a, DerBytes b) const;
  };
  std::map<DerBytes, SslCertificatePtr, KeyLess> certs_;
};

class SslCertLookupSystemFile : public SslCertLookupCustom {
 public:
  static constexpr plat::Time kReloadInterval = 9000000000LL;
  static constexpr int kMaxFileSize = 16777216;

  static std::unique_ptr<SslCertLookupSystemFile> create();

  // Reloads when due; an untrusted, unreadable or missing source throws.
  SslCertificatePtr find(DerBytes subject) override;

 protected:
  SslCertLookupSystemFile() = default;
  void reload();

 private:
  plat::Time nextReload_ = 0;
};

}  // namespace ssl
