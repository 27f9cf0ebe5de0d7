// The credentials file in the persistent key store. The store writes each
// file through a temporary copy, both mode 0600, and renames it into place,
// so a reader sees the old file or the new one and the secrets stay private.
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"
#include "libs/hosted/Bed.h"

namespace os {
class PersistentStore;
}

namespace hostedremoteaccess {

extern const char* const kCredentialsFileName;  // "CloudCredentials.bed"

class CredentialsStore {
 public:
  // With `owns` the store is deleted with this object; `name` null is
  // "CloudCredentials.bed".
  CredentialsStore(os::PersistentStore* store, bool owns, const char* name = nullptr);
  ~CredentialsStore();
  CredentialsStore(const CredentialsStore&) = delete;
  CredentialsStore& operator=(const CredentialsStore&) = delete;

  // The stored map, or empty: no file, a store error, or bytes that are not
  // exactly one BED map. Logs nothing.
  hosted::BedPtr read();
  // Store errors throw plat::Exception; the previous file then stays.
  void write(const hosted::BedValue& value);
  void erase();

  const char* name() const { return name_.c_str(); }

 private:
  std::unique_ptr<os::PersistentStore> owned_;
  os::PersistentStore* store_;
  plat::String name_;
};

}  // namespace hostedremoteaccess
