// `AllowCloudRfb`: whether viewers may reach this server through the cloud
// services. Read by the cloud status command and the modules that report
// cloud problems.
#pragma once

namespace plat {
class BoolParameter;
}

namespace hostedremoteaccess {

plat::BoolParameter& allowCloudRfbParam();

}  // namespace hostedremoteaccess
