// The host's update identifier: one random UUID kept in a file so that it
// survives restarts and reinstallation. The feature "HostUuid" offers
// "-createHostId", which makes sure the file exists and exits.
#pragma once

#include "kqcore/base/plat/String.h"
#include "libs/score/SFeature.h"

namespace plat {
class StringParameter;
}

namespace smisc {

constexpr const char* kUpdateIdPath = "/etc/tvq/updateid";

// `_UpdateIdFile`: where the identifier lives (environment variables are
// expanded).
plat::StringParameter& updateIdFileParam();

// The stored identifier, or a new one (saved unless noSave). Never fails:
// read and save errors are logged and the caller still gets 36 characters.
// A null path means `_UpdateIdFile`.
plat::String readUpdateId(bool noSave, const char* path = nullptr);
// Writes the value without a line end through a transacted file, with the
// file-creation mask 022 meanwhile; failures are logged, not thrown.
void saveUpdateId(const char* value, const char* path = nullptr);

class FeatureHostUuid : public score::SFeature {
 public:
  explicit FeatureHostUuid(score::SFeatureManager* manager);

  bool processArg(char*** cursor) override;
};

}  // namespace smisc
