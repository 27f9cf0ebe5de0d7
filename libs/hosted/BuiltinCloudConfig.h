// The built-in "CloudConfig.pkg" resource: the cloud configuration package
// the build makes from the vendor certificates and bootstrap servers it was
// configured with (KQ_CLOUD_CERTIFICATES, KQ_CLOUD_BOOTSTRAP_URIS), or an
// inert package naming neither, with which the cloud is unavailable. It never
// carries a client certificate or key: those would be shared by every
// installation.
#pragma once

namespace hosted {

extern const char* const kCloudConfigName;  // "CloudConfig.pkg"

// Registers the package compiled into the program.
void registerBuiltinCloudConfig();

}  // namespace hosted
