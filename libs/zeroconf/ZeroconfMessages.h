// The catalogue of the advertisement texts ("zeroconf_" keys); counted,
// registers once.
#pragma once

namespace zeroconf {
void registerZeroconfMessages();
}
