// The feature "ImportOldConfig": at construction, rewrites the obfuscated
// passwords of older installations in the user preference file into salted
// hashes, before any configuration is loaded. `Password` keeps its classic
// form while the settings in the file may offer the classic password type,
// which needs the text back.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureImportOldConfig : public score::SFeature {
 public:
  // A null path means the product's user preference file.
  explicit FeatureImportOldConfig(score::SFeatureManager* manager, const char* path = nullptr);
};

// The import itself; never throws for file or conversion problems. The
// file, which holds passwords, is rewritten 0600 through a transacted write.
void importOldPasswords(const char* path);

}  // namespace smisc
