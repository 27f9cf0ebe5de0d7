// The record by which a viewer connection is described to the user
// interface and to command-line clients of the control channel.
#pragma once

#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace svr {
class SConn;
}

namespace score {

struct ConnInfo {
  plat::String userName;
  // The transport's display name.
  plat::String address;
  plat::String peerEndpoint;
  plat::String localEndpoint;
  // Canonical permission text.
  plat::String permissions;
  // "System", "Admin", "ViewOnly", "InputOnly", "Standard", "Guest",
  // "Anonymous", or another text.
  plat::String userClass;
};

// Wire form: the six fields in order, each a U8 length and the bytes (a
// null field is written as length 0; longer texts are cut at 255 bytes).
void writeConnInfo(const ConnInfo& info, rdr::OutStream& out);
// Texts are repaired to valid UTF-8.
void readConnInfo(ConnInfo& info, rdr::InStream& in);

// From the connection's session and transport; fields it lacks stay null.
ConnInfo makeConnInfo(svr::SConn& conn);

// The user as shown to people: a system account's full name, the localised
// name of a built-in class, or else the user name. Never fails.
plat::String getConnInfoLocUser(const ConnInfo& info);

}  // namespace score
