// Files by name: facts, removal and renaming, permissions and trust checks,
// descriptors and stdio streams opened close-on-exec, whole-file operations on
// open streams, and unique file names.
//
// The throwing forms raise SystemException / SystemExceptionFmt whose message
// names the operation (e.g. "fileGetSize(/x): No such file or directory (2)");
// the NoThrow forms report failure by their result with errno set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <set>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace plat {

// ---- File facts ----

// stat succeeds; ENOENT and ENOTDIR give false, other errors throw
// "fileExists(%s)".
bool fileExists(const char* path);
bool pathExistsNoThrow(const char* path);
// Throws "fileGetSize(%s)".
int64_t fileGetSize(const char* path);
// Modification time in whole seconds; throws "fileGetTime(%s)".
Time fileGetTime(const char* path);
// Sets both times (access 0 = the modification time) to the microsecond;
// throws "fileSetTime(%s)".
void fileSetTime(const char* path, Time modified, Time accessed = 0);
// remove() (files and empty directories); throws "fileRemove(%s)".
void fileRemove(const char* path);
bool fileRemoveNoThrow(const char* path);
// Throws "fileRename(%s,%s)".
void fileRename(const char* oldPath, const char* newPath);
bool fileRenameNoThrow(const char* oldPath, const char* newPath);

// ---- Permissions and trust ----

// Owner becomes the effective user, and group and other bits are cleared
// (mode AND 07700). With fd -1 by path ("fileMakePrivate/stat(%s)",
// ".../chown(%s)", ".../chmod(%s)"), else through the descriptor
// ("fileMakePrivate/fstat", "/fchown", "/fchmod").
void fileMakePrivate(int fd, const char* path);
// The stream's descriptor, or the path when the stream is null.
void fileMakePrivate(FILE* stream, const char* path);
void dirMakePrivate(const char* path);
// Sets the sticky bit; throws "fileMakeSticky/stat(%s)" / "/chmod(%s)".
void fileMakeSticky(const char* path);
// Gives the open file the mode of `source`; false (nothing changed) when the
// source does not exist. Throws "fileCopyPerms/stat(%s)", "fileCopyPerms/fchmod".
bool fileCopyPerms(const char* source, int fd);
bool fileCopyPerms(const char* source, FILE* stream);
// True when `path` names the open file; false when it does not exist. Throws
// "fileIsSameAsFd/fstat", "fileIsSameAsFd/stat(%s)".
bool fileIsSameAsFd(int fd, const char* path);

// "/" and every prefix of the absolute `path` must pass
// checkPathComponentTrusted. A relative path is a fatal assertion.
void checkPathTrusted(const char* path, const std::set<uid_t>& trusted);
// checkPathTrusted with the trusted set {0} for a program about to be run as
// root; the refusal names the program, the first directory (or the program
// itself) found unsafe and what to do about it. stat / lstat failures throw
// as there.
void checkRootProgramTrusted(const char* path);
// stat and lstat owners must be in `trusted` (not empty) and the stat mode
// must have no group- or other-write bit; else throws Exception
// "%s: permissions are not restrictive enough". stat / lstat failures throw
// "stat(%s)" / "lstat(%s)".
void checkPathComponentTrusted(const char* path, const std::set<uid_t>& trusted);
// With a required target, a missing path throws Exception
// "%s must be created and point to %s". Then out = makeAbsolutePath(path),
// checked with the trusted set {0}.
void makeTrustedPath(String& out, const char* path, const char* requiredTarget);

// ---- Descriptors and streams (always close-on-exec) ----

// Throws "fileOpenFd(%s)".
int fileOpenFd(const char* path, int flags, mode_t mode = 0666);
// -1 with errno set.
int fileOpenFdNoThrow(const char* path, int flags, mode_t mode = 0666);
// A stdio stream over a new descriptor, or null with errno set.
FILE* fileOpenStream(const char* path, int flags, const char* stdioMode, mode_t mode = 0666);

// Reads up to `count` bytes; returns how many (at least 1 when count > 0). At
// the end of the file calls the end-of-file hook (see below); other failures
// throw StdlibException "reading from file failed".
size_t fileRead(FILE* stream, void* buf, size_t count);
// Must throw. The streams layer installs one that throws its end-of-stream
// exception with `text` ("End of file"); until then Exception(text) is thrown.
using EndOfFileThrowFn = void (*)(const char* text);
void setEndOfFileHook(EndOfFileThrowFn fn);

// Length of the file; the position is kept. Throws "fileTell" / "fileSeek".
int64_t fileGetLength(FILE* stream);
int64_t fileTell(FILE* stream);
int64_t fileTellNoThrow(FILE* stream);
void fileSeek(FILE* stream, int64_t offset, int origin);
bool fileSeekNoThrow(FILE* stream, int64_t offset, int origin);
// Retries while interrupted; throws "fileTruncate()".
void fileTruncate(FILE* stream, int64_t length);
// Exclusive record lock of the whole file. True when locked, false when another
// process holds it; `wait` blocks until it is free. Throws "fileLock".
bool fileLock(FILE* stream, bool wait);
// Throws "fileUnlock".
void fileUnlock(FILE* stream);

// ---- Naming ----

// The first of 'dir/base.ext', 'dir/base<before>1<after>.ext', ... up to
// `highest` that does not exist (the name passed through sanitiseFileName with
// '-' and split at its last "."). An empty dir gives the bare names. Throws
// Exception "Too many files with same name" when all exist.
void fileMakeUniqueName(String& out, const char* dir, const char* name, const char* before,
                        const char* after, int highest);
// Copy with every byte below 32, 127 and "/" replaced by `replacement`.
String sanitiseFileName(const char* text, char replacement);
// Length of the reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9; any
// case) that `name` starts with when the name ends there or "." follows; else 0.
int reservedDeviceNameLength(const char* name);

}  // namespace plat
