/*
 * Reports changes of the active virtual terminal to a callback. It waits for the event loop to
 * signal activity on a file; if that cannot be set up or fails later, it polls with a timer
 * instead. Both ways lead to check, which asks query_ for the current terminal, so the file's
 * contents serve only as a wake-up. manager_ is non-null just while the event loop is in use.
 */
#include "kqcore/base/os/VtMonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/os/ProcessInfo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {

namespace {

plat::LogSrc vtMonitorLog("virtualTerminal");

}  // namespace

VtMonitor::VtMonitor(Callback* callback, int pollMs, const char* activePath, QueryFn query)
    : FdHandler(-1, true),
      callback_(callback),
      query_(query ? query : &getConsoleActiveVt),
      timer_(this),
      pollMs_(pollMs),
      vt_(query_()) {
  try {
    fd = open(activePath, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw plat::SystemExceptionFmt("open(%s)", errno, activePath);
    manager_ = io::FdManager::current();
    if (!manager_) throw plat::Exception("no event loop on this thread");
    manager_->registerHandler(this, true);
    manager_->setInterest(this, false, false, true, false, false);
    // Reads away what is already pending; a file that cannot be read leads to polling right here.
    drain();
  } catch (plat::Exception& e) {
    if (manager_) {
      manager_->setInterest(this, false, false, false, false, false);
      manager_->registerHandler(this, false);
      // A null manager_ keeps the destructor from deregistering the handler a second time.
      manager_ = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
    vtMonitorLog.debug("Polling for virtual terminal. %s", e.str());
    timer_.start(pollMs_);
  }
}

VtMonitor::~VtMonitor() {
  if (manager_) {
    manager_->setInterest(this, false, false, false, false, false);
    manager_->registerHandler(this, false);
  }
  timer_.stop();
  // The FdHandler base closes the descriptor.
}

void VtMonitor::drain() {
  // After an earlier drain the offset is at the end, where read would return 0 without fetching
  // anything.
  if (lseek(fd, 0, SEEK_SET) < 0) throw plat::SystemException("lseek", errno);
  char buf[100];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    throw plat::SystemException("read", errno);
  }
}

void VtMonitor::readable() {
  try {
    drain();
  } catch (plat::Exception& e) {
    // A notice that cannot be cleared would wake the loop forever.
    manager_->setInterest(this, false, false, false, false, false);
    manager_->registerHandler(this, false);
    manager_ = nullptr;
    close(fd);
    fd = -1;
    vtMonitorLog.debug("Polling for virtual terminal. %s", e.str());
    timer_.start(pollMs_);
  }
  check();
}

bool VtMonitor::handleTimeout(plat::Timer*) {
  check();
  return true;
}

int VtMonitor::check() {
  int now = query_();
  if (now != vt_) {
    // vt_ is updated before the callback, so a check made from within it does not report the same
    // change again.
    vt_ = now;
    if (callback_) callback_->activeVtChanged(now);
  }
  return now;
}

}  // namespace os
