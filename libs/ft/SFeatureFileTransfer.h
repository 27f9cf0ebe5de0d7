// The feature "FileTransfer": one file-transfer module per server core.
#pragma once

#include "libs/score/SFeature.h"

namespace ft {

class SFeatureFileTransfer : public score::SFeature {
 public:
  explicit SFeatureFileTransfer(score::SFeatureManager* manager);
  void addModule(score::SModuleMgr* core) override;
};

}  // namespace ft
