// The joined server's cloud credentials: its identity and secret in the
// directory, its team, and the principal it listens under at the rendezvous
// service, kept between runs in "CloudCredentials.bed".
//
// serverSecret and principalPassword are secrets: they go to the file and to
// the requests that need them, never to a log, a status or a command's
// output.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "libs/hosted/Bed.h"
#include "libs/hostedremoteaccess/CloudTeam.h"

namespace hostedremoteaccess {

struct SCredentialsData {
  SCredentialsData() = default;
  // Reads a stored map. A value that is not a map, a key of the wrong type
  // (BedBadType) or an incomplete record (plat::AssertionFail, thrown) throws.
  explicit SCredentialsData(const hosted::BedPtr& value);

  // The entries of the file, in its order.
  hosted::BedPtr toBed() const;

  bool isJoined() const noexcept { return !principal.isNull(); }

  CloudTeam team;
  plat::String serverId;
  plat::String serverName;
  plat::String serverSecret;
  plat::String principal;
  plat::String principalPassword;
  // Wall-clock time from which renewal is due; 0 at once, -1 none.
  int64_t renewFrom = -1;
  // Wall-clock time of the last renewal attempt; 0 never.
  int64_t lastRenewalTime = 0;
};

}  // namespace hostedremoteaccess
