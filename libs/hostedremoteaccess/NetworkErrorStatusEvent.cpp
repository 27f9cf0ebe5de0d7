/*
 * Chooses the status event for a failed cloud request by comparing the failure's proxy reason with
 * the known reason codes. Each match supplies a solution and, but for one, a second sentence for
 * the description. An empty solution is then what selects the plain network warning instead of the
 * proxy error, so a reason added here needs a solution text to be shown as an error.
 */
#include "libs/hostedremoteaccess/NetworkErrorStatusEvent.h"

#include <cstring>
#include <string>

#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/loc/Localize.h"
#include "libs/hosted/HostedException.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"

namespace hostedremoteaccess {

namespace {

// The initialiser is there for its call, made when this file's statics are set up; the value
// itself is not read.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

// The recovery of a proxy error: the connection options page.
constexpr uint32_t kOptionsPage = 3;
const char* const kConnectionsPage = "connections";

}  // namespace

score::StatusEvent getNetworkErrorStatusEvent(const hosted::HostedException& failure,
                                              const char* id) {
  const char* reason = failure.proxyReason();
  std::string description;
  std::string solution;
  // Null and empty both mean that no proxy was at fault.
  if (reason && *reason) {
    description = LOC_TRANSLATE("hostedremoteaccess_proxy_desc1");
    const char* more = nullptr;
    if (std::strcmp(reason, io::ProxyError::kAuthenticationUnsupported) == 0) {
      more = LOC_TRANSLATE("hostedremoteaccess_proxy_desc2_unsupported_pass");
      solution = LOC_TRANSLATE("hostedremoteaccess_proxy_sol_reconfigure");
    } else if (std::strcmp(reason, io::ProxyError::kBadProtocol) == 0) {
      more = LOC_TRANSLATE("hostedremoteaccess_proxy_desc2_protocol");
      solution = LOC_TRANSLATE("hostedremoteaccess_proxy_sol_reconfigure");
    } else if (std::strcmp(reason, io::ProxyError::kConnectDenied) == 0) {
      more = LOC_TRANSLATE("hostedremoteaccess_proxy_desc2_permissions");
      solution = std::string(LOC_TRANSLATE("hostedremoteaccess_proxy_sol_reconfigure")) + " " +
                 LOC_TRANSLATE("hostedremoteaccess_proxy_sol_reconfigure_proxy");
    } else if (std::strcmp(reason, io::ProxyError::kAuthenticationFailed) == 0) {
      more = LOC_TRANSLATE("hostedremoteaccess_proxy_desc2_auth_failed");
      solution = LOC_TRANSLATE("hostedremoteaccess_proxy_sol_auth_required");
    } else if (std::strcmp(reason, io::ProxyError::kAuthenticationRequired) == 0) {
      // Sets no second sentence, so the description stays at the general first one.
      solution = LOC_TRANSLATE("hostedremoteaccess_proxy_sol_auth_required");
    }
    if (more) description.append(" ").append(more);
  }
  // A proxy failure the user cannot fix there (the proxy could not be
  // reached, the connection broke) reads as any network failure.
  if (!solution.empty())
    return score::StatusEvent(
        id, score::StatusEvent::kError, LOC_TRANSLATE("hostedremoteaccess_err_gen_title"),
        description.c_str(), solution.c_str(), kOptionsPage, kConnectionsPage);
  // Drops the description gathered above: an unmatched reason has filled in the first proxy
  // sentence but left the solution empty.
  return score::StatusEvent(id, score::StatusEvent::kWarning,
                            LOC_TRANSLATE("hostedremoteaccess_err_network_title"),
                            LOC_TRANSLATE("hostedremoteaccess_err_network_desc"),
                            LOC_TRANSLATE("hostedremoteaccess_err_network_sol"));
}

}  // namespace hostedremoteaccess
