// Listening Unix-domain sockets bound to paths in a per-user directory, the
// naming of those paths, and the removal of stale ones.
//
// Socket paths: "<per-user directory>/<app>.<name>[.<pid>[.<seq>]]", the
// directory being "/tmp/.<path component>-<uid>" (getUserTmpDir). Log source
// "NamedPipeListener".
#pragma once

#include <sys/types.h>

#include "kqcore/base/io/FdListener.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {

// `_UnixSocketRefreshInterval` (seconds, default 3600, 0 to 2147483647; 0
// turns the refresh off).
plat::IntParameter& unixSocketRefreshIntervalParam();

class NamedPipeListener : public io::FdListener {
 public:
  static constexpr uid_t kNoOwner = uid_t(-1);

  struct Params {
    // At most 107 bytes.
    plat::String path;
    // Owner given to the socket file and its directory when running as root.
    uid_t ownerUid = kNoOwner;
    // Create the socket's directory (private).
    bool makeDir = false;
    // Socket file mode 0600 instead of 0666.
    bool ownerOnly = false;
    // Do not refuse a path at which a listener already answers.
    bool skipLiveCheck = false;
    // SOCK_DGRAM (no listen, no accept) instead of SOCK_STREAM.
    bool datagram = false;
  };

  // Binds and listens; throws plat::SystemException "name already bound"
  // (EADDRINUSE) when a listener answers at the path, "NamedPipeListener"
  // (ENAMETOOLONG) for a path of 108 bytes or more, and the texts of the
  // failing step ("socket", "bind", "listen", "lstat", "chown(%s,%d,%d)",
  // plat::Exception "Unsafe directory %s: ..."). Arms the refresh timer when
  // the thread has a timer manager.
  explicit NamedPipeListener(const Params& params);
  // Removes the socket file, stops the refresh, closes the socket.
  ~NamedPipeListener() override;

  // One pending connection as a server-side UnixIo, or null (nothing
  // pending; out of descriptors while an acceptor is set pauses accepting).
  io::Io* accept();

  const char* path() const { return params_.path.c_str(); }

 protected:
  io::Io* acceptConnection() override { return accept(); }
  bool handleTimeout(plat::Timer* timer) override;

 private:
  void bindSocket();
  void recreate();
  void refreshTimeout();
  void armRefresh();
  // Where the socket node is reached: the held directory and the file name,
  // or AT_FDCWD and the path.
  int nodeDir() const;
  const char* nodeName() const;

  Params params_;
  // As root for another account: the socket's directory, held open.
  int heldDir_ = -1;
  plat::Timer refreshTimer_;
  // The acceptor of a socket that could not be made again yet.
  io::IoAcceptor* lostAcceptor_ = nullptr;
};

// A listener answers at `path`: a stream connect (non-blocking) or datagram
// connect succeeds, or the stream listener's queue is full. ENOENT,
// EDESTADDRREQ and ECONNREFUSED give false; other failures throw.
bool isNamedPipeLive(const char* path, bool datagram);

// "<dir>/<app>.<name>"; unless the pid is 0 and `seq` below 1, followed by
// ".<pid>" and, when `seq` is 0 or more, ".<seq>". The directory is getUserTmpDir of
// `suffix` (null: the effective uid's, made private). A null `app` is
// AppInfo's; a pid of -1 is this process's.
plat::String makeNamedPipePath(const char* name, const char* suffix, const char* app, long long pid,
                               int seq);

// The file name split at ".": its first field is `app` (null: any) and its
// second `name` (null: any).
bool matchNamedPipeName(const char* fileName, const char* name, const char* app);
// The text after ".<path component>-" when `dirName` begins with it, else
// null.
plat::String userFromTmpDirName(const char* dirName);
// Null: the effective uid. "-..." is a signed decimal in the 32-bit range,
// anything else an unsigned decimal. Throws plat::Exception "Bad uid: %s".
uid_t parseUid(const char* text);

// Removes every socket file in `dir` that matchNamedPipeName accepts and at
// which no listener answers. Entries that are not sockets are never touched;
// a failing liveness test leaves the socket; an unreadable directory is
// skipped.
void cleanStaleNamedPipesIn(const char* dir, const char* name, const char* app);
// Not root: the own per-user directory. Root: every per-user directory in
// "/tmp" that lstat shows to be a real directory owned by the uid in its
// name, with mode 0700; others are not entered.
void cleanStaleNamedPipes(const char* name, const char* app);

}  // namespace os
