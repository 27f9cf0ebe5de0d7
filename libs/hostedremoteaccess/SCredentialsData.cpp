/*
 * Converts the credentials record to and from a Bed map, with one key per field, so that it can be
 * kept in a file. Reading takes whatever entries are there and then checks the whole record, so an
 * incomplete map ends in an exception and not in a half-filled object. Writing uses the same keys.
 */
#include "libs/hostedremoteaccess/SCredentialsData.h"

#include "kqcore/base/plat/Exception.h"

namespace hostedremoteaccess {

namespace {

const char* const kMyId = "cloud/my-id";
const char* const kMyName = "cloud/my-name";
const char* const kMySecret = "cloud/my-secret";
const char* const kTeamId = "cloud/team-id";
const char* const kTeamName = "cloud/team-name";
const char* const kPrincipal = "cloud/principal";
const char* const kPrincipalPassword = "cloud/principal-password";
const char* const kRenewFrom = "cloud/principal-renew-from";
const char* const kLastRenewal = "cloud/last-renewal-time";

// A missing key, or one without a value, leaves the field at its default. For renewFrom that
// default is -1, which the constructor then refuses; for lastRenewalTime it is 0, which it
// accepts.
void readOptionalTime(const hosted::BedMap& map, int64_t& field, const char* key) {
  auto it = map.find(key);
  if (it != map.end() && it->value) field = it->value->asTime().value;
}

}  // namespace

SCredentialsData::SCredentialsData(const hosted::BedPtr& value) {
  if (!value) throw plat::Exception("No credentials");
  const hosted::BedMap& map = value->asMap();
  readOptionalString(map, serverId, kMyId);
  readOptionalString(map, serverName, kMyName);
  readOptionalString(map, serverSecret, kMySecret);
  readOptionalString(map, team.id, kTeamId);
  readOptionalString(map, team.name, kTeamName);
  readOptionalString(map, principal, kPrincipal);
  readOptionalString(map, principalPassword, kPrincipalPassword);
  readOptionalTime(map, renewFrom, kRenewFrom);
  readOptionalTime(map, lastRenewalTime, kLastRenewal);
  // A time before the epoch is never written back: it reads as never.
  if (lastRenewalTime < 0) lastRenewalTime = 0;
  // A renewFrom of 0 (due at once) passes; -1 (none) does not.
  if (!(serverId && serverName && serverSecret && team.name && team.id && principal &&
        principalPassword && renewFrom >= 0))
    throw plat::AssertionFail(
        "serverId && serverName && serverSecret && team.name && team.id && principal && "
        "principalPassword && renewFrom >= 0",
        __FILE__, __LINE__);
}

hosted::BedPtr SCredentialsData::toBed() const {
  auto* map = new hosted::BedMap;
  hosted::BedPtr out(map);
  writeOptionalString(*map, kMyId, serverId);
  writeOptionalString(*map, kMyName, serverName);
  writeOptionalString(*map, kMySecret, serverSecret);
  writeOptionalString(*map, kTeamId, team.id);
  writeOptionalString(*map, kTeamName, team.name);
  writeOptionalString(*map, kPrincipal, principal);
  writeOptionalString(*map, kPrincipalPassword, principalPassword);
  // A renewFrom of -1 is left out of the map, and a map without that key is refused when it is
  // read back.
  if (renewFrom >= 0) map->setTime(kRenewFrom, renewFrom);
  if (lastRenewalTime >= 0) map->setTime(kLastRenewal, lastRenewalTime);
  return out;
}

}  // namespace hostedremoteaccess
