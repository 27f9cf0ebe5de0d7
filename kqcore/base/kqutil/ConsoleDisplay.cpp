/*
 * Searches a directory of X sockets for the server that belongs to the active terminal, reports
 * changes through a callback and builds environments from the result. A timer drives the search:
 * setMonitoring arms it, each timeout calls findXServer and arms it again, and a terminal change
 * cuts the wait to zero. findXServer leaves its result in display_, authPath_ and xPid_, which
 * getXServerOwner, openAuthorityFile and getSessionEnv build on, so a search has to come first.
 * Desktop variables come from a snapshot of the processes, filtered by owner, ancestry and
 * display.
 */
#include "kqcore/base/kqutil/ConsoleDisplay.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "kqcore/base/kqutil/DisplayName.h"
#include "kqcore/base/kqutil/OpenAsUser.h"
#include "kqcore/base/os/DirEnum.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FileInStream.h"

namespace kqutil {

namespace {

plat::LogSrc consoleDisplayLog("ConsoleDisplay");

plat::StringParameter envFromDm("_EnvFromDm", "", "LANG,XDG_RUNTIME_DIR,XDG_CONFIG_DIRS", true);

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool endsWith(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  // The length test must come first, or text + n - m would point before the start of a short text.
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// stat follows symbolic links, so it is the owner of the target that counts.
bool ownedBy(const char* path, uid_t owner, bool rootToo) {
  struct stat st;
  if (path[0] != '/' || stat(path, &st) != 0) return false;
  return st.st_uid == owner || (rootToo && st.st_uid == 0);
}

// The pid, uid and gid of the process listening on a Unix stream socket, or
// false. The socket does not block: a listener whose queue is full is
// skipped rather than waited for.
bool peerOf(const char* path, struct ucred* cred) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  socklen_t len = sizeof *cred;
  // A Unix socket connects at once or fails, so no wait for completion is needed. The credentials
  // are those the listener had when it called listen.
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
  close(fd);
  return ok;
}

}  // namespace

ConsoleDisplay::ConsoleDisplay(unsigned pollMs, Callback* callback, const Sources& sources)
    : callback_(callback),
      pollMs_(pollMs),
      sources_(sources),
      timer_(this),
      vtMonitor_(this, int(pollMs), sources.vtActivePath, sources.vtQuery) {}

ConsoleDisplay::~ConsoleDisplay() {
  timer_.stop();
}

void ConsoleDisplay::setMonitoring(bool on) {
  // Makes the next search count as a change if it finds a server, even the same one as before.
  // display_ and authPath_ keep their old values until that search.
  xPid_ = -1;
  if (on) {
    forceNotify_ = true;
    // The search runs from the event loop, not inside this call.
    timer_.start(0);
  } else {
    timer_.stop();
  }
}

bool ConsoleDisplay::handleTimeout(plat::Timer*) {
  // Saved first, because findXServer resets xPid_. Only the pid is compared afterwards.
  long before = xPid_;
  bool found = findXServer();
  // Armed before the report, so that a callback that stops monitoring (or
  // destroys this object) has the last word.
  timer_.start(int(pollMs_));
  if (forceNotify_ || xPid_ != before) {
    // Cleared before the callback, which may set it again through setMonitoring or destroy this
    // object. For the same reason no member is touched after the call.
    forceNotify_ = false;
    if (callback_) callback_->consoleDisplayChanged(found);
  }
  return false;
}

void ConsoleDisplay::activeVtChanged(int vt) {
  plat::DString name;
  consoleDisplayLog.info("Active VT changed to %s", os::vtName(name, vt));
  // Without monitoring the change is only logged; arming the timer here would start polling that
  // nobody asked for.
  if (timer_.isArmed()) timer_.start(0);
}

bool ConsoleDisplay::getXServerOwner(uid_t* uid, gid_t* gid) const {
  if (xPid_ < 0) return false;
  // The process is looked up afresh on each call, so the ids are current and a record that comes
  // out incomplete gives false.
  os::ProcessInfo x(xPid_);
  if (!x.isComplete()) return false;
  if (uid) *uid = uid_t(x.uid);
  if (gid) *gid = gid_t(x.gid);
  return true;
}

bool ConsoleDisplay::belongsToTerminal(const os::ProcessInfo& xServer, int vt, const char* devDir,
                                       plat::String* authPath) {
  // A server not run by root must have the terminal's device node as its own. With vt 0 that node
  // is tty0.
  if (xServer.uid != 0) {
    char tty[256];
    snprintf(tty, sizeof tty, "%s/tty%d", devDir, vt);
    struct stat st;
    if (stat(tty, &st) != 0 || st.st_uid != uid_t(xServer.uid)) return false;
  }
  plat::DString vtText;
  os::vtName(vtText, vt);
  // With no terminal name to compare, the ownership test above decides alone.
  bool matched = vtText.empty();
  const char* auth = "";
  for (size_t i = 0; i < xServer.args.size(); i++) {
    const char* arg = xServer.args[i].c_str();
    // The bound check ignores a trailing "-auth" without a value. The last one given wins: "-auth
    // /run/a -auth /run/b" yields /run/b.
    if (std::strcmp(arg, "-auth") == 0 && i + 1 < xServer.args.size())
      auth = xServer.args[i + 1].c_str();
    else if (!vtText.empty() && std::strcmp(arg, vtText.c_str()) == 0)
      matched = true;
  }
  // Covers servers started without a "vtN" argument. The lookup is made only when the arguments
  // gave no match.
  if (vt >= 1 && !matched) matched = xServer.controllingVt() == vt;
  if (matched && authPath) *authPath = plat::String(auth);
  return matched;
}

plat::String ConsoleDisplay::checkAuthority(const char* path, uid_t uid, gid_t gid) {
  if (!*path) return plat::String("");
  // The caller sets xPid_ before this call, so a new server with the same path is checked again.
  if (checkedPid_ == xPid_ && checkedPath_ == path) return plat::String(path);
  // A failure leaves nothing remembered, so the next search tries again and notices when the file
  // has become readable.
  checkedPid_ = -1;
  try {
    // A relative path means the X server's own directory, not ours.
    if (path[0] != '/') throw plat::Exception("not an absolute path");
    // Opened only to prove that the owner can; openAuthorityFile opens it anew for use.
    close(openFileAsUser(path, uid, gid));
  } catch (const plat::Exception& e) {
    consoleDisplayLog.debug("Ignoring authority file %s: %s", path, e.str());
    return plat::String("");
  }
  checkedPid_ = xPid_;
  checkedPath_ = plat::String(path);
  return plat::String(path);
}

bool ConsoleDisplay::findXServer() {
  // Cleared up front so that every way out without a match leaves "" and -1 behind.
  display_ = plat::String("");
  authPath_ = plat::String("");
  xPid_ = -1;
  int vt = vtMonitor_.activeVt();
  plat::DString vtText;
  os::vtName(vtText, vt);

  std::unique_ptr<os::DirEnum> dir;
  try {
    dir = std::make_unique<os::DirEnum>(sources_.socketDir);
  } catch (const plat::Exception&) {
    return false;
  }
  plat::String binary;
  try {
    // There is no break after a match: if several servers qualify, the last one listed is kept.
    while (const char* name = dir->next()) {
      if (name[0] != 'X') continue;
      struct ucred cred {};
      if (!peerOf(dir->path(), &cred)) continue;
      os::ProcessInfo peer(cred.pid);
      peer.readCmdline();
      if (!peer.isComplete() || peer.args.empty()) continue;
      const char* program = baseName(peer.args[0].c_str());
      if (std::strcmp(program, "Xwayland") == 0 || std::strcmp(program, "gnome-shell") == 0)
        continue;
      plat::String auth;
      if (!belongsToTerminal(peer, vt, sources_.devDir, &auth)) continue;
      // Must precede checkAuthority, which compares and stores xPid_.
      xPid_ = peer.pid;
      binary = peer.args[0];
      // The socket name without its X is the display number: X3 becomes ":3".
      display_ = plat::String::format(":%s", name + 1);
      authPath_ = checkAuthority(auth.c_str(), uid_t(peer.uid), gid_t(peer.gid));
    }
  } catch (const plat::Exception& e) {
    consoleDisplayLog.debug("Listing %s: %s", sources_.socketDir, e.str());
  }

  char status[sizeof lastStatus_] = "";
  if (xPid_ >= 0) {
    plat::bufAppendf(status, "Found running X server (pid=%ld, binary=%s)", xPid_, binary.c_str());
  } else {
    plat::bufAppend(status, sizeof status, "Cannot find a running X server");
    if (!vtText.empty()) plat::bufAppendf(status, " on %s", vtText.c_str());
  }
  // A repeated search with the same outcome logs nothing. Both buffers have the same size, so the
  // copy below takes the whole text.
  if (std::strcmp(status, lastStatus_) != 0) {
    consoleDisplayLog.status("%s", status);
    std::memcpy(lastStatus_, status, sizeof status);
  }
  return xPid_ >= 0;
}

int ConsoleDisplay::openAuthorityFile() const {
  uid_t uid;
  gid_t gid;
  // The owner is looked up again, so a server that has since gone gives the exception as well. The
  // caller must close the returned descriptor.
  if (authPath_.empty() || !getXServerOwner(&uid, &gid))
    throw plat::Exception("No X authority file known");
  return openFileAsUser(authPath_, uid, gid);
}

void ConsoleDisplay::getSessionEnv(plat::StringMap& env, bool includeDesktop) {
  env[plat::String("DISPLAY")] = plat::String(display_.c_str());
  // After a search without a usable file the path is "" rather than null, so XAUTHORITY is set to
  // the empty text.
  if (!authPath_.isNull()) env[plat::String("XAUTHORITY")] = authPath_;
  if (!includeDesktop) return;
  for (auto& [name, value] : getXSessionEnv(xPid_, display_)) env[name] = value;
  // Also true when the caller passed LANG in; the file is only a last resort.
  if (env.count("LANG")) return;
  try {
    plat::DString path;
    plat::expandEnvVars(path, "$HOME/.pam_environment", nullptr, true, true);
    rdr::FileInStream in(path.c_str());
    for (;;) {
      plat::String key;
      plat::String value = os::readEnvFileLine(in, &key);
      // The first non-empty one of the two wins, and an LC_ALL value is stored under LANG.
      if ((key == "LANG" || key == "LC_ALL") && !value.empty()) {
        env[plat::String("LANG")] = value;
        return;
      }
    }
  } catch (const plat::Exception&) {
    // No HOME, no file or the end of it.
  }
}

plat::StringMap ConsoleDisplay::getXSessionEnv(long xServerPid, const char* display) {
  int number = parseDisplayName(display, -1).display;
  if (number < 0 || xServerPid < 0) return {};
  os::ProcessInfo x(xServerPid);
  os::ProcessInfo parent(x.ppid);
  if (!x.isComplete() || !parent.isComplete()) return {};
  std::vector<os::ProcessInfo> processes;
  // One snapshot for all, so that parents and children can be matched with each other.
  for (os::ProcessEnumerator all; all.next();) processes.push_back(all.current());
  return desktopEnv(processes, x, number, envFromDm.c_str());
}

plat::StringMap ConsoleDisplay::desktopEnv(const std::vector<os::ProcessInfo>& processes,
                                           const os::ProcessInfo& xServer, int displayNumber,
                                           const char* names) {
  plat::StringMap result;
  std::map<long, long> parentOf;
  // Filled completely before the main loop, since a parent may be listed after its child.
  for (const os::ProcessInfo& p : processes) parentOf[p.pid] = p.ppid;
  long dm = xServer.ppid;
  uid_t owner = uid_t(xServer.uid);
  for (const os::ProcessInfo& record : processes) {
    if (record.pid == xServer.pid) continue;
    // Only the owner's processes: another user's environment must not steer
    // what is started on this display.
    if (record.uid != xServer.uid || record.euid != xServer.uid) continue;
    auto grand = parentOf.find(record.ppid);
    // With the X server's parent 100, a process 102 under 100 qualifies, and so does 103 under
    // 102; one whose parent is 50 does not.
    if (record.ppid != dm && (grand == parentOf.end() || grand->second != dm)) continue;
    // The records are const, and reading the environment changes the record, so a copy is used.
    os::ProcessInfo p = record;
    p.readEnviron();
    auto d = p.env.find("DISPLAY");
    // ":0" and ":0.0" both name display 0; an unparsable value gives -1 and does not match.
    if (d == p.env.end() || parseDisplayName(d->second, -1).display != displayNumber) continue;

    plat::String list(names);
    char* cursor = list.data();
    while (char* name = plat::strTok(&cursor, ',', true)) {
      auto v = p.env.find(name);
      plat::String value;
      // A later process overwrites what an earlier one supplied, while a refused value leaves the
      // earlier one in place.
      if (v != p.env.end() && acceptEnvValue(name, v->second, owner, &value))
        result[plat::String(name)] = std::move(value);
    }
    auto messages = p.env.find("LC_MESSAGES");
    if (!result.count("LANG") && messages != p.env.end())
      result[plat::String("LANG")] = messages->second;
    // Other names are not waited for; what they have by now is final.
    if (result.count("LANG") && result.count("XDG_RUNTIME_DIR")) break;
  }
  return result;
}

bool ConsoleDisplay::acceptEnvValue(const char* name, const char* value, uid_t owner,
                                    plat::String* out) {
  if (!name || !value) return false;
  // Tested before the "/" rule below, which would take a list such as "/a:/b" for a single path.
  if (endsWith(name, "_DIRS")) {
    plat::String copy(value);
    plat::DString kept;
    char* cursor = copy.data();
    while (char* entry = plat::strTok(&cursor, ':', true)) {
      // "/:relative:/nonexistent-dir:/run/x" shrinks to "/:/run/x" when the owner has /run/x.
      if (!ownedBy(entry, owner, true)) continue;
      if (!kept.empty()) kept.append(":");
      kept.append(entry);
    }
    if (kept.empty()) return false;
    *out = plat::String(kept.c_str());
    return true;
  }
  if (endsWith(name, "_DIR") || value[0] == '/') {
    if (!ownedBy(value, owner, false)) return false;
  }
  *out = plat::String(value);
  return true;
}

}  // namespace kqutil
