// Which files the backend may hand the server: job descriptions and job files
// lie directly in the spool directory, are plain single-link files and belong
// to root or the CUPS user. Anything else could make the server serve, and
// then delete, a file someone else chose.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace print {

// The resolved path of `path` when it is acceptable; else none, with the
// reason in *why.
std::optional<std::string> acceptSpoolFile(const char* path, const std::string& spoolDir,
                                           std::optional<uid_t> cupsUid, std::string* why);

}  // namespace print
