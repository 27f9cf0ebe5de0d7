/*
 * Sets or clears the process-wide factory for protocol version 6 as the feature is switched on or
 * off.
 */
#include "libs/smisc/SFeatureRfb6.h"

#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SProtoV6.h"

namespace smisc {

SFeatureRfb6::SFeatureRfb6(score::SFeatureManager* manager) : score::SFeature("Rfb6", manager) {}

SFeatureRfb6::~SFeatureRfb6() {
  // Clears the entry whatever the feature's state, so the registration ends with the feature.
  rfb::registerSProtoFactory(6, nullptr);
}

void SFeatureRfb6::onEnabledChanged() {
  rfb::registerSProtoFactory(6, isEnabled() ? &rfb::SProtoV6Factory::instance() : nullptr);
  score::SFeature::onEnabledChanged();
}

}  // namespace smisc
