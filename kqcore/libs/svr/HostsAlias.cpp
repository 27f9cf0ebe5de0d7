/*
 * Converts "Hosts" lists into `IpClientAddresses` text. Setting the alias calls expand, which lets
 * rewrite parse and adjust the list and then passes the result to the base class. The alias is
 * registered by a static object during start-up, which also creates the parameter it points to.
 */
#include "kqcore/libs/svr/HostsAlias.h"

#include <cstring>

#include "kqcore/base/io/IpFilter.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

[[maybe_unused]] int translations = registerTranslations();

// Whether a peer of IPv6 could get past the rules before one keeps all of
// them out.
bool mayAdmitIpv6(const io::IpFilter& filter) {
  for (const io::IpFilter::Rule& r : filter.rules) {
    bool any = r.mask.length() == 0;
    bool allV6 = r.mask.length() == 16 && r.mask.matchesAll();
    if (r.action == io::IpFilter::REJECT) {
      // Order matters, since the first deciding rule wins: "-::/0,+" ends here, while
      // "?fe80::/10,-" is found to admit IPv6 before its "-" is reached.
      if (any || allV6) return false;
    } else if (any || r.mask.length() == 16) {
      return true;
    }
  }
  return false;
}

struct HostsRegistration {
  HostsRegistration() { static HostsAlias alias(&ipClientAddressesParam()); }
} hostsRegistration;

}  // namespace

plat::StringParameter& ipClientAddressesParam() {
  static plat::StringParameter* p = new plat::StringParameter(
      "IpClientAddresses", plat::LocDesc("svr_param_ipclientaddresses"), "+");
  return *p;
}

HostsAlias::HostsAlias(plat::ConfigParameter* target) : plat::ParameterAlias("Hosts", target) {}

plat::String HostsAlias::rewrite(const char* value) {
  // Without this case the default "+" would come out as "-::/0,+".
  if (std::strcmp(value, "+") == 0) return plat::String(value);
  io::IpFilter filter(value);
  if (!filter.valid()) return plat::String();
  if (mayAdmitIpv6(filter) && !filter.rules.empty()) {
    io::IpFilter::Rule rejectV6{io::IpFilter::REJECT, io::NetMask("::/0")};
    // The position end() - 1 needs at least one rule, hence the check for an empty list above.
    filter.rules.insert(filter.rules.end() - 1, rejectV6);
  }
  return filter.toString();
}

bool HostsAlias::expand(const char* aliasName, const char* value, plat::ParamValueMap& out) {
  if (!value) return true;
  plat::String text = rewrite(value);
  if (text.isNull()) return false;
  return plat::ParameterAlias::expand(aliasName, text.c_str(), out);
}

}  // namespace svr
