// Finding the sound server of a desktop user other than this process's own:
// the runtime directory, the native socket and the cookie. The environment
// is the desktop user's, a map from variable name to value.
#pragma once

#include <sys/types.h>

#include "kqcore/base/plat/String.h"

namespace aud {

// "$XDG_RUNTIME_DIR/pulse", else "/run/user/<uid>/pulse", else the
// "<machine id>-runtime" entry of the user's configuration; PulseException
// "Failed to find PulseAudio runtime directory" when that is no directory.
plat::String findPulseRuntimeDir(const plat::StringMap& env, uid_t uid);
// The first existing one of "$HOME/.pulse/<name>", "$HOME/.config/pulse/<name>",
// "$HOME/.pulse-<name>", "$HOME/.config/pulse-<name>"; else PulseException
// "Failed to find PulseAudio config: %s".
plat::String findPulseConfigFile(const plat::StringMap& env, const char* name);
// PULSE_COOKIE when the environment has it (even empty), else the "cookie"
// configuration file.
plat::String findPulseCookie(const plat::StringMap& env);
// "<runtime dir>/native" when something listens there, else PulseException
// "No PulseAudio socket at %s".
plat::String findPulseSocket(const plat::StringMap& env, uid_t uid);

// The first line of /etc/machine-id, else of /var/lib/dbus/machine-id, else
// the host name.
plat::String pulseMachineId();

}  // namespace aud
