/*
 * Wraps POSIX and stdio file calls, turning failures into exceptions that carry errno or, in the
 * NoThrow forms, into plain results. The trust checks walk an absolute path from the root down and
 * apply one ownership and mode test to each prefix; makeTrustedPath makes the path absolute first
 * and then runs that walk. Descriptor and stream opens share one retrying open that adds
 * close-on-exec. The only mutable state kept here is the end-of-file hook, which fileRead calls
 * when a stream has nothing left.
 */
#include "kqcore/base/plat/File.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Path.h"

namespace plat {

namespace {

// ENOTDIR means a parent in the path is not a directory, as in "/etc/passwd/x", so nothing can
// exist under that name and it counts as absent like ENOENT.
bool isMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

void defaultEndOfFile(const char* text) {
  throw Exception(text);
}

// Never null: it starts at the default and setEndOfFileHook swaps null for the default, so
// fileRead can call it untested.
std::atomic<EndOfFileThrowFn> endOfFileHook{&defaultEndOfFile};

}  // namespace

// ---- File facts ----

bool fileExists(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return true;
  if (isMissing(errno)) return false;
  // Anything else, such as EACCES on a parent directory, leaves the question open, so it must not
  // be reported as "does not exist".
  throw SystemExceptionFmt("fileExists(%s)", errno, path);
}

bool pathExistsNoThrow(const char* path) {
  struct stat st;
  // False here covers every stat failure, not just a missing file; errno tells them apart.
  return stat(path, &st) == 0;
}

int64_t fileGetSize(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) throw SystemExceptionFmt("fileGetSize(%s)", errno, path);
  return int64_t(st.st_size);
}

Time fileGetTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) throw SystemExceptionFmt("fileGetTime(%s)", errno, path);
  return timeFromUnix(int64_t(st.st_mtim.tv_sec));
}

void fileSetTime(const char* path, Time modified, Time accessed) {
  struct timeval tv[2];
  // utimes expects the access time in slot 0 and the modification time in slot 1. Slot 1 is filled
  // first because slot 0 may copy it.
  tv[1] = timeToTimeval(modified);
  tv[0] = accessed ? timeToTimeval(accessed) : tv[1];
  if (utimes(path, tv) != 0) throw SystemExceptionFmt("fileSetTime(%s)", errno, path);
}

void fileRemove(const char* path) {
  if (remove(path) != 0) throw SystemExceptionFmt("fileRemove(%s)", errno, path);
}

bool fileRemoveNoThrow(const char* path) {
  return remove(path) == 0;
}

void fileRename(const char* oldPath, const char* newPath) {
  if (rename(oldPath, newPath) != 0)
    throw SystemExceptionFmt("fileRename(%s,%s)", errno, oldPath, newPath);
}

bool fileRenameNoThrow(const char* oldPath, const char* newPath) {
  return rename(oldPath, newPath) == 0;
}

// ---- Permissions and trust ----

void fileMakePrivate(int fd, const char* path) {
  struct stat st;
  uid_t me = geteuid();
  if (fd < 0) {
    if (stat(path, &st) != 0) throw SystemExceptionFmt("fileMakePrivate/stat(%s)", errno, path);
    // gid_t(-1) leaves the group as it is. chown is skipped when the owner already matches.
    if (st.st_uid != me && chown(path, me, gid_t(-1)) != 0)
      throw SystemExceptionFmt("fileMakePrivate/chown(%s)", errno, path);
    // Mode 0644 has 044 under the mask 077 and becomes 0600; 0700 has nothing there and needs no
    // call. The mask 07700 keeps the setuid, setgid and sticky bits.
    if ((st.st_mode & 077) && chmod(path, st.st_mode & 07700) != 0)
      throw SystemExceptionFmt("fileMakePrivate/chmod(%s)", errno, path);
    return;
  }
  // With a descriptor the path is not used at all: the changes reach the open file even if its
  // name has since been moved.
  if (fstat(fd, &st) != 0) throw SystemException("fileMakePrivate/fstat", errno);
  if (st.st_uid != me && fchown(fd, me, gid_t(-1)) != 0)
    throw SystemException("fileMakePrivate/fchown", errno);
  if ((st.st_mode & 077) && fchmod(fd, st.st_mode & 07700) != 0)
    throw SystemException("fileMakePrivate/fchmod", errno);
}

void fileMakePrivate(FILE* stream, const char* path) {
  // fileno must not be given a null stream; -1 selects the branch that works by path.
  fileMakePrivate(stream ? fileno(stream) : -1, path);
}

void dirMakePrivate(const char* path) {
  fileMakePrivate(-1, path);
}

void fileMakeSticky(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) throw SystemExceptionFmt("fileMakeSticky/stat(%s)", errno, path);
  if (st.st_mode & 01000) return;
  // chmod replaces the whole mode, so the present bits are merged in: 0755 becomes 01755.
  if (chmod(path, (st.st_mode & 07777) | 01000) != 0)
    throw SystemExceptionFmt("fileMakeSticky/chmod(%s)", errno, path);
}

