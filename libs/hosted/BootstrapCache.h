// The last signed bootstrap configuration fetched from a bootstrap server,
// kept in the persistent store as "BootstrapCache.pkg" so that a restarted
// process can serve it while it is young enough, and so that the next
// fetches start with the server that delivered it.
//
// The file is a package of four sections: "BootstrapCache" (the
// configuration's bytes as received), "ExpiryTime" (the expiry and
// prefer-until times, u64 big-endian each), "SourceUrl" and
// "VendorConfigChecksum" (the vendor package it was written under). A file
// that does not read back, does not verify, was written under another vendor
// package or claims to stay valid longer than its configuration allows is
// dropped and erased. Nothing here throws.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hosted/BootstrapConfig.h"

namespace os {
class PersistentStore;
}

namespace hosted {

class VendorConfig;

extern const char* const kBootstrapCacheKey;  // "BootstrapCache.pkg"

class BootstrapCache {
 public:
  // Reads the file at once. `store` may be null (memory only); neither is
  // owned and both must outlive the cache.
  BootstrapCache(os::PersistentStore* store, const VendorConfig* vendorConfig);
  BootstrapCache(const BootstrapCache&) = delete;
  BootstrapCache& operator=(const BootstrapCache&) = delete;

  // A configuration is held and its expiry time lies ahead.
  bool isValid() const;
  // The prefer-until time lies ahead.
  bool isPreferred() const;
  // Keeps a signed configuration (`bytes` as received from `sourceUrl`) and
  // rewrites the file; an unsigned one is logged and ignored.
  void update(const plat::SharedPtr<BootstrapConfig>& config,
              const plat::MBuf<unsigned char>& bytes, const char* sourceUrl, plat::Time expiryTime,
              plat::Time preferUntil);
  // Erases the file and empties the cache.
  void clear();

  const plat::SharedPtr<BootstrapConfig>& config() const noexcept { return config_; }
  const plat::String& sourceUrl() const noexcept { return sourceUrl_; }
  plat::Time expiryTime() const noexcept { return expiryTime_; }
  plat::Time preferUntil() const noexcept { return preferUntil_; }

 private:
  void read();
  void write(const plat::MBuf<unsigned char>& bytes);
  void erase();

  plat::Time expiryTime_ = 0;
  plat::Time preferUntil_ = 0;
  plat::SharedPtr<BootstrapConfig> config_;
  plat::String sourceUrl_;
  os::PersistentStore* store_;
  const VendorConfig* vendorConfig_;
};

}  // namespace hosted
