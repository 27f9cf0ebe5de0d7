/*
 * Serves the PulseAudio library's I/O, time and deferred events in two ways. Normally the thread's
 * descriptor manager and timers call the event objects directly. During a bounded wait, iterate()
 * runs select() over the same events and dispatches them itself, using the timers only to see what
 * is armed. The library calls in through the table in api_, and the static functions keep the
 * registered events and the sets a pass has still to call in step. waitOperation() repeats such
 * passes through PulseWait until the operation ends or the time is up.
 */
#include "kqcore/libs/aud/unix/PulseMainloop.h"

#include <sys/select.h>

#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace {

// The user-data entry of every interface this file hands out.
char mainloopUserdata;

// Milliseconds until `deadline` (now or past: 0), rounded up, at most INT_MAX.
int msUntil(plat::Time deadline, plat::Time now) {
  if (deadline <= now) return 0;
  plat::Time left = deadline - now;
  // Rounded up so that a wait does not end just short of the deadline: 1.2 ms left gives 2, not 1.
  plat::Time ms = left / plat::kTimeUnitsPerMs + (left % plat::kTimeUnitsPerMs != 0);
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// Takes any one member out of `set`.
template <typename T>
T* takeOne(std::unordered_set<T*>& set) {
  // The set must not be empty.
  auto it = set.begin();
  T* e = *it;
  set.erase(it);
  return e;
}

}  // namespace

