// The user preference file held in memory while the parameter aliases of the
// global group move their settings to the current names; written back only
// when something changed.
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/String.h"

namespace smisc {

class FileCanonicalize : public plat::Configuration::CanonicalizeCallback {
 public:
  // Reads the file; a missing or unreadable one throws plat::Exception.
  explicit FileCanonicalize(const char* path);
  // Writes the map back over the file when it was modified; a failure is
  // logged and leaves the file as it was.
  ~FileCanonicalize() override;

  bool getValue(const char* name, plat::String* out) override;
  void setValue(const char* name, const char* value) override;
  void removeValue(const char* name) override;

  bool modified() const noexcept { return modified_; }

 private:
  plat::String path_;
  plat::ParamValueMap values_;
  bool modified_ = false;
};

// Rewrites the preference file at `path` so that it names no alias of the
// global group. Silent when the file cannot be read.
void canonicalizePreferenceFile(const char* path);

}  // namespace smisc
