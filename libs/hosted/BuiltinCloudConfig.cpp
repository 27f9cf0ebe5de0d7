/*
 * Embeds the package file named by KQ_CLOUD_CONFIG_FILE in the program and registers it as a
 * resource, its size being the distance between two symbols.
 */
#include "libs/hosted/BuiltinCloudConfig.h"

#include <cstdint>

#include "kqcore/base/plat/BuiltinResources.h"

KQ_INCBIN(kqBuiltinCloudConfig, KQ_CLOUD_CONFIG_FILE);

namespace hosted {

const char* const kCloudConfigName = "CloudConfig.pkg";

void registerBuiltinCloudConfig() {
  plat::registerBuiltinResource(kCloudConfigName,
                                uint32_t(kqBuiltinCloudConfigEnd - kqBuiltinCloudConfig),
                                kqBuiltinCloudConfig);
}

}  // namespace hosted