namespace aud {

plat::IntParameter& pulseWaitTimeParam() {
  static plat::IntParameter p("_PulseWaitTime", "", 200, false, nullptr, 0, INT_MAX);
  return p;
}

PulseMainloop::PulseMainloop()
    : api_{&mainloopUserdata, ioNew,    ioEnable,       ioFree,   ioSetDestroy, timeNew,
           timeRestart,       timeFree, timeSetDestroy, deferNew, deferEnable,  deferFree,
           deferSetDestroy,   quit} {
  // The library hands back only the table: it must be where the object is.
  PLAT_ASSERT(fromApi(api()) == this);
  static plat::ThreadSafeParamGetter<int> waitTime(pulseWaitTimeParam());
  // Read once per object: a later change of the parameter affects only loops made after it.
  waitMs_ = waitTime.get();
}

// Each free takes its event out of the set, which ends the loops. begin() is fetched anew each
// time because a destroy callback may free other events too.
PulseMainloop::~PulseMainloop() {
  while (!ioEvents_.empty()) ioFree(*ioEvents_.begin());
  while (!timeEvents_.empty()) timeFree(*timeEvents_.begin());
  while (!deferEvents_.empty()) deferFree(*deferEvents_.begin());
  ioReadable_.clear();
  ioWritable_.clear();
  timeDue_.clear();
  deferToRun_.clear();
}

// ---- I/O events ----

pa_io_event* PulseMainloop::ioNew(pa_mainloop_api* a, int fd, int events, pulselib::IoEventCb cb,
                                  void* userdata) {
  // Stops a table that is not from this file before fromApi() casts it to an object.
  PLAT_ASSERT(a->userdata == &mainloopUserdata);
  PulseMainloop* loop = fromApi(a);
  auto* e = new pa_io_event(loop, fd, cb, userdata);
  loop->ioEvents_.insert(e);
  if (events) ioEnable(e, events);
  return e;
}

void PulseMainloop::ioEnable(pa_io_event* e, int events) {
  e->setEvents(events);
  // A running pass may already have collected the event; without this it would still be called for
  // a direction it has just given up.
  if (!e->wantsRead()) e->loop->ioReadable_.erase(e);
  if (!e->wantsWrite()) e->loop->ioWritable_.erase(e);
}

void PulseMainloop::ioFree(pa_io_event* e) {
  PulseMainloop* loop = e->loop;
  // The destroy callback still sees a valid, registered event. The sets are cleaned after it and
  // before the delete, so no pass meets a dangling pointer.
  if (e->destroyCallback) e->destroyCallback(loop->api(), e, e->userdata);
  loop->ioEvents_.erase(e);
  loop->ioReadable_.erase(e);
  loop->ioWritable_.erase(e);
  delete e;
}

void PulseMainloop::ioSetDestroy(pa_io_event* e, pulselib::IoEventDestroyCb cb) {
  e->destroyCallback = cb;
}

// ---- Time events ----

pa_time_event* PulseMainloop::timeNew(pa_mainloop_api* a, const struct timeval* tv,
                                      pulselib::TimeEventCb cb, void* userdata) {
  PLAT_ASSERT(a->userdata == &mainloopUserdata);
  PulseMainloop* loop = fromApi(a);
  auto* e = new pa_time_event(loop, cb, userdata);
  loop->timeEvents_.insert(e);
  // With a null time the event starts disarmed and waits for timeRestart().
  if (tv) e->setDeadline(tv);
  return e;
}

void PulseMainloop::timeRestart(pa_time_event* e, const struct timeval* tv) {
  e->setDeadline(tv);
  if (!tv) e->loop->timeDue_.erase(e);
}

void PulseMainloop::timeFree(pa_time_event* e) {
  PulseMainloop* loop = e->loop;
  if (e->destroyCallback) e->destroyCallback(loop->api(), e, e->userdata);
  loop->timeEvents_.erase(e);
  loop->timeDue_.erase(e);
  delete e;  // stops the timer
}

void PulseMainloop::timeSetDestroy(pa_time_event* e, pulselib::TimeEventDestroyCb cb) {
  e->destroyCallback = cb;
}

// ---- Deferred events ----

pa_defer_event* PulseMainloop::deferNew(pa_mainloop_api* a, pulselib::DeferEventCb cb,
                                        void* userdata) {
  PLAT_ASSERT(a->userdata == &mainloopUserdata);
  PulseMainloop* loop = fromApi(a);
  auto* e = new pa_defer_event(loop, cb, userdata);
  loop->deferEvents_.insert(e);
  // A new deferred event starts out enabled.
  e->timer.start(0);
  return e;
}

void PulseMainloop::deferEnable(pa_defer_event* e, int enable) {
  if (enable) {
    e->timer.start(0);
  } else {
    e->timer.stop();
    e->loop->deferToRun_.erase(e);
  }
}

void PulseMainloop::deferFree(pa_defer_event* e) {
  PulseMainloop* loop = e->loop;
  if (e->destroyCallback) e->destroyCallback(loop->api(), e, e->userdata);
  loop->deferEvents_.erase(e);
  loop->deferToRun_.erase(e);
  delete e;  // stops the timer
}

void PulseMainloop::deferSetDestroy(pa_defer_event* e, pulselib::DeferEventDestroyCb cb) {
  e->destroyCallback = cb;
}

void PulseMainloop::quit(pa_mainloop_api*, int) {
  // Never quit: the owner ends this loop by destroying it.
  PLAT_ASSERT(false);
}

// ---- Private passes and waits ----

void PulseMainloop::iterate(int timeoutMs) {
  fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  int nfds = 0;
  for (pa_io_event* e : ioEvents_) {
    // select() cannot watch these.
    if (e->fd < 0 || e->fd >= FD_SETSIZE) continue;
    bool r = e->wantsRead(), w = e->wantsWrite();
    if (r) FD_SET(e->fd, &readSet);
    if (w) FD_SET(e->fd, &writeSet);
    if ((r || w) && e->fd + 1 > nfds) nfds = e->fd + 1;
  }

  // The longest wait the events themselves allow: -1 when none is armed, 0 when a deferred event
  // is enabled, otherwise the time to the nearest deadline.
  int own = -1;
  plat::Time now = plat::getTime();
  for (pa_defer_event* e : deferEvents_)
    if (e->timer.isArmed()) own = 0;
  if (own != 0) {
    for (pa_time_event* e : timeEvents_) {
      if (!e->timer.isArmed()) continue;
      int ms = msUntil(e->deadline, now);
      if (own < 0 || ms < own) own = ms;
    }
  }
  int wait = timeoutMs;
  // Negative means no limit on either side: 200 with own 50 waits 50, 200 with own -1 waits 200,
  // and -1 with own 50 waits 50.
  if (wait < 0 || (own >= 0 && own < wait)) wait = own;

  int n = plat::selectMs(nfds, &readSet, &writeSet, nullptr, wait, false);

  // select() leaves only the ready descriptors in the sets. After a timeout or an error they are
  // not consulted, but time and deferred events still run.
  if (n > 0) {
    for (pa_io_event* e : ioEvents_) {
      // The same bound as above: FD_ISSET outside it would read past the set.
      if (e->fd < 0 || e->fd >= FD_SETSIZE) continue;
      if (FD_ISSET(e->fd, &readSet)) ioReadable_.insert(e);
      if (FD_ISSET(e->fd, &writeSet)) ioWritable_.insert(e);
    }
  }
  // The wait took time, so deadlines are compared with a fresh clock.
  now = plat::getTime();
  for (pa_time_event* e : timeEvents_)
    if (e->timer.isArmed() && e->deadline <= now) timeDue_.insert(e);
  // What is to run is collected before any callback is called. Callbacks may add or free events,
  // which would upset a loop over the registered sets; a deferred event created by one waits for
  // the next pass.
  deferToRun_.clear();
  for (pa_defer_event* e : deferEvents_)
    if (e->timer.isArmed()) deferToRun_.insert(e);

  // An event freed or disabled by a callback leaves the sets, so it is never
  // called after that.
  while (!deferToRun_.empty()) {
    // Out of the set before the call, and not touched after it, so the callback may free its own
    // event.
    pa_defer_event* e = takeOne(deferToRun_);
    if (e->callback) e->callback(api(), e, e->userdata);
  }
  while (!timeDue_.empty()) {
    pa_time_event* e = takeOne(timeDue_);
    // Stopped before the call, so that a restart made by the callback stays in force.
    e->timer.stop();
    e->fire();
  }
  while (!ioReadable_.empty()) takeOne(ioReadable_)->readable();
  while (!ioWritable_.empty()) takeOne(ioWritable_)->writable();
}

void PulseMainloop::waitOperation(pa_operation* op) {
  // One deadline covers all the steps together, not each pass.
  PulseWait wait(*this);
  for (;;) {
    // Checked before each step, so an operation that is already done costs no pass, and one
    // completed by the last pass still counts as done.
    int state = pulselib::pa_operation_get_state()(op);
    if (state == pulselib::kOperationDone) return;
    if (state == pulselib::kOperationCancelled)
      throw PulseCancelled("PulseAudio operation cancelled");
    wait.step();
  }
}

// Gives up the caller's reference on both paths, so op must not be used afterwards.
void PulseMainloop::runOperation(pa_operation* op) {
  auto release = [op] {
    if (pulselib::pa_operation_get_state()(op) == pulselib::kOperationRunning)
      pulselib::pa_operation_cancel()(op);
    pulselib::pa_operation_unref()(op);
  };
  try {
    waitOperation(op);
  } catch (...) {
    release();
    throw;
  }
  release();
}

// Measured on the monotonic clock, so setting the system time neither shortens nor stretches a
// wait. The time events, in contrast, follow the wall clock.
PulseWait::PulseWait(PulseMainloop& loop)
    : loop_(loop),
      now_(plat::getMonoTime()),
      deadline_(now_ + plat::Time(loop.waitMs()) * plat::kTimeUnitsPerMs) {}

void PulseWait::step() {
  // With a limit of 200 ms and passes returning at 50 and 120, the next may wait 80; a step begun
  // at 200 or later throws. A limit of 0 throws on the first step.
  if (now_ >= deadline_) throw PulseException("Timed out waiting for PulseAudio");
  loop_.iterate(msUntil(deadline_, now_));
  now_ = plat::getMonoTime();
}

}  // namespace aud

