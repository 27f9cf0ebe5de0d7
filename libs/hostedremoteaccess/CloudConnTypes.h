// Which kinds of brokered connection the server accepts: `_CloudConnTypes`
// with `AllowCloudRelay` applied (hosted::HostedConnType bits).
#pragma once

#include <cstdint>

namespace plat {
class BoolParameter;
class StringParameter;
}  // namespace plat

namespace hostedremoteaccess {

plat::BoolParameter& allowCloudRelayParam();
plat::StringParameter& cloudConnTypesParam();

// Without `AllowCloudRelay` neither relay kind is accepted.
uint32_t allowedCloudConnTypes();
// What one listener offers: the UDP relay only while the UdpRelay feature
// is enabled.
uint32_t effectiveCloudConnTypes(bool udpRelay);

}  // namespace hostedremoteaccess
