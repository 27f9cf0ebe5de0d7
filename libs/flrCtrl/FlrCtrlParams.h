// The floor-control settings and the "flrCtrl_" catalogue.
#pragma once

namespace plat {
class BoolParameter;
class IntParameter;
}  // namespace plat

namespace flrCtrl {

// What a viewer without the extension may do while floor control is on.
enum LegacyMode { kLegacyRefused = 0, kLegacyViewOnly = 1, kLegacyWhileFree = 2 };

// `FloorControlEnable`.
plat::BoolParameter& enableParam();
// `FloorControlAllowLegacyClients`, 0 to 2 (LegacyMode).
plat::IntParameter& allowLegacyParam();

void registerTranslations();

}  // namespace flrCtrl