bool fileCopyPerms(const char* source, int fd) {
  struct stat st;
  if (stat(source, &st) != 0) {
    if (isMissing(errno)) return false;
    throw SystemExceptionFmt("fileCopyPerms/stat(%s)", errno, source);
  }
  // st_mode also holds the file type; 07777 leaves just the permission and special bits.
  if (fchmod(fd, st.st_mode & 07777) != 0) throw SystemException("fileCopyPerms/fchmod", errno);
  return true;
}

bool fileCopyPerms(const char* source, FILE* stream) {
  return fileCopyPerms(source, fileno(stream));
}

bool fileIsSameAsFd(int fd, const char* path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) throw SystemException("fileIsSameAsFd/fstat", errno);
  if (stat(path, &b) != 0) {
    if (isMissing(errno)) return false;
    throw SystemExceptionFmt("fileIsSameAsFd/stat(%s)", errno, path);
  }
  // Inode numbers are unique only within one device, so both must match. A hard link, or a
  // symbolic link leading to the file, counts as the same file.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void checkPathComponentTrusted(const char* path, const std::set<uid_t>& trusted) {
  struct stat st, lst;
  if (stat(path, &st) != 0) throw SystemExceptionFmt("stat(%s)", errno, path);
  if (lstat(path, &lst) != 0) throw SystemExceptionFmt("lstat(%s)", errno, path);
  // Both owners matter because the owner of a symbolic link can point it elsewhere. The mode comes
  // from the target, as a link's own mode says nothing about access. 0755 passes, while 0775 (020
  // under the mask) and a sticky 01777 are refused.
  if (trusted.empty() || !trusted.count(st.st_uid) || !trusted.count(lst.st_uid) ||
      (st.st_mode & 022))
    throw Exception(0, "%s: permissions are not restrictive enough", path);
}

namespace {

// "/", then each prefix of the absolute `path` down to the path itself.
template <class Visit>
void visitPathPrefixes(const char* path, Visit&& visit) {
  // With a relative path the directories above it would go unchecked.
  PLAT_ASSERT(path[0] == '/');
  visit("/");
  DString prefix;
  const char* p = path;
  while (pathNextPrefix(p, prefix)) visit(prefix.c_str());
}

}  // namespace

// An exception from the component check ends the walk, so the error names the failing prefix
// nearest the root.
void checkPathTrusted(const char* path, const std::set<uid_t>& trusted) {
  visitPathPrefixes(path, [&](const char* dir) { checkPathComponentTrusted(dir, trusted); });
}

void checkRootProgramTrusted(const char* path) {
  visitPathPrefixes(path, [path](const char* dir) {
    try {
      checkPathComponentTrusted(dir, std::set<uid_t>{0});
    } catch (const SystemException&) {
      // Failed stat and lstat calls keep their own message and errno; only a failed ownership or
      // mode test is reworded below.
      throw;
    } catch (const Exception&) {
      // Whoever can change that directory could swap the program run as root.
      throw Exception(0,
                      "Refusing to run %s as root: accounts other than root may change %s; move "
                      "the programs to a directory that only root can change, as every directory "
                      "above it",
                      path, dir);
    }
  });
}

void makeTrustedPath(String& out, const char* path, const char* requiredTarget) {
  PLAT_ASSERT(path[0] == '/');
  if (requiredTarget && !pathExistsNoThrow(path))
    throw Exception(0, "%s must be created and point to %s", path, requiredTarget);
  String resolved;
  makeAbsolutePath(resolved, path);
  checkPathTrusted(resolved, std::set<uid_t>{0});
  // Assigned last, so the caller's string is unchanged when a check throws.
  out = std::move(resolved);
}

// ---- Descriptors and streams ----

