// The product start-up: called by main before anything else runs. It fixes
// the process identity, derives the system and per-user configuration
// directories and the active profile, points the message catalogue at the
// translation directories, builds the version and about texts (the log
// header), sets the log defaults and creates the "stderr" and "file" log
// destinations, and optionally loads the configuration files.
//
// Everything here runs on the main thread before other threads exist; the
// values are then only read (the about texts are rebuilt when `Locale`
// changes).
#pragma once

#include "kqcore/base/plat/String.h"

namespace product {

// The maker's web address: the default of `_ProductUri` and the host of the
// acknowledgements page.
extern const char* const kMakerUri;

// The path component of every per-user directory of the system's programs
// ("/tmp/.<component>-<uid>", "$HOME/.<component>"): helpers that do not run
// the start-up set it themselves to find the server's sockets.
inline constexpr char kPathComp[] = "tvq";

// Set by the start-up (versionText and buildVersion by main, before it).
extern plat::String systemConfigDir;   // "/etc/tvq"
extern plat::String userDir;           // "$HOME/.tvq", expanded
extern plat::String profileDir;        // userDir, or userDir/profiles/<TVQ_PROFILE>
extern plat::String configProfileDir;  // profileDir, or .../profiles/<TVQ_CONFIG_PROFILE>
extern plat::String userConfigDir;     // configProfileDir + "/config.d"
extern plat::String userConfigFile;    // userConfigDir + "/" + application name
extern plat::String versionText;       // "0.1" when main set none
extern plat::String buildVersion;      // the version text when main set none
extern plat::String versionLine;       // display name, version, "x64", build time
extern plat::String osInfo;            // "OS: [distribution, ]<os>, <arch>"
extern plat::String aboutMarkup;       // the notices as HTML divisions
extern plat::String aboutText;         // the plain about text, wrapped at 79

// Start-up, in order: identity (application name, else the executable's base
// name without ".exe"; maker "Korvane"; path component "tvq"), HOME for root
// or when unset, the directories (created private; TVQ_PROFILE_DIR set to
// the profile directory), translation directories, version and about texts,
// log defaults and destinations, `_ProductUri`; with loadConfig the
// configuration store (priorities 5, 10, 40 into the global group); with
// enableFileLog the file destination. Throws plat::Exception "Error: could
// not find program executable" and the directory and file errors.
void init(const char* programPath, const char* appName, const char* displayNameKey,
          const char* defaultLog, bool enableFileLog, bool loadConfig);

// The executable's base name without a final ".exe" (ignoring case).
plat::String appNameFromExecutable(const char* path);

// A profile name made safe for a file name: bytes below 0x20, 0x7F and "/"
// become "-".
plat::String safeProfileName(const char* name);

// The catalogue of the product ("product_" keys); counted, registers once.
void registerTranslations();

}  // namespace product
