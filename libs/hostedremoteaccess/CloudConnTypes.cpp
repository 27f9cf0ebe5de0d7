/*
 * Defines two configuration parameters and reduces them to a bit mask of connection kinds. The
 * mask starts from the parsed type list and later steps only clear bits, so a kind missing from
 * the list cannot come back.
 */
#include "libs/hostedremoteaccess/CloudConnTypes.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

namespace hostedremoteaccess {

namespace {

// Initialisers within one source file run from top to bottom, so the messages are registered
// before the parameters below are created.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

// Known to the configuration before the command line is read.
[[maybe_unused]] plat::BoolParameter& relayEarly = allowCloudRelayParam();
[[maybe_unused]] plat::StringParameter& typesEarly = cloudConnTypesParam();

}  // namespace

plat::BoolParameter& allowCloudRelayParam() {
  // Created on the first call, which lets initialisers in other files use it, and never deleted,
  // so it stays valid during exit.
  static plat::BoolParameter* p = new plat::BoolParameter(
      "AllowCloudRelay", plat::LocDesc("hostedremoteaccess_param_allowcloudrelay"), true);
  return *p;
}

plat::StringParameter& cloudConnTypesParam() {
  static plat::StringParameter* p =
      new plat::StringParameter("_CloudConnTypes", "", hosted::kAllConnTypesText);
  // The older on/off switch of the same setting.
  static hosted::HostedDirectOfferAlias alias(p);
  return *p;
}

uint32_t allowedCloudConnTypes() {
  uint32_t types = hosted::parseConnTypes(cloudConnTypesParam().getValue().c_str());
  if (!allowCloudRelayParam()) types &= ~uint32_t(hosted::kConnUdpRelay | hosted::kConnTcpRelay);
  return types;
}

uint32_t effectiveCloudConnTypes(bool udpRelay) {
  uint32_t types = allowedCloudConnTypes();
  if (!udpRelay) types &= ~uint32_t(hosted::kConnUdpRelay);
  return types;
}

}  // namespace hostedremoteaccess
