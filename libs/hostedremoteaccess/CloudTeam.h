// The cloud team a joined server belongs to, as the directory describes it
// in every registration answer, and the small BED field helpers of the
// credentials file.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {
class JsonObject;
}

namespace hosted {
class BedMap;
}

namespace hostedremoteaccess {

struct CloudTeam {
  plat::String id;
  plat::String name;
  plat::String rootId;
  int maxServers = -1;
  int maxTechnicians = -1;
  int maxViewers = -1;
  int maxOdaViewers = -1;
  bool active = false;
  plat::StringSet roles;
  plat::StringSet restrictions;
};

// Reads the member "team" of a registration answer; a missing or mistyped
// required member throws plat::JsonException.
void readCloudTeam(const plat::JsonObject& team, CloudTeam& out);

// When `key` is present the field takes its text (another BED type throws
// BedBadType); when absent the field keeps its value.
void readOptionalString(const hosted::BedMap& map, plat::String& field, const char* key);
// Sets `key` only when the field is set.
void writeOptionalString(hosted::BedMap& map, const char* key, const plat::String& field);

}  // namespace hostedremoteaccess
