/*
 * Registers itself under the name "FileTransfer" and gives each core passed to addModule a new
 * module.
 */
#include "libs/ft/SFeatureFileTransfer.h"

#include "libs/ft/SModuleFt.h"

namespace ft {

SFeatureFileTransfer::SFeatureFileTransfer(score::SFeatureManager* manager)
    : score::SFeature("FileTransfer", manager) {}

void SFeatureFileTransfer::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleFt(core), true);
}

}  // namespace ft
