/*
 * Matches feedback entries and intersects two lists of them in two passes, one per direction,
 * because a "*" entry matches from the first argument only.
 */
#include "kqcore/libs/rtp/SdpRtcpFb.h"

namespace rtp {

namespace {

bool matchedBy(const std::vector<SdpRtcpFb>& list, const SdpRtcpFb& entry, bool strict) {
  for (const SdpRtcpFb& f : list)
    if (rtcpFbMatch(f, entry, strict)) return true;
  return false;
}

// Matching against `matchers` honours "*", but the duplicate check is strict: a "*" entry already
// in `out` must not hide a later one for payload type 96.
void addCommon(std::vector<SdpRtcpFb>& out, const std::vector<SdpRtcpFb>& matchers,
               const std::vector<SdpRtcpFb>& entries) {
  for (const SdpRtcpFb& e : entries)
    if (matchedBy(matchers, e, false) && !matchedBy(out, e, true)) out.push_back(e);
}

}  // namespace

SdpRtcpFb::SdpRtcpFb(int payloadType, const char* type, const char* subtype, const char* parameters)
    : payloadType(payloadType), type(type), subtype(subtype), parameters(parameters) {}

bool rtcpFbMatch(const SdpRtcpFb& first, const SdpRtcpFb& second, bool strict) {
  bool ptMatch = first.payloadType == second.payloadType || (first.payloadType == -1 && !strict);
  return ptMatch && first.type == second.type && first.subtype == second.subtype &&
         first.parameters == second.parameters;
}

std::vector<SdpRtcpFb> rtcpFbCommon(const std::vector<SdpRtcpFb>& a,
                                    const std::vector<SdpRtcpFb>& b) {
  std::vector<SdpRtcpFb> common;
  addCommon(common, a, b);
  addCommon(common, b, a);
  return common;
}

}  // namespace rtp
