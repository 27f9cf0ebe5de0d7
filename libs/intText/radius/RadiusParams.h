// The settings of the RADIUS back end, all in the group "Global".
//
// `RadiusSecret` is flagged secret: its value never reaches a log line, the
// dump, the help or the control channel. It holds the shared secret in the
// obfuscated stored-password form (plat::obfuscatePassword).
#pragma once

namespace plat {
class BinaryParameter;
class BoolParameter;
class EnumParameter;
class IntParameter;
class StringParameter;
}  // namespace plat

namespace intText {

// Comma-separated server entries, each a host or address with an optional
// port (1812 by default).
plat::StringParameter& radiusServerParam();
plat::BinaryParameter& radiusSecretParam();
// "ktvqserver"; empty sends the bind address instead.
plat::StringParameter& radiusNasIdParam();
// The password prompt; its default is the translation of
// "intText_radius_prompt_password", set at start-up. Empty: no prompt.
plat::StringParameter& radiusPromptParam();
// The address requests are sent from; empty for any.
plat::StringParameter& radiusAddressParam();
// "CHAP" (0) or "PAP" (1).
plat::EnumParameter& radiusAuthenticationProtocolParam();
plat::IntParameter& radiusTimeoutParam();
plat::BoolParameter& radiusNormalizeUsernameParam();
plat::BoolParameter& radiusAllowNonSystemUserParam();
plat::IntParameter& radiusRequestPacketsParam();
plat::IntParameter& radiusPacketIntervalParam();

}  // namespace intText
