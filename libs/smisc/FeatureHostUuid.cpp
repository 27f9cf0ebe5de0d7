/*
 * Provides a 36-character identifier for the host that stays the same between runs because it is
 * kept in a file. readUpdateId expands the path, reads the first line and, if that does not have
 * the right length, generates a UUID and passes it to saveUpdateId. Read and save problems end in
 * the log, so a caller gets a value even when nothing could be stored. The command-line option
 * runs the same path once and exits.
 */
#include "libs/smisc/FeatureHostUuid.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/TransactedFile.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Uuid.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

// The variable exists only so that the call runs during static initialization, ahead of the
// objects defined below it.
[[maybe_unused]] const int registered = registerTranslations();

plat::LogSrc vlog("HostUuid");

plat::StringParameter updateIdFile("_UpdateIdFile", "File holding the host's update identifier",
                                   kUpdateIdPath);

constexpr int kIdLength = 36;

plat::String expandedPath(const char* path) {
  plat::DString out;
  plat::expandEnvVars(out, path ? path : updateIdFileParam().getValue().c_str(), nullptr, false,
                      true);
  return plat::String(out.c_str());
}

// A missing file or directory is the normal state before the first save, so readStored does not
// log it.
bool isMissing(const plat::Exception& e) {
  auto* sys = dynamic_cast<const plat::SystemException*>(&e);
  return sys && (sys->getErrno() == ENOENT || sys->getErrno() == ENOTDIR);
}

// The trimmed first line (at most 255 bytes), or null.
plat::String readStored(const char* path) {
  try {
    plat::FilePtr file(path, plat::FilePtr::kRead, 0);
    char line[256];
    if (!std::fgets(line, sizeof line, file)) {
      if (std::ferror(file)) throw plat::StdlibException("fgets");
      return plat::String();
    }
    // For "  abc\r\n" start is 2 and end goes from 7 to 5, which leaves 3 characters. A line of
    // blanks stops at end == start and gives an empty text, which the length check in readUpdateId
    // rejects.
    size_t start = std::strspn(line, " \t\r\n");
    size_t end = std::strlen(line);
    while (end > start && std::strchr(" \t\r\n", line[end - 1])) --end;
    return plat::strDup(line + start, int(end - start));
  } catch (plat::Exception& e) {
    if (!isMissing(e)) vlog.error("%s", e.str());
    return plat::String();
  }
}

// Restores the file-creation mask also when the write throws.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace

plat::StringParameter& updateIdFileParam() {
  return updateIdFile;
}

void saveUpdateId(const char* value, const char* path) {
  // Set before mkDirs, so that new directories are created under the same mask as the file.
  UmaskGuard mask(022);
  try {
    plat::String target = expandedPath(path);
    plat::String dir = plat::pathDirName(target);
    plat::mkDirs(dir, false, false);
    plat::TransactedFile file(target, 0);
    if (std::fputs(value, file) == EOF) throw plat::StdlibException("fputs");
    // An exception before this point skips the commit, so a partly written value is not put in
    // place.
    file.commit();
  } catch (plat::Exception& e) {
    vlog.error("Cannot save value: %s", e.str());
  }
}

plat::String readUpdateId(bool noSave, const char* path) {
  plat::String target = expandedPath(path);
  plat::String stored = readStored(target);
  // Only the length is checked, not the form: 35 or 37 characters lead to a new value, 36 are
  // returned as stored.
  if (!stored.isNull() && stored.length() == kIdLength) {
    vlog.debug("Using value '%s'", stored.c_str());
    return stored;
  }
  plat::Uuid id;
  plat::Uuid::generate(id);
  plat::String value = id.toString(true);
  vlog.debug("Generating new value '%s'", value.c_str());
  if (!noSave) saveUpdateId(value, target);
  return value;
}

FeatureHostUuid::FeatureHostUuid(score::SFeatureManager* manager)
    : score::SFeature("HostUuid", manager) {}

bool FeatureHostUuid::processArg(char*** cursor) {
  if (strcasecmp(**cursor, "-createHostId") != 0) return false;
  readUpdateId(false);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace smisc
