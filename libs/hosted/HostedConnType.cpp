/*
 * Turns a comma-separated list of connection names into bits, and lets an on/off setting stand for
 * such a list. parseConnTypes cuts the text at the commas and ORs together what connTypeBit finds
 * for each piece. The alias sets no bits itself: it turns a boolean into list text and passes that
 * to its base class.
 */
#include "libs/hosted/HostedConnType.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedConnType");

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

uint32_t connTypeBit(const char* begin, const char* end) {
  while (begin < end && isSpace(*begin)) ++begin;
  while (end > begin && isSpace(end[-1])) --end;
  size_t n = size_t(end - begin);
  struct Name {
    const char* text;
    uint32_t bit;
  };
  static const Name names[] = {
      {"PeerToPeer", kConnPeerToPeer}, {"UdpRelay", kConnUdpRelay}, {"TcpRelay", kConnTcpRelay}};
  // A piece ends at a comma or the terminator, so its length is compared first. That also keeps
  // "TcpRelayX" from matching by its first eight characters.
  for (const Name& name : names)
    if (std::strlen(name.text) == n && std::memcmp(name.text, begin, n) == 0) return name.bit;
  vlog.error("Unknown connection type: %s", plat::strDup(begin, int(n)).c_str());
  return 0;
}

}  // namespace

const char* const kAllConnTypesText = "PeerToPeer,UdpRelay,TcpRelay";

uint32_t parseConnTypes(const char* text) {
  if (!text) return 0;
  uint32_t types = 0;
  const char* piece = text;
  for (;;) {
    const char* comma = std::strchr(piece, ',');
    // The last piece runs to the terminator. "TcpRelay," therefore has a second, empty piece,
    // which is logged and adds no bit: the result is 4 | 0 = 4.
    const char* end = comma ? comma : piece + std::strlen(piece);
    types |= connTypeBit(piece, end);
    if (!comma) break;
    piece = comma + 1;
  }
  return types;
}

HostedDirectOfferAlias::HostedDirectOfferAlias(plat::ConfigParameter* target)
    : plat::ParameterAlias("_HostedDirectOffer", target) {}

bool HostedDirectOfferAlias::expand(const char* aliasName, const char* value,
                                    plat::ParamValueMap& out) {
  bool on = false;
  if (!value || !plat::parseBool(value, &on)) return false;
  return plat::ParameterAlias::expand(aliasName, on ? kAllConnTypesText : "TcpRelay", out);
}

}  // namespace hosted
