/*
 * Turns the attribute list of a connect action into a PeerUserData. The loop picks out the element
 * types it knows and ignores others; the display name is composed afterwards, once the fields are
 * filled. Every plat::Exception on the way ends in one handler that logs it and returns null, so
 * callers must expect a null result.
 */
#include "libs/hosted/PeerUserData.h"

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/Bed.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedRendezvous");

// The result points into the map's own string and is valid only as long as that entry. An absent
// key and a null value both give null; a value of another type throws.
const char* optionalString(const BedMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->value) return nullptr;
  return it->value->asString().value.c_str();
}

}  // namespace

std::unique_ptr<PeerUserData> PeerUserData::fromAction(const BedMap& action) {
  try {
    std::unique_ptr<PeerUserData> user(new PeerUserData);
    bool found = false;
    for (const BedPtr& element : action.getSeqOrEmpty("any/attributes").value) {
      if (!element) throw BedBadType();
      BedMap& attribute = element->asMap();
      const char* type = attribute.get("/type").asString().value.c_str();
      if (plat::strCompare(type, "connection-broker/common/user-data") == 0) {
        auto anonymous = attribute.find("cnn/user-anonymous");
        user->anonymous =
            anonymous != attribute.end() && anonymous->value && anonymous->value->asBool().value;
        user->email = plat::String(optionalString(attribute, "cnn/user-email"));
        user->name = plat::String(optionalString(attribute, "cnn/user-name"));
        user->principalDisplayName =
            plat::String(optionalString(attribute, "cnn/principal-display-name"));
        // Conditions alone do not count as user data. If several user-data elements occur, the
        // last one's fields stand.
        found = true;
      } else if (plat::strCompare(type, "security/principal/conditions") == 0) {
        user->conditions = attribute.getSeqOrEmpty("scy/conditions").toStringSet();
      }
    }
    if (!found) throw plat::Exception("No user data");
    plat::DString display;
    // The anonymous flag wins over a name or e-mail that is also present, though both fields stay
    // filled.
    if (user->anonymous) {
      display.append("an anonymous user");
    } else if (!user->name.isNull()) {
      display.append(user->name);
      if (!user->email.isNull()) display.appendf(" <%s>", user->email.c_str());
    } else if (!user->email.isNull()) {
      display.append(user->email);
    }
    user->displayName = plat::String(display.c_str());
    return user;
  } catch (const plat::Exception& e) {
    // The partly filled object has already been released by its unique_ptr here.
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.debug("Error getting peer user: %.255s", text);
    return nullptr;
  }
}

}  // namespace hosted
