/*
 * Copies a team's JSON description into a plain struct, and moves optional strings between fields
 * and a BED map. Required members are fetched with calls that throw, while optional ones are
 * tested first and fall back to zero, null or the value already held.
 */
#include "libs/hostedremoteaccess/CloudTeam.h"

#include <climits>

#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/Bed.h"

namespace hostedremoteaccess {

namespace {

// A plan count: 0 when absent or not a number.
int planCount(const plat::JsonObject& plan, const char* name) {
  // The cast yields null for another JSON type, so a count sent as text reads as 0.
  auto v = plan.getOptional(name);
  auto* n = v ? dynamic_cast<plat::JsonNumber*>(v.get()) : nullptr;
  return n ? n->asInt() : 0;
}

// The per-team counts say "unlimited" with the largest value.
int perTeamCount(const plat::JsonObject& plan, const char* name) {
  // 2147483647 becomes 0, the same result as for an absent count; 25 stays 25.
  int n = planCount(plan, name);
  return n == INT_MAX ? 0 : n;
}

// Without the array `out` keeps its earlier contents, so a reused struct retains its old set.
void readStringSet(const plat::JsonObject& team, const char* name, plat::StringSet& out) {
  if (const plat::JsonArray* a = team.getOptionalArray(name)) out = a->toStringSet();
}

}  // namespace

void readCloudTeam(const plat::JsonObject& team, CloudTeam& out) {
  plat::SharedPtr<plat::JsonObject> plan = team.getObject("plan");
  auto id = team.getOptional("_id");
  auto* idText = id ? dynamic_cast<plat::JsonString*>(id.get()) : nullptr;
  // Unlike `rootId` below, a missing or non-string id resets the field to null.
  out.id = idText ? plat::String(idText->c_str()) : plat::String();
  out.name = plat::String(team.get("name")->asString().c_str());
  if (auto root = team.getOptional("rootId")) out.rootId = plat::String(root->asString().c_str());
  out.maxServers = planCount(*plan, "maxServers");
  out.maxTechnicians = planCount(*plan, "maxTechnicians");
  out.maxViewers = perTeamCount(*plan, "maxViewersPerTeam");
  out.maxOdaViewers = perTeamCount(*plan, "maxOdaViewersPerTeam");
  out.active = plan->get("_active")->asBool().value();
  readStringSet(team, "_restrictedReasons", out.restrictions);
  readStringSet(team, "_expandedRoles", out.roles);
}

void readOptionalString(const hosted::BedMap& map, plat::String& field, const char* key) {
  auto it = map.find(key);
  // An entry without a value counts as absent.
  if (it == map.end() || !it->value) return;
  field = plat::String(it->value->asString().value.c_str());
}

void writeOptionalString(hosted::BedMap& map, const char* key, const plat::String& field) {
  // Leaving the key out matches the reader above, which then keeps its field unchanged.
  if (!field.isNull()) map.setString(key, field.c_str());
}

}  // namespace hostedremoteaccess
