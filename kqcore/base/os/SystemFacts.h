// Facts about the machine: host names, operating-system and architecture
// texts, the Linux distribution, the hardware product name and chassis class,
// and the process environment. (Seed bytes are os::getEntropy, Entropy.h; the
// call stack is os::getStackTrace, PlatHooks.h.)
//
// The readers never throw for a missing or unreadable file: they give null,
// false or a fallback. Those that read files take an optional `root` under
// which the absolute paths are looked up (null: the real root), so tests can
// point them at a small fixture tree. Each call reads afresh, except
// getChassisType, which reads once per process.
#pragma once

#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
}

namespace os {

// gethostname cut at the first ".", or empty.
plat::String getShortHostName();
// The host name; when it holds no ".", the canonical name of the first
// getaddrinfo answer when there is one.
plat::String getFullHostName();
// PRETTY_HOSTNAME of /etc/machine-info when not empty, else the short name.
plat::String getPrettyHostName(const char* root = nullptr);

// The first line of /sys/devices/virtual/dmi/id/product_name, or null.
plat::String getProductName(const char* root = nullptr);
// "DESKTOP", "LAPTOP", "ALL_IN_ONE", "RACK" or null, from the SMBIOS chassis
// type; read once per process.
const char* getChassisType();
// The same, read afresh under `root`.
const char* readChassisType(const char* root);
// The class of one SMBIOS chassis type, or null.
const char* chassisClass(int type);

// "Linux <kernel release up to its first '-'>"; on a uname failure the
// error text.
plat::String getOsName();
// The text for one kernel release.
plat::String osNameForRelease(const char* release);
// The architecture in the distribution's words ("amd64", "i386", "arm64",
// else the machine name), into buf; on a uname failure the error text.
const char* getArchName(char* buf, int size);

// The distribution's name and version, or null: /etc/os-release (NAME,
// VERSION_ID), then /etc/lsb-release (DISTRIB_ID, DISTRIB_RELEASE), then the
// *-release / *_version files of the known distributions in /etc.
plat::String getDistroName(const char* root = nullptr);
// /etc/os-release names "debian" (any case) in ID or ID_LIKE.
bool isDebianLike(const char* root = nullptr);

// One KEY=VALUE line of a shell-style file: the value without its quotes
// (null when the line has no "=" or a quote is not closed); in double quotes
// a backslash escapes ", $, ', \ and `. *key receives the text before the
// "=" (the whole line when there is none). The end of the stream throws
// rdr::EndOfStream.
plat::String readEnvFileLine(rdr::InStream& in, plat::String* key);
// "<name> <version>" from the last values of the two keys; false when the
// file or either key is missing.
bool readOsReleaseFile(const char* path, const char* nameKey, const char* versionKey,
                       plat::String* out);
// The name and version in the first line of a release file ("Fedora release
// 38 (Thirty Eight)" gives "Fedora 38"); with `distro`, a line of just a
// version gives "<Distro> <first word>". False when nothing usable is found.
bool parseReleaseFile(const char* path, const char* distro, plat::String* out);

// setenv with overwrite; unsetenv; an empty environment.
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);
void clearEnv();

// Blanks a variable's value in place for the guard's life; the value comes
// back when the variable still has the same storage.
class EnvVarHider {
 public:
  explicit EnvVarHider(const char* name);
  ~EnvVarHider();
  EnvVarHider(const EnvVarHider&) = delete;
  EnvVarHider& operator=(const EnvVarHider&) = delete;

 private:
  plat::String name_;
  char* value_ = nullptr;
  char saved_ = '\0';
};

}  // namespace os
