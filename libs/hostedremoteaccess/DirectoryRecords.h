// The directory's answers: a registration (the server's credentials), a
// server's directory entry, and the error lists of a refused request.
#pragma once

#include <map>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"

namespace plat {
class JsonObject;
}

namespace hosted {
class HostedException;
}

namespace hostedremoteaccess {

struct DirServerEntry {
  unsigned char entryId[16] = {};
  plat::String serverId;
  plat::String name;
  plat::String teamId;
  plat::String serverPrincipal;
  std::map<plat::String, plat::String, plat::StringLess> data;
};

// Fills `record` from a register or renew answer; "renewFrom" is moved by
// `clockOffset` (this computer's clock minus the service's) into local time.
// A missing or mistyped required member throws plat::JsonException.
void readRegistration(const plat::JsonObject& answer, plat::Time clockOffset,
                      SCredentialsData& record);
// The answer's "principalRefreshRequired", false unless it is true.
bool readPrincipalRefreshRequired(const plat::JsonObject& answer);
// Null when the entry has no server identifier or no valid "entryId".
plat::SharedPtr<DirServerEntry> readDirServerEntry(const plat::JsonObject& answer);

// The "code" texts of a refusal's "errors"; empty on any failure.
plat::StringSet readErrorCodes(const plat::MBuf<unsigned char>& body, const char* contentType);
// The "field" texts, only for a "HTTPBadRequest" refusal.
plat::StringSet readErrorFields(const hosted::HostedException& error,
                                const plat::MBuf<unsigned char>& body, const char* contentType);

}  // namespace hostedremoteaccess
