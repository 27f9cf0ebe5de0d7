// Finds the X display shown on the console's active virtual terminal, for
// service mode: polls the X sockets in /tmp/.X11-unix at a fixed interval and
// at once when the active terminal changes, identifies each socket's X server
// by its peer credentials, and keeps the display name, authority file and
// process of the one that belongs to the active terminal. Also assembles the
// environment for programs started on that display.
//
// Environment values come only from the X server owner's own processes, and
// values that name paths must be absolute and belong to that user. The
// authority file is only ever opened with the owner's rights.
//
// Lives on one thread, which needs an event loop (the timers). Log source
// "ConsoleDisplay"; parameter `_EnvFromDm`.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kqcore/base/os/ProcessInfo.h"
#include "kqcore/base/os/VtMonitor.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace kqutil {

// Where a search looks; tests point these at fixtures.
struct ConsoleDisplaySources {
  const char* socketDir = "/tmp/.X11-unix";
  const char* devDir = "/dev";
  const char* vtActivePath = os::VtMonitor::kActivePath;
  os::VtMonitor::QueryFn vtQuery = nullptr;
};

class ConsoleDisplay : public plat::Timer::Callback, public os::VtMonitor::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // After the first poll of each monitoring period and whenever the X
    // server found changes.
    virtual void consoleDisplayChanged(bool found) = 0;
  };

  using Sources = ConsoleDisplaySources;

  // Not monitoring; no X server known.
  ConsoleDisplay(unsigned pollMs, Callback* callback, const Sources& sources = Sources());
  ~ConsoleDisplay() override;

  // Forgets the X server; on: searches at once (reporting in any case), then
  // every poll interval; off: stops polling.
  void setMonitoring(bool on);
  // The X server's real user and group id; false when none is known or its
  // process record is incomplete.
  bool getXServerOwner(uid_t* uid, gid_t* gid) const;
  // DISPLAY and (once searched) XAUTHORITY; with includeDesktop also the
  // desktop's variables and, when LANG is still missing, LANG or LC_ALL from
  // $HOME/.pam_environment.
  void getSessionEnv(plat::StringMap& env, bool includeDesktop);
  // One search; true when an X server was found.
  bool findXServer();
  // The variables named by `_EnvFromDm` from the processes of the X server's
  // owner that the X server's parent started (children and grandchildren)
  // for this display.
  plat::StringMap getXSessionEnv(long xServerPid, const char* display);
  // The authority file opened read-only with the X server owner's rights
  // (openFileAsUser). Throws plat::Exception when there is none or it cannot
  // be opened.
  int openAuthorityFile() const;

  // Null before the first search, "" when nothing was found.
  const char* display() const { return display_; }
  const char* authorityPath() const { return authPath_; }
  long xServerPid() const { return xPid_; }
  bool isMonitoring() const { return timer_.isArmed(); }

  // ---- The steps of a search, on records that tests can make up. ----

  // Whether the X server belongs to terminal vt (below 1: unknown); fills
  // *authPath with its "-auth" argument ("" when none) when it does.
  static bool belongsToTerminal(const os::ProcessInfo& xServer, int vt, const char* devDir,
                                plat::String* authPath);
  // The desktop variables out of `processes` (records as ProcessEnumerator
  // gives them; their environments are read when empty) for the X server
  // `xServer` of display number `displayNumber`.
  static plat::StringMap desktopEnv(const std::vector<os::ProcessInfo>& processes,
                                    const os::ProcessInfo& xServer, int displayNumber,
                                    const char* names);
  // Whether a value from the X server owner's environment may be used, and
  // the form to use: names ending in "_DIRS" are ":" lists whose entries must
  // be absolute directories of the owner or of root (others are dropped);
  // names ending in "_DIR" and values starting with "/" must be absolute
  // paths of the owner. Other values pass as they are.
  static bool acceptEnvValue(const char* name, const char* value, uid_t owner, plat::String* out);

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void activeVtChanged(int vt) override;
  // The -auth path when usable: absolute and openable by the owner.
  plat::String checkAuthority(const char* path, uid_t uid, gid_t gid);

  Callback* callback_;
  bool forceNotify_ = false;
  unsigned pollMs_;
  Sources sources_;
  plat::Timer timer_;
  os::VtMonitor vtMonitor_;
  long xPid_ = -1;
  char lastStatus_[256] = "";
  plat::String authPath_;
  plat::String display_;
  // The last authority file the owner could open, so that a steady state
  // forks no checker.
  long checkedPid_ = -1;
  plat::String checkedPath_;
};

}  // namespace kqutil
