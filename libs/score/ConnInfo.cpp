/*
 * Collects what a connection's session and transport tell about it, moves that record over a
 * stream, and picks the name to show for its user. makeConnInfo leaves null whatever the
 * connection lacks. The wire form has no null, so such a field comes back from readConnInfo as an
 * empty string. getConnInfoLocUser accepts both kinds of record.
 */
#include "libs/score/ConnInfo.h"

#include <cstring>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/score/ScoreTranslations.h"

namespace score {

namespace {

// Registers the translations while the program starts, so the keys used below are known without a
// call by the user of this code; the comma expression only supplies a value to initialise with.
[[maybe_unused]] const int registered = (registerTranslations(), 0);

const char* orEmpty(const plat::String& s) {
  return s.isNull() ? "" : s.c_str();
}

plat::String copyOf(const char* text) {
  return text ? plat::String(text) : plat::String();
}

// The account's full name (the first field of its comment), else null.
plat::String systemDisplayName(const char* user) {
  try {
    os::UserInfo record;
    os::lookupUser(record, true, user, 0);
    const char* gecos = record.pw.pw_gecos;
    // Cuts at the first comma: "Full Name,Room 5" gives the 9 characters "Full Name". An empty
    // first field counts as no name.
    if (gecos && *gecos && *gecos != ',') return plat::strDup(gecos, int(std::strcspn(gecos, ",")));
  } catch (plat::Exception&) {
  }
  return plat::String();
}

}  // namespace

void writeConnInfo(const ConnInfo& info, rdr::OutStream& out) {
  // The order is the wire format: the list in readConnInfo must match it, as no field names are
  // sent.
  for (const plat::String* s : {&info.userName, &info.address, &info.peerEndpoint,
                                &info.localEndpoint, &info.permissions, &info.userClass})
    out.writeString8(orEmpty(*s));
}

void readConnInfo(ConnInfo& info, rdr::InStream& in) {
  for (plat::String* s : {&info.userName, &info.address, &info.peerEndpoint, &info.localEndpoint,
                          &info.permissions, &info.userClass})
    *s = in.readString8(true);
}

ConnInfo makeConnInfo(svr::SConn& conn) {
  ConnInfo info;
  // Without a session the user name, permissions and class all stay null.
  if (kqauth::SSessionWithPerms* session = conn.getSessionWithPerms()) {
    info.userName = copyOf(session->getUserName());
    info.permissions = copyOf(session->getPermissions().toString());
    info.userClass = copyOf(session->getRole());
  }
  if (io::Io* io = conn.getIo()) {
    info.address = copyOf(io->displayName());
    info.peerEndpoint = copyOf(io->peerEndpoint());
    info.localEndpoint = copyOf(io->myEndpoint());
  }
  return info;
}

plat::String getConnInfoLocUser(const ConnInfo& info) {
  struct Named {
    const char* userClass;
    const char* key;
  };
  static const Named kNamed[] = {
      {"Admin", "score_connectioninfo_adminuser"},
      {"ViewOnly", "score_connectioninfo_viewonlyuser"},
      {"InputOnly", "score_connectioninfo_inputonlyuser"},
      {"Standard", "score_connectioninfo_standarduser"},
      {"Guest", "score_connectioninfo_guestuser"},
      {"Anonymous", "score_connectioninfo_anonymoususer"},
  };
  const char* cls = orEmpty(info.userClass);
  // A system account whose full name is not found falls through; "System" is not in the table, so
  // the user name is returned.
  if (std::strcmp(cls, "System") == 0 && !info.userName.isNull()) {
    plat::String shown = systemDisplayName(info.userName.c_str());
    if (!shown.isNull()) return shown;
  }
  // A null class is compared as "" and matches no entry, so it also ends at the user name.
  for (const Named& n : kNamed)
    if (std::strcmp(cls, n.userClass) == 0) return plat::String(LOC_TRANSLATE(n.key));
  return info.userName;
}

}  // namespace score