int fileOpenFdNoThrow(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is part of the open itself, so a program started by another thread cannot inherit
    // the descriptor in between.
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fileOpenFd(const char* path, int flags, mode_t mode) {
  int fd = fileOpenFdNoThrow(path, flags, mode);
  if (fd < 0) throw SystemExceptionFmt("fileOpenFd(%s)", errno, path);
  return fd;
}

FILE* fileOpenStream(const char* path, int flags, const char* stdioMode, mode_t mode) {
  int fd = fileOpenFdNoThrow(path, flags, mode);
  if (fd < 0) return nullptr;
  // fdopen neither creates nor truncates the file, so `flags` must carry O_CREAT and O_TRUNC, and
  // stdioMode must agree with their access mode.
  FILE* f = fdopen(fd, stdioMode);
  if (!f) {
    // A failed fdopen does not take over the descriptor, so it is closed here; errno is saved
    // because close may overwrite it.
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

size_t fileRead(FILE* stream, void* buf, size_t count) {
  // Without this, the 0 from fread would be taken for the end of the file.
  if (count == 0) return 0;
  size_t n = fread(buf, 1, count, stream);
  // Partial data counts as success: with 3 bytes left and a count of 10 this returns 3, and the
  // next call reaches the end-of-file hook.
  if (n > 0) return n;
  if (ferror(stream)) throw StdlibException("reading from file failed");
  endOfFileHook.load()("End of file");
  // The hook must throw; one that returns still ends the read.
  throw Exception("End of file");
}

void setEndOfFileHook(EndOfFileThrowFn fn) {
  endOfFileHook.store(fn ? fn : &defaultEndOfFile);
}

int64_t fileTellNoThrow(FILE* stream) {
  return int64_t(ftello(stream));
}

int64_t fileTell(FILE* stream) {
  int64_t pos = fileTellNoThrow(stream);
  if (pos < 0) throw SystemException("fileTell", errno);
  return pos;
}

bool fileSeekNoThrow(FILE* stream, int64_t offset, int origin) {
  return fseeko(stream, off_t(offset), origin) == 0;
}

void fileSeek(FILE* stream, int64_t offset, int origin) {
  if (!fileSeekNoThrow(stream, offset, origin)) throw SystemException("fileSeek", errno);
}

int64_t fileGetLength(FILE* stream) {
  int64_t pos = fileTell(stream);
  // Measuring moves the position and then restores it, so the stream must be seekable; a pipe
  // already throws in the first fileTell.
  fileSeek(stream, 0, SEEK_END);
  int64_t end = fileTell(stream);
  fileSeek(stream, pos, SEEK_SET);
  return end;
}

void fileTruncate(FILE* stream, int64_t length) {
  int r;
  do {
    // Acts on the descriptor, beneath stdio's buffer: output not yet flushed is written after the
    // cut, and the stream position does not move.
    r = ftruncate(fileno(stream), off_t(length));
  } while (r != 0 && errno == EINTR);
  if (r != 0) throw SystemException("fileTruncate()", errno);
}

bool fileLock(FILE* stream, bool wait) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 means up to the end of the file, including bytes added later.
  fl.l_len = 0;
  for (;;) {
    if (fcntl(fileno(stream), wait ? F_SETLKW : F_SETLK, &fl) == 0) return true;
    // A signal interrupts the blocking wait without deciding it, so the wait starts again.
    if (errno == EINTR && wait) continue;
    // POSIX lets a system report a lock held elsewhere with either of these codes.
    if (errno == EAGAIN || errno == EACCES) return false;
    throw SystemException("fileLock", errno);
  }
}

void fileUnlock(FILE* stream) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  // The zeroed l_start and l_len cover the same whole-file range that fileLock takes.
  if (fcntl(fileno(stream), F_SETLK, &fl) != 0) throw SystemException("fileUnlock", errno);
}

// ---- Naming ----

String sanitiseFileName(const char* text, char replacement) {
  String out = strDup(text ? text : "");
  for (char* p = out.data(); *p; p++) {
    // Where char is signed, bytes of 128 and above would be negative and fall below 32, so UTF-8
    // text would be replaced.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == 127 || c == '/') *p = replacement;
  }
  return out;
}

int reservedDeviceNameLength(const char* name) {
  if (!name) return 0;
  static const char* const plain[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* r : plain) {
    // A three-byte match proves that name[3] can be read. "con.txt" gives 3, "console" gives 0.
    if (!strncasecmp(name, r, 3) && (name[3] == '\0' || name[3] == '.')) return 3;
  }
  static const char* const numbered[] = {"COM", "LPT"};
  for (const char* r : numbered) {
    // "com1.log" gives 4; "COM0" fails the digit range and "COM10" fails because a digit follows
    // the first.
    if (!strncasecmp(name, r, 3) && name[3] >= '1' && name[3] <= '9' &&
        (name[4] == '\0' || name[4] == '.'))
      return 4;
  }
  return 0;
}

void fileMakeUniqueName(String& out, const char* dir, const char* name, const char* before,
                        const char* after, int highest) {
  String base = sanitiseFileName(name, '-');
  char* cursor = base.data();
  const char* ext = nullptr;
  // The split leaves `base` without its last extension: "a/b.tar.gz" is cleaned to "a-b.tar.gz"
  // and becomes "a-b.tar" plus "gz". With "(" and ")" the second candidate is then
  // "a-b.tar(1).gz".
  if (strchr(cursor, '.')) ext = strSplitLast(&cursor, '.');
  // The plain name is number 0, so up to highest + 1 names are tried.
  for (int n = 0; n <= highest; n++) {
    DString leaf;
    leaf.append(base.c_str());
    if (n > 0) leaf.appendf("%s%d%s", before ? before : "", n, after ? after : "");
    if (ext) leaf.appendf(".%s", ext);
    DString candidate;
    // No directory means the name alone, never one in the root.
    if (dir && *dir)
      pathJoin(candidate, dir, leaf.c_str());
    else
      candidate.append(leaf.c_str());
    // Nothing is created here, so the returned name is not reserved for the caller.
    if (!fileExists(candidate.c_str())) {
      out = String(candidate.c_str());
      return;
    }
  }
  throw Exception("Too many files with same name");
}

}  // namespace plat
