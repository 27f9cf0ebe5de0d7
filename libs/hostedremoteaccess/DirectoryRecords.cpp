/*
 * Turns the directory's parsed JSON into records, and the raw body of a refusal into sets of
 * texts. The readers differ in how strict they are. Registration and entry readers let a JSON
 * exception out when a required member is missing or of the wrong kind, and the entry reader also
 * returns null for an entry that cannot be identified. The error-list readers swallow
 * plat::Exception and return an empty set, since they run when a request has already failed.
 */
#include "libs/hostedremoteaccess/DirectoryRecords.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/Uuid.h"
#include "libs/hosted/HostedException.h"

namespace hostedremoteaccess {

namespace {

// The member's text, or null when it is absent or not a text.
plat::String optionalText(const plat::JsonObject& o, const char* name) {
  // `v` must stay in scope until the text is copied, because `s` only points into it.
  auto v = o.getOptional(name);
  auto* s = v ? dynamic_cast<plat::JsonString*>(v.get()) : nullptr;
  return s ? plat::String(s->c_str()) : plat::String();
}

// The strict counterpart of optionalText: a missing member or one of another kind throws, and the
// callers here let that pass.
plat::String requiredText(const plat::JsonObject& o, const char* name) {
  return plat::String(o.get(name)->asString().c_str());
}

// Every element's member `name`, when each is an object whose member, if
// present, is a text; else nothing at all.
plat::StringSet errorMembers(const plat::MBuf<unsigned char>& body, const char* contentType,
                             const char* name) {
  // The whole parse sits inside the try, so a body that is not JSON, a root that is not an object
  // and an "errors" that is not an array all end the same way.
  plat::StringSet out;
  try {
    auto v = plat::JsonValue::parse(body.data(), body.length(), contentType);
    auto errors = v->asObject().getArray("errors");
    for (const auto& e : errors->elements()) {
      auto member = e->asObject().getOptional(name);
      // An element without the member is skipped and does not spoil the list; a member that is not
      // a text throws and does.
      if (member) out.insert(plat::String(member->asString().c_str()));
    }
  } catch (const plat::Exception&) {
    // Drops what was already collected. For [{"code": "A"}, "plain"] the set holds "A" when the
    // second element fails, yet the result is empty: a list is taken whole or not at all.
    return plat::StringSet();
  }
  return out;
}

}  // namespace

// Members are written one by one, so after a throw the record may be partly filled; pass one that
// can be discarded. The offset is added to the service's time: if the service runs two minutes
// ahead the offset is -120 s, and a renewal at 10:00:00 becomes 09:58:00 on this computer.
void readRegistration(const plat::JsonObject& answer, plat::Time clockOffset,
                      SCredentialsData& record) {
  readCloudTeam(*answer.getObject("team"), record.team);
  record.serverId = requiredText(answer, "serverId");
  record.serverName = requiredText(answer, "name");
  // The secret and the principal's password are assigned even when the answer lacks them, so a
  // value the record held before is replaced by null. A caller that still needs the old one has to
  // keep it.
  record.serverSecret = optionalText(answer, "serverSecret");
  record.principal = requiredText(answer, "principalName");
  record.principalPassword = optionalText(answer, "principalPassword");
  // A time before the clock's start would not be kept in the credentials
  // file; renewal is due at once then.
  record.renewFrom = std::max<plat::Time>(0, answer.get("renewFrom")->asTime() + clockOffset);
}

// A member of another kind, such as the text "yes", counts as false and does not throw.
bool readPrincipalRefreshRequired(const plat::JsonObject& answer) {
  auto v = answer.getOptional("principalRefreshRequired");
  auto* b = v ? dynamic_cast<plat::JsonBool*>(v.get()) : nullptr;
  return b && b->value();
}

// There are two kinds of failure. A missing "name" or "teamId" throws, even for an entry that
// would be dropped anyway, because they are read before the identifier is checked. An entry that
// is well formed but cannot be identified gives null, so a caller can pass over it.
plat::SharedPtr<DirServerEntry> readDirServerEntry(const plat::JsonObject& answer) {
  plat::SharedPtr<DirServerEntry> entry(new DirServerEntry);
  if (auto id = answer.getOptional("serverId"))
    entry->serverId = plat::String(id->asString().c_str());
  entry->name = requiredText(answer, "name");
  entry->teamId = requiredText(answer, "teamId");
  if (auto p = answer.getOptional("serverPrincipal"))
    entry->serverPrincipal = plat::String(p->asString().c_str());
  // "host" only stands in when "serverId" is absent; with both present it is not even looked at.
  if (entry->serverId.isNull()) {
    if (auto host = answer.getOptional("host"))
      entry->serverId = plat::String(host->asString().c_str());
  }
  // Comes before "entryId" is read, so an entry without an identifier gives null even if its
  // "entryId" is missing too.
  if (entry->serverId.isNull()) return plat::SharedPtr<DirServerEntry>();
  // A text that is no UUID gives null, but a missing "entryId" throws from requiredText.
  if (!plat::Uuid::parse(entry->entryId, requiredText(answer, "entryId"))) {
    std::memset(entry->entryId, 0, sizeof entry->entryId);
    return plat::SharedPtr<DirServerEntry>();
  }
  if (auto data = answer.getOptional("data")) {
    // A "data" that is not an object is ignored and the entry is still returned with an empty map.
    if (auto* obj = dynamic_cast<plat::JsonObject*>(data.get())) {
      for (const auto& m : obj->members()) {
        // Only texts and arrays are kept. With {"a": "x", "g": ["1", "2", "3"], "n": 5} the map
        // gets a = "x" and g = "1,2,3", and the number is left out.
        if (auto* s = dynamic_cast<plat::JsonString*>(m.value.get())) {
          entry->data[m.name] = plat::String(s->c_str());
        } else if (auto* a = dynamic_cast<plat::JsonArray*>(m.value.get())) {
          plat::DString joined;
          // toStrings throws when an element is not a text, so ["1", 2] fails the whole entry and
          // not just this member.
          for (const plat::String& t : a->toStrings()) {
            // The separator goes in front of later elements only, so the result has no trailing
            // comma.
            if (joined.length()) joined.append(",");
            joined.append(t);
          }
          entry->data[m.name] = plat::String(joined.c_str());
        }
      }
    }
  }
  // An entryId of sixteen zero bytes is treated as no identifier. The check comes after "data", so
  // a bad array there throws before it is reached.
  static const unsigned char zero[16] = {};
  if (std::memcmp(entry->entryId, zero, 16) == 0) return plat::SharedPtr<DirServerEntry>();
  return entry;
}

plat::StringSet readErrorCodes(const plat::MBuf<unsigned char>& body, const char* contentType) {
  return errorMembers(body, contentType, "code");
}

// Other refusals return before the body is parsed. error.code() must not be null, since strcmp
// reads it.
plat::StringSet readErrorFields(const hosted::HostedException& error,
                                const plat::MBuf<unsigned char>& body, const char* contentType) {
  if (std::strcmp(error.code(), "HTTPBadRequest") != 0) return plat::StringSet();
  return errorMembers(body, contentType, "field");
}

}  // namespace hostedremoteaccess
