/*
 * Resolves the spool directory and the given path, compares the two as text, then uses lstat to
 * check the file's type, identity, link count and owner. The first test that fails supplies the
 * reason.
 */
#include "libs/print/SpoolFile.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace print {

namespace {

std::optional<std::string> resolved(const char* path) {
  // realpath allocates its result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<std::string> acceptSpoolFile(const char* path, const std::string& spoolDir,
                                           std::optional<uid_t> cupsUid, std::string* why) {
  auto refuse = [why](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!path || !*path) return refuse("empty path");
  std::optional<std::string> dir = resolved(spoolDir.c_str());
  if (!dir) return refuse("no spool directory");
  std::optional<std::string> real = resolved(path);
  if (!real) return refuse("cannot be resolved");
  size_t slash = real->rfind('/');
  // The last slash must sit exactly where the directory's text ends, which also rules out
  // subdirectories: for /var/spool/x (12 characters), /var/spool/x/a has it at 12, but
  // /var/spool/x/s/a at 14.
  if (slash == std::string::npos || slash != dir->size() || real->compare(0, slash, *dir) != 0 ||
      slash + 1 == real->size())
    return refuse("not in the spool directory");
  // The name given must itself be the file, not a link to it.
  struct stat given {
  }, found{};
  if (lstat(path, &given) != 0 || lstat(real->c_str(), &found) != 0)
    return refuse("cannot be examined");
  if (!S_ISREG(given.st_mode)) return refuse("not a regular file");
  if (given.st_dev != found.st_dev || given.st_ino != found.st_ino)
    return refuse("changed while examined");
  if (given.st_nlink != 1) return refuse("has other links");
  // Without a CUPS uid only files of root pass.
  if (given.st_uid != 0 && (!cupsUid || given.st_uid != *cupsUid))
    return refuse("not written by the backend");
  return real;
}

}  // namespace print
