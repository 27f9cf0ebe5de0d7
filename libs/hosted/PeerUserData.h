// What the Rendezvous service tells about the viewer of a brokered
// connection: its user data and security conditions, as the rendezvous
// client reads them from the connect action.
#pragma once

#include "kqcore/base/plat/String.h"

namespace hosted {

struct PeerUserData {
  bool anonymous = false;
  plat::String email;
  plat::String name;
  // "an anonymous user", or the name and e-mail as the viewer gives them.
  plat::String displayName;
  plat::String principalDisplayName;
  plat::StringSet conditions;
};

}  // namespace hosted
