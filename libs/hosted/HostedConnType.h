// The kinds of brokered connection a server accepts: a comma-separated list
// of names in the settings, a small bit set inside.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/ParameterAlias.h"

namespace plat {
class ConfigParameter;
}

namespace hosted {

// Bits, combined with OR.
enum HostedConnType : uint32_t {
  kConnPeerToPeer = 1,  // "PeerToPeer": direct UDP between viewer and server
  kConnUdpRelay = 2,    // "UdpRelay": UDP through a TURN relay
  kConnTcpRelay = 4,    // "TcpRelay": TCP through a Data-Relay server
};

// The list that accepts every kind.
extern const char* const kAllConnTypesText;  // "PeerToPeer,UdpRelay,TcpRelay"

// The bit set of a list (null: 0). Names are exact; surrounding white space
// is dropped; an unknown or empty name is logged and skipped.
uint32_t parseConnTypes(const char* text);

// "_HostedDirectOffer", the older on/off switch: on accepts every kind,
// off only the TCP relay. Registered in the global group for `target`.
class HostedDirectOfferAlias : public plat::ParameterAlias {
 public:
  explicit HostedDirectOfferAlias(plat::ConfigParameter* target);
  // False (nothing set) for a null value or one that is not a boolean.
  bool expand(const char* aliasName, const char* value, plat::ParamValueMap& out) override;
};

}  // namespace hosted
