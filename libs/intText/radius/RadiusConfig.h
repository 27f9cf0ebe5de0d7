// Reading the RADIUS settings: the server list and the configuration check
// behind the "RadiusErr" status event.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace intText {

// The entries of a `RadiusServer` text: split at ",", blanks, tabs, CR and
// LF trimmed at both ends, empty pieces dropped.
std::vector<plat::String> radiusServerEntries(const char* text);

// The problems of the current RADIUS settings, in the order server, secret,
// client address: each "- " and its translated text, a line feed before
// every one but the first. Empty (not null) when the settings are usable.
// Never throws.
plat::String radiusConfigProblems();

}  // namespace intText
