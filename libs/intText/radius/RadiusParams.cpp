/*
 * Defines the RADIUS settings, each as a static object inside its accessor. Such an object is
 * built on the first call, so code running during static initialisation can use an accessor
 * without depending on the order of source files. An initialiser at the end registers the
 * translations and then calls every accessor once, which creates all the settings before main.
 */
#include "libs/intText/radius/RadiusParams.h"

#include <climits>

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/intText/radius/RadiusMessages.h"

namespace intText {

namespace {

// The position is the numeric value, so the order must agree with radius::kProtocolChap (0) and
// radius::kProtocolPap (1). The null ends the list.
const char* const kProtocols[] = {"CHAP", "PAP", nullptr};

}  // namespace

plat::StringParameter& radiusServerParam() {
  static plat::StringParameter p("RadiusServer", plat::LocDesc("intText_radius_server_param"), "");
  return p;
}

plat::BinaryParameter& radiusSecretParam() {
  // The default is null with length 0, so no shared secret is preset.
  static plat::BinaryParameter p("RadiusSecret", plat::LocDesc("intText_radius_secret_param"), 0,
                                 nullptr, false, nullptr, "secret");
  return p;
}

plat::StringParameter& radiusNasIdParam() {
  // As the default is not empty, requests carry a NAS-Identifier unless the setting is cleared.
  static plat::StringParameter p("RadiusNasId", plat::LocDesc("intText_radius_nasid_param"),
                                 "ktvqserver");
  return p;
}

plat::StringParameter& radiusPromptParam() {
  static plat::StringParameter p("RadiusPrompt", plat::LocDesc("intText_radius_prompt_param"), "");
  return p;
}

plat::StringParameter& radiusAddressParam() {
  static plat::StringParameter p("RadiusAddress", plat::LocDesc("intText_radius_address_param"),
                                 "");
  return p;
}

plat::EnumParameter& radiusAuthenticationProtocolParam() {
  static plat::EnumParameter p("RadiusAuthenticationProtocol",
                               plat::LocDesc("intText_radius_method_param"), "CHAP", kProtocols);
  return p;
}

plat::IntParameter& radiusTimeoutParam() {
  // Defaults to 60; the lower bound of 1 rules out zero and negative values.
  static plat::IntParameter p("RadiusTimeout", plat::LocDesc("intText_radius_timeout_param"), 60,
                              false, nullptr, 1, INT_MAX);
  return p;
}

plat::BoolParameter& radiusNormalizeUsernameParam() {
  static plat::BoolParameter p("RadiusNormalizeUsername",
                               plat::LocDesc("intText_radius_normalizeusername_param"), false);
  return p;
}

plat::BoolParameter& radiusAllowNonSystemUserParam() {
  static plat::BoolParameter p("RadiusAllowNonSystemUser",
                               plat::LocDesc("intText_radius_nonsystemuser_param"), false, true);
  return p;
}

plat::IntParameter& radiusRequestPacketsParam() {
  // Defaults to 4, within 1 to 10.
  static plat::IntParameter p("RadiusRequestPackets",
                              plat::LocDesc("intText_radius_request_packets_param"), 4, false,
                              nullptr, 1, 10);
  return p;
}

plat::IntParameter& radiusPacketIntervalParam() {
  static plat::IntParameter p("RadiusPacketInterval",
                              plat::LocDesc("intText_radius_request_packet_interval_param"), 1,
                              false, nullptr, 1, 10);
  return p;
}

namespace {

// Declared before main runs, so that every setting is known to the command
// line and the configuration files.
[[maybe_unused]] const bool declared = [] {
  // The texts go in before the settings whose descriptions name their keys. A new setting needs a
  // call in this list too, or it would not exist until something first used its accessor.
  registerRadiusTranslations();
  radiusServerParam();
  radiusSecretParam();
  radiusNasIdParam();
  radiusPromptParam();
  radiusAddressParam();
  radiusAuthenticationProtocolParam();
  radiusTimeoutParam();
  radiusNormalizeUsernameParam();
  radiusAllowNonSystemUserParam();
  radiusRequestPacketsParam();
  radiusPacketIntervalParam();
  return true;
}();

}  // namespace

}  // namespace intText
