/*
 * Changes CUPS queues from this process. Each operation makes its request and then copies
 * cupsLastError into lastStatus; queues added successfully are remembered so that the destructor
 * can delete them. The tidy pass turns each queue's device URI into a backend socket path, removes
 * the queue if that socket is dead, and then sweeps the dead socket files themselves.
 */
#include "libs/print/AddRemPrinterDirect.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/print/CupsApi.h"
#include "libs/print/DeviceUri.h"

namespace print {

namespace {

plat::LogSrc directLog("AddRemPrinterDirect");

bool liveSocket(const std::string& path) {
  try {
    return os::isNamedPipeLive(path.c_str(), false);
  } catch (const plat::Exception& e) {
    // Unsure: the queue may still be someone's.
    directLog.debug("%s: %s", path.c_str(), e.str());
    return true;
  }
}

// The dead "print" sockets of one account's own private directory; one that
// is not that account's real 0700 directory is not entered.
void sweepSocketsOf(uid_t uid) {
  plat::DString dir;
  os::getUserTmpDir(dir, std::to_string(uid).c_str());
  // With lstat a symlink is judged as itself and fails the directory test. The mask includes the
  // setuid, setgid and sticky bits, so mode 01700 is refused too.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 07777) != 0700)
    return;
  os::cleanStaleNamedPipesIn(dir.c_str(), nullptr, "print");
}

}  // namespace

AddRemPrinterDirect::~AddRemPrinterDirect() {
  for (const std::string& queue : added) {
    try {
      cupsDeletePrinter(queue.c_str());
    } catch (const plat::Exception&) {
    }
  }
}

bool AddRemPrinterDirect::addPrinter(const char* queue, const char* description,
                                     const char* ppdPath, const char* deviceId,
                                     const char* allowedUser, const char* format) {
  bool ok = cupsAddPrinter(queue, description, ppdPath, deviceId, allowedUser, format);
  lastStatus = uint32_t(cupsLastError());
  if (ok) added.insert(queue);
  return ok;
}

bool AddRemPrinterDirect::removePrinter(const char* queue) {
  // Forgotten before the request and whatever its outcome, so the destructor does not try this
  // queue again.
  added.erase(queue);
  bool ok = cupsDeletePrinter(queue);
  lastStatus = uint32_t(cupsLastError());
  return ok;
}

bool AddRemPrinterDirect::setAllowed(const char* queue, const char* user) {
  bool ok = cupsSetAllowedUsers(queue, user);
  lastStatus = uint32_t(cupsLastError());
  return ok;
}

void AddRemPrinterDirect::tidy() {
  uid_t me = geteuid();
  try {
    CupsDests dests;
    for (int i = 0; i < dests.count(); i++) {
      const char* name = dests.at(i)->name;
      std::optional<std::string> uri = cupsGetDeviceUri(name);
      uid_t uid = 0;
      std::string printerId;
      if (!uri || !parseDeviceUri(uri->c_str(), nullptr, &uid, &printerId)) continue;
      // With owner 4242, a queue of uid 0 is skipped. Without an owner, root considers every uid,
      // while an account such as 1000 considers only its own queues.
      if (owner ? uid != *owner : (me != 0 && uid != me)) continue;
      std::string socket = backendSocketPath(uid, printerId.c_str());
      if (liveSocket(socket)) continue;
      directLog.info("Removing printer %s: its server has gone", name);
      removePrinter(name);
    }
  } catch (const plat::DynamicFnLoadFailed& e) {
    // CUPS could not be loaded, so the queues are left alone, but the socket sweep below still
    // runs.
    directLog.debug("%s", e.str());
  }
  // The dead queues' sockets go with the other dead ones.
  if (owner)
    sweepSocketsOf(*owner);
  else
    os::cleanStaleNamedPipes(nullptr, "print");
}

}  // namespace print
