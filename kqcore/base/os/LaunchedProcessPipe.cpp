/*
 * Turns the launch-pipe arguments of a started process into a connection to its parent. connect()
 * restores hidden arguments, consumes the options and then takes either a descriptor number or a
 * socket path. For a path it redirects descriptor 2, connects, checks the peer's uid and, if a
 * digest was given, compares it with the hash of the first 32 bytes before the stream is handed
 * out. Option parsing fills wantDebugLog_ and digest_, so it has to run before those steps.
 */
#include "kqcore/base/os/LaunchedProcessPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/LaunchSecrets.h"
#include "kqcore/base/os/Sha256Hook.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace os {

namespace {

// "plat_this_program_not_directly" must be there when the arguments are
// checked.
[[maybe_unused]] const bool platTextsAtStart = (loc::registerPlatTranslations(), true);

// Loops because write() may take part of the text; an interrupted call is retried, and on another
// error or a zero return the rest is dropped silently.
void writeStderr(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(2, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

// An empty string is not decimal, so a directory name ending in "-" yields no uid.
bool isDecimal(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

// For "/tmp/.kq-1000/app.x" the directory's last component is ".kq-1000" and the text after its
// last dash gives 1000. Searching from the end lets the part before the uid contain dashes itself.
uid_t LaunchedProcessPipe::launchingUid(const char* socketPath) {
  plat::String dir = plat::pathDirName(socketPath);
  const char* base = std::strrchr(dir.c_str(), '/');
  base = base ? base + 1 : dir.c_str();
  const char* dash = std::strrchr(base, '-');
  if (dash && isDecimal(dash + 1)) {
    const char* cursor = dash + 1;
    unsigned uid;
    if (plat::strToUInt(uid, &cursor, 10) && !*cursor) return uid_t(uid);
  }
  throw plat::ExceptionFmt("Bad command-line: cannot tell the launching user from %s", socketPath);
}

// The debug log is made in this process's own private per-user directory,
// exclusively and never through a link, so that a child running as root
// cannot be made to write where someone else chose.
void LaunchedProcessPipe::openDebugLog() {
  int fd = -1;
  if (wantDebugLog_) {
    try {
      plat::DString dir;
      getUserTmpDir(dir);
      plat::DString path;
      path.appendf("%s/lppDebug-%ld.log", dir.c_str(), long(getpid()));
      fd =
          open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The umask can take bits away from the mode given to open(), so the mode is set again
        // here. debugLog_ changes only once this succeeds; until then debugLogPath() keeps
        // reporting "/dev/null".
        if (fchmod(fd, 0600) == 0) {
          debugLog_ = plat::String(path.c_str());
        } else {
          close(fd);
          fd = -1;
        }
      }
    } catch (plat::Exception&) {
      fd = -1;
    }
  }
  // Reached both when no log was asked for and when making it failed. If this open fails too,
  // descriptor 2 stays as it was.
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // open() returns 2 itself when descriptor 2 was closed at the start; closing it then would undo
  // the redirection.
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  }
}

LaunchIoPtr LaunchedProcessPipe::connect(char**& args, int required) {
  // Secret trailing arguments come back before anybody reads them.
  restoreSecretArgs(args);
  // Returns before the option loop, so `required` is not checked and name_ stays empty.
  if (args[0] && std::strcmp(args[0], "-dummy") == 0) {
    ++args;
    return ioFromFd(0);
  }
  bool haveDigest = false;
  for (; args[0]; ++args) {
    if (std::strcmp(args[0], "-lppDebug") == 0) {
      wantDebugLog_ = true;
    } else if (std::strcmp(args[0], "-hash") == 0) {
      plat::MBuf<unsigned char> d;
      if (!args[1] || !plat::hexToBin(args[1], &d))
        throw plat::Exception("-hash argument bad or missing");
      digest_ = std::move(d);
      haveDigest = true;
      ++args;
    } else if (std::strcmp(args[0], "-fork") == 0) {
      // The elevation program sees its child succeed; the grandchild goes on.
      if (!detachProcess(-1, false)) _exit(0);
    } else {
      // The first argument that is no known option ends the loop and must be the pipe name; one
      // starting with "-" is refused below.
      break;
    }
  }

  const char* name = args[0];
  if (!name || name[0] == '-')
    throw plat::ExceptionFmt("Bad command-line: got %s instead of pipe name",
                             name ? name : "<null>");
  ++args;
  if (required >= 1) {
    // Counts without moving `args`, and stops at the terminating null. With `required` 2 and one
    // argument left, `following` ends at 1 and the call throws.
    int following = 0;
    while (following < required && args[following]) following++;
    if (following < required)
      throw plat::Exception(LOC_TRANSLATE("plat_this_program_not_directly"));
  }
  name_ = plat::String(name);

  // An all-digit name such as "7" is an inherited descriptor: the peer and digest checks and the
  // stderr redirection below are not applied to it.
  if (isDecimal(name)) {
    const char* cursor = name;
    int fd;
    if (!plat::strToInt(fd, &cursor, 10) || *cursor)
      throw plat::ExceptionFmt("Bad command-line: got %s instead of pipe name", name);
    return ioFromFd(fd);
  }

  LaunchIoPtr io;
  try {
    // Comes first in the try block so that the connect line and the text of a later failure reach
    // the log. It also follows "-fork", so the pid in the log's name is that of the process that
    // goes on.
    openDebugLog();
    struct tm tm;
    plat::timeToTm(tm, plat::getTime());
    plat::DString stamp;
    plat::formatTm(stamp, "%Y-%m-%d %H:%M:%SZ", tm);
    plat::DString line;
    line.appendf("%s: connecting to '%s'\n", stamp.c_str(), name);
    writeStderr(line.c_str());

    UnixIo* local = new UnixIo(name, -1, false);
    // Ownership passes to `io` at once, so a throw from the checks below destroys the connection;
    // `local` is kept just for those checks.
    io.reset(local);
    // The parent runs as the account its per-user directory is named after
    // (root would be trusted anyway).
    uid_t parent = getPeerEuid(local);
    if (parent != 0) namedPipeCredCheck(local, launchingUid(name));

    if (haveDigest) {
      unsigned char got[32];
      const uint8_t* p = io->in->readBytes(got, sizeof got);
      // readBytes may return a pointer to somewhere other than `got`; copying lets the hash and
      // the wipe below work on one buffer.
      if (p != got) std::memcpy(got, p, sizeof got);
      io->in->setCheckpoint();
      unsigned char d[32];
      sha256(got, sizeof got, d);
      plat::secureZero(got, sizeof got);
      // The length is tested first because the comparison reads 32 bytes from digest_, and "-hash"
      // accepts hex of other lengths.
      if (digest_.length() != int(sizeof d) ||
          !plat::constantTimeEqual(d, digest_.data(), sizeof d))
        throw plat::Exception("Bad hash");
    }
  } catch (plat::Exception& e) {
    plat::DString line;
    line.appendf("%s\n", e.str());
    writeStderr(line.c_str());
    throw;
  }
  return io;
}

}  // namespace os
