// Starting one child program with fork and execve. A launcher is made from
// LaunchParams, given its descriptor map, launched once and destroyed; its
// detach level decides who reaps the child (see LaunchParams::dl).
//
// The child gets exactly the descriptors of its map, "/dev/null" on 0 and 1
// unless the map names them, and the parent's standard error unless the map
// names it; every other descriptor is closed before exec. Secret arguments
// reach it through an inherited pipe (LaunchSecrets.h), never through its
// argument vector. A start that fails after the fork
// (dup2, fcntl, execve) reaches the parent as plat::SystemException with the
// child's errno, through a close-on-exec error pipe that stays open across
// `closeFrom`. Main thread only; log source "LaunchProcess".
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kqcore/base/os/LaunchParams.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace io {
class Io;
}
namespace rdr {
class FdInStreamOwn;
}

namespace os {

// Owns a transport that nobody handles yet: dropping it shuts the transport
// down (no flush, no handler told), which deletes it.
struct IoShutdownDeleter {
  void operator()(io::Io* io) const;
};
using LaunchIoPtr = std::unique_ptr<io::Io, IoShutdownDeleter>;

class LaunchProcess : private plat::NonCopyable {
 public:
  explicit LaunchProcess(const LaunchParams& params);
  // Level 0: waits for the child (blocking) unless already reaped. Level 1:
  // hands it to the background reaper. Closes every mapped descriptor left.
  virtual ~LaunchProcess();

  // Starts the child; true, or throws. A second call is the fatal assertion
  // "!used". A program not found with searchPath throws SystemException "%s
  // does not exist or is not executable", a relative one "%s is not an
  // absolute program path" (both errno 2).
  bool launch();
  // Waits through PidCleanup::wait (negative: no limit, 0: only checks);
  // true when the child has ended, with `status` in the exitStatusFromWait
  // convention. Without a pid (not started, level 2, reaped, detached)
  // throws plat::Exception "LaunchProcess: process detached or not started".
  bool wait(int* status, int timeoutMs);
  // Only raises ("dl >= cfg.dl"); 2 hands a running child to the background
  // reaper at once.
  void setDetachLevel(int dl);
  // A monitor for the child (the caller owns it); the launcher forgets it.
  ProcessMonitor* detach(ProcessMonitor::Callback* callback);

  // Descriptor map, before launch. Each replaces an entry for the same child
  // descriptor. A child descriptor of -1 means "its own number", written
  // back. The launcher owns every parent descriptor it maps; the returned
  // parent ends belong to the caller.
  int socketpairFor(int& childFd);
  int pipeFor(bool parentReads, int& childFd);
  // Mode 0600; reading, or writing (created; truncated or appended).
  void redirectFile(bool forReading, int childFd, const char* path, bool append);
  // redirectFile for 1, then redirectDup2(1, 2).
  void redirectOutputToFile(const char* path, bool append);
  // Child descriptor `to` becomes a copy of what `from` is mapped to; an
  // unmapped `from` is a fatal assertion. Throws SystemException "dup".
  void redirectDup2(int from, int to);
  // Maps a descriptor the caller hands over.
  void redirectFd(int childFd, int parentFd);
  // socketpairFor the first, redirectDup2 onto each further one.
  int socketForFds(const std::vector<int>& childFds);
  // socketForFds, launch, and a transport over the parent's end.
  LaunchIoPtr launchWithSocket(const std::vector<int>& childFds);

  // Standard error to /dev/null, standard output into a pipe, launch; the
  // non-blocking read end.
  std::unique_ptr<rdr::FdInStreamOwn> launchReadingStdout();
  // launchReadingStdout, read to the end, wait; the output. Reading and
  // waiting together are bounded by timeoutMs (negative: no limit), past it
  // plat::TimedOut "Timed out waiting for process to exit".
  plat::String runCapture(int* status, int timeoutMs);
  // The program (searched in PATH) with the caller's standard output, waited
  // for; its status.
  static int runAndWait(const std::vector<plat::String>& args);
  // Level 2 with a pipe on its standard input; the write end (the caller
  // owns it).
  static int spawnWithInputPipe(const std::vector<plat::String>& args);

  pid_t pid() const { return pid_.pid(); }
  const LaunchParams& params() const { return cfg_; }

  // The "Launching %s" text: the arguments joined by blanks, quoted where
  // needed, secret ones as "<redacted>"; "(fork)" without arguments.
  static plat::String commandText(const std::vector<plat::String>& args,
                                  const std::vector<bool>& secret);

 private:
  void mapChild(int childFd, int parentFd);
  void closeMapped();
  // The pipe of the arguments marked in `secret` (-1: none), mapped.
  int passSecrets(const std::vector<bool>& secret);

  LaunchParams cfg_;
  std::map<int, int> childDup_;
  std::set<int> parentFds_;
  PidCleanup pid_;
  bool used_ = false;
};

// fork(), setsid() and fork() again: the caller goes on as the parent
// (false, after the first child has been waited for) and the grandchild, in
// a session of its own and reaped by init, as the child (true). When the
// second fork fails the first child reports "fork" into `errorPipeFd`, or
// prints "fork error %s" without one, and exits with 1. Unless `willExec`,
// the grandchild runs the fork child hooks (ForkHooks.h). Throws
// plat::SystemException "fork".
bool detachProcess(int errorPipeFd = -1, bool willExec = false);

}  // namespace os