// ---- The event types ----

using aud::pulselib::kIoError;
using aud::pulselib::kIoHangup;
using aud::pulselib::kIoInput;
using aud::pulselib::kIoOutput;

pa_io_event::pa_io_event(aud::PulseMainloop* loop, int fd, aud::pulselib::IoEventCb cb,
                         void* userdata)
    : io::FdHandler(fd, false),
      loop(loop),
      manager(io::FdManager::current()),
      callback(cb),
      userdata(userdata) {
  // Without a manager the event is served by private passes alone.
  if (manager) manager->registerHandler(this, true);
}

pa_io_event::~pa_io_event() {
  if (!manager) return;
  if (events) {
    try {
      manager->setInterest(this, false, false, false, false, false);
    } catch (const plat::Exception&) {
      // Never watched: nothing to clear.
    }
  }
  manager->registerHandler(this, false);
}

bool pa_io_event::wantsRead() const {
  // select() reports a hang-up as readable, so a mask of hang-up alone needs read interest.
  // Hang-up with output is watched for writing only.
  return (events & kIoInput) || ((events & (kIoHangup | kIoError)) && !(events & kIoOutput));
}

void pa_io_event::setEvents(int mask) {
  // Stored first: wantsRead(), wantsWrite() and the private passes all work from it, with or
  // without a manager.
  events = mask;
  if (!manager) return;
  try {
    manager->setInterest(this, wantsRead(), wantsWrite(), false, false, false);
  } catch (const plat::Exception& e) {
    // A descriptor the thread's loop cannot watch (select() stops at 1024)
    // must not unwind through the library: the connection then stalls and
    // its waits time out.
    aud::pulselib::pulseLog().error("Cannot watch descriptor %d: %s", fd, e.str());
  }
}

void pa_io_event::readable() {
  if (!callback) return;
  // One flag per call: input wins over hang-up, and hang-up over error.
  int flag = (events & kIoInput) ? kIoInput : (events & kIoHangup) ? kIoHangup : kIoError;
  callback(loop->api(), this, fd, flag, userdata);
}

void pa_io_event::writable() {
  if (callback) callback(loop->api(), this, fd, kIoOutput, userdata);
}

void pa_time_event::setDeadline(const struct timeval* tv) {
  if (!tv) {
    timer.stop();
    deadline = kNone;
    return;
  }
  deadline = plat::timeFromTimeval(*tv);
  // A time already past gives a delay of 0.
  timer.start(msUntil(deadline, plat::getTime()));
}

void pa_time_event::fire() {
  // A local copy, so the time passed stays valid even if the callback restarts or frees the event.
  // Nothing may touch the event after the call.
  struct timeval tv = plat::timeToTimeval(deadline);
  if (callback) callback(loop->api(), this, &tv, userdata);
}

bool pa_time_event::handleTimeout(plat::Timer*) {
  // Stopped before fire(), as in iterate(), so a restart from the callback survives.
  timer.stop();
  fire();
  return false;
}

// Arming after the callback would undo a disable made there, or touch an event it has freed.
bool pa_defer_event::handleTimeout(plat::Timer*) {
  // Re-armed first: an enabled event runs on every pass of the loop.
  timer.start(0);
  if (callback) callback(loop->api(), this, userdata);
  return false;
}
