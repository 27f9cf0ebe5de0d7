/*
 * Lets the Avahi client run on the calling thread's event loop by filling its table of poll
 * functions. Each watch or timeout the library asks for becomes a heap object whose address, cast
 * to the library's opaque type, serves as the handle; the free functions delete it. Descriptor
 * events come in through readable and writable and reach the library by report, due timers by
 * handleTimeout. A watch is bound to the manager current at its creation, so the client must be
 * created on the thread that runs the loop.
 */
#include "libs/zeroconf/Avahi/AvahiPoll.h"

#include <climits>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"

namespace zeroconf {

namespace {

// The new handler has no other owner: it lives until the library passes the handle to watchFree.
AvahiWatch* watchNew(const avahilib::Poll*, int fd, int events, avahilib::WatchCb cb,
                     void* userdata) {
  return (new AvahiHandler(fd, events, cb, userdata))->watch();
}

void watchUpdate(AvahiWatch* w, int events) {
  AvahiHandler::from(w)->setEvents(events);
}

int watchGetEvents(AvahiWatch* w) {
  return AvahiHandler::from(w)->reporting();
}

void watchFree(AvahiWatch* w) {
  delete AvahiHandler::from(w);
}

AvahiTimeout* timeoutNew(const avahilib::Poll*, const struct timeval* tv, avahilib::TimeoutCb cb,
                         void* userdata) {
  auto* t = new AvahiTimer(cb, userdata);
  t->setDeadline(tv);
  return t->timeout();
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
  AvahiTimer::from(t)->setDeadline(tv);
}

void timeoutFree(AvahiTimeout* t) {
  delete AvahiTimer::from(t);
}

// Filled by position, so the order must follow the members of avahilib::Poll.
const avahilib::Poll kPoll = {nullptr,   watchNew,   watchUpdate,   watchGetEvents,
                              watchFree, timeoutNew, timeoutUpdate, timeoutFree};

}  // namespace

namespace {
// At namespace scope, so that the list of log sources names it.
plat::LogSrc avahiLogSrc("AvahiRegistration");
}  // namespace

plat::LogSrc& avahiLog() {
  return avahiLogSrc;
}

const avahilib::Poll* avahiPoll() {
  return &kPoll;
}

// Rounding up keeps a timer from firing before its deadline: 10001 units left give 10001 / 10000 =
// 1, plus 1 for the remainder, so 2 ms.
int avahiTimeoutMs(plat::Time deadline, plat::Time now) {
  if (deadline <= now) return 0;
  plat::Time left = deadline - now;
  plat::Time ms = left / plat::kTimeUnitsPerMs + (left % plat::kTimeUnitsPerMs != 0);
  // Compared while still a plat::Time, because narrowing to int first could wrap a distant
  // deadline.
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// ---- AvahiHandler ----

AvahiHandler::AvahiHandler(int fd, int events, avahilib::WatchCb callback, void* userdata)
    : io::FdHandler(fd, false),
      manager_(io::FdManager::current()),
      callback_(callback),
      userdata_(userdata) {
  // Joins the manager before setEvents states an interest. Without a current manager the handler
  // only records its flags.
  if (manager_) manager_->registerHandler(this, true);
  setEvents(events);
}

AvahiHandler::~AvahiHandler() {
  // Tells a report still on the stack that its object is gone.
  if (alive_) *alive_ = false;
  if (!manager_) return;
  if (read_ || write_) {
    try {
      manager_->setInterest(this, false, false, false, false, false);
    } catch (const plat::Exception&) {
      // Never watched: nothing to clear.
    }
  }
  manager_->registerHandler(this, false);
}

void AvahiHandler::setEvents(int events) {
  // Error and hang-up bits are dropped here.
  read_ = events & avahilib::kWatchIn;
  write_ = events & avahilib::kWatchOut;
  if (!manager_) return;
  try {
    manager_->setInterest(this, read_, write_, false, false, false);
  } catch (const plat::Exception& e) {
    // Must not unwind through the library: the client then stalls, and the
    // registration reports the daemon as gone.
    avahiLog().error("Cannot watch descriptor %d: %s", fd, e.str());
  }
}

void AvahiHandler::report(int event) {
  if (!callback_) return;
  // The callback may free this watch: after it, only the flag is touched.
  bool alive = true;
  // A callback may run the loop and enter report again for the same watch. Keeping the outer flag
  // lets the inner call pass a deletion on to the outer one.
  bool* outer = alive_;
  alive_ = &alive;
  int saved = reporting_;
  reporting_ = event;
  auto restore = [&] {
    if (!alive) {
      if (outer) *outer = false;
      return;
    }
    // Reached only while the object exists; nested reports get the outer event back, the outermost
    // gets 0.
    reporting_ = saved;
    alive_ = outer;
  };
  try {
    callback_(watch(), fd, event, userdata_);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void AvahiHandler::readable() {
  report(avahilib::kWatchIn);
}

void AvahiHandler::writable() {
  report(avahilib::kWatchOut);
}

// With the pointer cleared, later updates and the destructor leave the vanished manager alone.
void AvahiHandler::fdManagerDestroyed() {
  manager_ = nullptr;
  read_ = write_ = false;
}

// ---- AvahiTimer ----

void AvahiTimer::setDeadline(const struct timeval* tv) {
  if (!tv) {
    timer_.stop();
    return;
  }
  // The library gives an absolute wall-clock time, the timer wants an interval; a time already
  // past becomes 0.
  timer_.start(avahiTimeoutMs(plat::timeFromTimeval(*tv), plat::getTime()));
}

bool AvahiTimer::handleTimeout(plat::Timer*) {
  // The library re-arms through update when it wants.
  if (callback_) callback_(timeout(), userdata_);
  // False keeps the timer from repeating, and no member is read after the callback.
  return false;
}

}  // namespace zeroconf
