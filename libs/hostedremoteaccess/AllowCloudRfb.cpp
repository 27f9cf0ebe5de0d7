#include "libs/hostedremoteaccess/AllowCloudRfb.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

namespace hostedremoteaccess {

namespace {

[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

// Made at start-up so that the configuration knows it before the command
// line is read.
[[maybe_unused]] plat::BoolParameter& madeEarly = allowCloudRfbParam();

}  // namespace

plat::BoolParameter& allowCloudRfbParam() {
  static plat::BoolParameter* p = new plat::BoolParameter(
      "AllowCloudRfb", plat::LocDesc("hostedremoteaccess_param_allowcloudrfb"), true);
  return *p;
}

}  // namespace hostedremoteaccess
