/*
 * Runs a thread's event loop on select(). interestChanged keeps one handler set per kind of
 * condition, and each processEvents pass builds fresh fd_sets from them, because select()
 * overwrites its arguments. Results go to the base class's ready lists, and callbacks run only in
 * dispatch, after the loops here have ended, so they may change interest or registration.
 */
#include "kqcore/base/io/FdSelectManager.h"

#include <sys/select.h>

#include <cerrno>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"

namespace io {

namespace {

bool selectable(int fd) {
  // The cast turns -1 into a huge value, so one comparison rejects both ends; FD_SET outside the
  // range would write past the set.
  return static_cast<unsigned>(fd) < FD_SETSIZE;
}

void addToSet(const FdManager::HandlerSet& interest, fd_set* set, int& nfds) {
  for (FdHandler* h : interest) {
    int fd = h->fd;
    if (!selectable(fd)) continue;
    FD_SET(fd, set);
    if (fd >= nfds) nfds = fd + 1;
  }
}

}  // namespace

FdSelectManager::~FdSelectManager() {
  readInterest_.clear();
  writeInterest_.clear();
  exceptInterest_.clear();
}

void FdSelectManager::interestChanged(FdHandler* handler, bool read, bool write, bool except,
                                      bool accept, bool /*addressChange*/) {
  bool wantsSelect = read || accept || write || except;
  // Thrown before the sets change, so a refused call leaves the earlier select() interest in
  // place.
  if (wantsSelect && handler->fd >= static_cast<int>(FD_SETSIZE))
    throw plat::SystemExceptionFmt("descriptor %d above the select() limit of %d", EMFILE,
                                   handler->fd, static_cast<int>(FD_SETSIZE));
  if (read || accept)
    readInterest_.insert(handler);
  else
    readInterest_.erase(handler);
  if (write)
    writeInterest_.insert(handler);
  else
    writeInterest_.erase(handler);
  if (except)
    exceptInterest_.insert(handler);
  else
    exceptInterest_.erase(handler);
}

bool FdSelectManager::processEvents(int timeoutMs) {
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  int nfds = 0;
  addToSet(readInterest_, &readSet, nfds);
  addToSet(writeInterest_, &writeSet, nfds);
  addToSet(exceptInterest_, &exceptSet, nfds);

  bool boundedByTimer = false;
  const plat::Time timerLeft = timerManager().getTimeoutUnits();
  const int timerMs = plat::TimerManager::roundUpMs(timerLeft);
  // A tie goes to the timer: with 30 ms asked and 30 ms left, the pass counts as bounded.
  if (timerMs >= 0 && (timeoutMs < 0 || timeoutMs >= timerMs)) {
    timeoutMs = timerMs;
    boundedByTimer = true;
  }

  int n;
  // The division rounds up so the wait does not end early: 41 units give 5 microseconds.
  if (boundedByTimer && timerLeft > 0 && timerLeft < plat::kTimeUnitsPerMs) {
    // A timer due within the millisecond (a sender's pacing) is waited for
    // to the microsecond: rounding up would stretch it several times over.
    n = plat::selectUs(nfds, &readSet, &writeSet, &exceptSet, (timerLeft + 9) / 10);
  } else {
    n = plat::selectMs(nfds, &readSet, &writeSet, &exceptSet, timeoutMs, false);
  }
  if (n > 0) {
    // Goes through all registered handlers, so those sharing a descriptor are queued together.
    for (FdHandler* h : handlers()) {
      int fd = h->fd;
      if (!selectable(fd)) continue;
      if (FD_ISSET(fd, &readSet) || FD_ISSET(fd, &exceptSet)) queueRead(h);
      if (FD_ISSET(fd, &writeSet)) queueWrite(h);
    }
  }
  dispatch();
  return boundedByTimer || n != 0;
}

}  // namespace io
