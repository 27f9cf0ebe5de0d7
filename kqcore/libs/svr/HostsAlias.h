// The viewer-address filter `IpClientAddresses` and its older name "Hosts".
// A "Hosts" list was written when the server had IPv4 peers only, so unless
// it already keeps IPv6 peers out it gets a rule rejecting "::/0" before its
// last rule.
#pragma once

#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace svr {

// `IpClientAddresses` (string, "+"), with the alias "Hosts" registered.
plat::StringParameter& ipClientAddressesParam();

class HostsAlias : public plat::ParameterAlias {
 public:
  explicit HostsAlias(plat::ConfigParameter* target);

  // False (nothing set) for a value that is not valid filter text.
  bool expand(const char* aliasName, const char* value, plat::ParamValueMap& out) override;

  // The `IpClientAddresses` text for a "Hosts" value; null for invalid text.
  static plat::String rewrite(const char* value);
};

}  // namespace svr
