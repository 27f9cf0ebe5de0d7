// Who a brokered viewer is, as the Rendezvous service tells it in the
// attributes of a connect action: the user's name and e-mail, whether it is
// anonymous, its principal's display name and its security conditions (such
// as "vessin").
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"

namespace hosted {

class BedMap;

struct PeerUserData {
  bool anonymous = false;
  plat::String email;
  plat::String name;
  // "an anonymous user"; else the name, with " <email>" when both are
  // given; else whichever of the two there is; else empty.
  plat::String displayName;
  plat::String principalDisplayName;
  plat::StringSet conditions;

  // From the action's "any/attributes". Null, logged, when they hold no
  // user data or cannot be read: the connection goes on without.
  static std::unique_ptr<PeerUserData> fromAction(const BedMap& action);
};

}  // namespace hosted
