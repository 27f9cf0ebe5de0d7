/*
 * Holds a group as its semantics and a list of MIDs in the order read, and writes them back in
 * that order, while equality ignores order and repeats.
 */
#include "kqcore/libs/rtp/SdpGroup.h"

#include <algorithm>

#include "kqcore/libs/rtp/SdpText.h"

namespace rtp {

void SdpGroup::parse(const char* text) {
  std::vector<plat::String> fields = sdpFields(text);
  semantics = std::move(fields[0]);
  // Replaces any earlier MIDs: "BUNDLE a0 v1" leaves a0 and v1.
  mids.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
}

bool SdpGroup::contains(const char* mid) const {
  return std::any_of(mids.begin(), mids.end(), [&](const plat::String& m) { return m == mid; });
}

void SdpGroup::remove(const char* mid) {
  std::erase_if(mids, [&](const plat::String& m) { return m == mid; });
}

bool SdpGroup::operator==(const SdpGroup& other) const {
  if (!(semantics == other.semantics)) return false;
  // Both directions are needed: {a0} against {a0, v1} passes this loop and fails the next.
  for (const plat::String& m : mids)
    if (!other.contains(m)) return false;
  for (const plat::String& m : other.mids)
    if (!contains(m)) return false;
  return true;
}

void SdpGroup::write(rdr::OutStream& out) const {
  SdpTextOut text(out, true);
  text.line("a=group:%s", semantics.c_str());
  for (const plat::String& m : mids) text.append(" %s", m.c_str());
}

}  // namespace rtp
