/*
 * Keeps three lists by key: idle connections, busy entries (lent out or still connecting) and
 * connectors waiting for a busy key. startConnect takes an idle connection, else waits while the
 * key is busy, else opens a new one through the factory; releaseIo brings a connection back and
 * hands it to a waiter, stores it or shuts it down. Removing a busy entry normally wakes waiters
 * whose key is free, to choose again from their start timer. Each timer follows the front of its
 * list. A report may delete the connector, so it comes last in its method.
 */
#include "kqcore/base/io/IoPool.h"

#include <climits>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

// The tests count log lines by this name and by pieces of the message texts, so rewording a
// message can fail them.
plat::LogSrc logSrc("IoPool");

// Holds a connection that the pool owns; shut down without flush and
// without telling a handler when reset.
class ShutdownIo {
 public:
  explicit ShutdownIo(Io* io) : io_(io) {}
  ShutdownIo(const ShutdownIo&) = delete;
  ShutdownIo& operator=(const ShutdownIo&) = delete;
  ~ShutdownIo() { reset(); }

  Io* get() const noexcept { return io_; }
  Io* release() noexcept {
    Io* io = io_;
    io_ = nullptr;
    return io;
  }
  // release() clears the pointer before shutdown runs, so a second reset, or the destructor after
  // one, does nothing.
  void reset() {
    if (Io* io = release()) io->shutdown(false, false);
  }

 private:
  Io* io_;
};

// What is waiting on a connection that should be silent, looked at without
// waiting.
struct Unexpected {
  enum Kind { kNothing, kData, kEnd, kError } kind = kNothing;
  // Stays as it is for kData; the other two kinds overwrite it with the exception's text.
  char text[plat::Exception::kDisplaySize] = "unexpected data";
};

// Turns what a read would meet into a kind instead of an exception, so that callers can drop the
// connection in the same way for data, end of stream and read errors. Bytes already buffered count
// as much as those check(false, 1) finds now.
Unexpected unexpectedInput(Io* io) {
  Unexpected u;
  try {
    if (io->in->nUnread() > 0 || io->in->check(false, 1)) u.kind = Unexpected::kData;
  } catch (rdr::EndOfStream& e) {
    u.kind = Unexpected::kEnd;
    e.display(u.text, sizeof u.text);
  } catch (plat::Exception& e) {
    u.kind = Unexpected::kError;
    e.display(u.text, sizeof u.text);
  }
  return u;
}

}  // namespace

// Erasing an entry shuts its connection down through iop; code that hands the connection on, or
// shuts it down itself, calls iop.release() first.
struct IoPool::IdleConn {
  IdleConn(const char* k, Io* io, plat::Time t) : key(k), iop(io), stored(t) {}
  plat::String key;
  ShutdownIo iop;
  plat::Time stored;
};

// ---- IoPool ----

IoPool::IoPool(Factory* factory, Clock clock)
    : factory_(factory), clock_(clock), idleTimer_(this), busyTimer_(this) {}

IoPool::~IoPool() {
  PLAT_ASSERT(activeConns.empty() && waitingConns.empty());
  if (!idleConns.empty()) {
    logSrc.debug("Open Ios in pool at shutdown: %d", int(idleConns.size()));
    for (auto& c : idleConns) logSrc.debug("  %s", c->key.c_str());
  }
  // Without a loop pass to finish them: they go at once.
  for (auto& c : idleConns) c->iop.get()->setHandler(nullptr, false);
  idleConns.clear();
  idleTimer_.stop();
  busyTimer_.stop();
}

IoPool::PoolConnector* IoPool::makeConnector(const char* key, int waitMs) {
  return new PoolConnector(this, key, waitMs);
}

plat::Time IoPool::connectorStartTime(IoConnector* connector) {
  auto* pc = dynamic_cast<PoolConnector*>(connector);
  return pc ? pc->startTime_ : -1;
}

int IoPool::idleCount(const char* key) const {
  int n = 0;
  for (auto& c : idleConns)
    if (c->key == key) n++;
  return n;
}

IoPool::IdleList::iterator IoPool::getIdle(Io* io) {
  for (auto i = idleConns.begin(); i != idleConns.end(); ++i)
    if ((*i)->iop.get() == io) return i;
  return idleConns.end();
}

// Entries are appended as they are stored, so this finds the one that has been idle longest.
IoPool::IdleList::iterator IoPool::getIdle(const char* key) {
  for (auto i = idleConns.begin(); i != idleConns.end(); ++i)
    if ((*i)->key == key) return i;
  return idleConns.end();
}

// Both fields must match. An entry has a connector and a null io while connecting, then an io and
// a null connector once the connection is lent.
IoPool::ActiveList::iterator IoPool::getActive(Io* io, IoConnector* connector) {
  for (auto i = activeConns.begin(); i != activeConns.end(); ++i)
    if (i->io == io && i->connector == connector) return i;
  return activeConns.end();
}

// One entry is enough to make the key busy. There can be several, since a waiter that times out
// opens another connection.
IoPool::ActiveList::iterator IoPool::getActive(const char* key) {
  for (auto i = activeConns.begin(); i != activeConns.end(); ++i)
    if (i->key == key) return i;
  return activeConns.end();
}

IoPool::WaitingList::iterator IoPool::getWaiting(PoolConnector* pc) {
  for (auto i = waitingConns.begin(); i != waitingConns.end(); ++i)
    if (*i == pc) return i;
  return waitingConns.end();
}

IoPool::WaitingList::iterator IoPool::getWaiting(const char* key) {
  for (auto i = waitingConns.begin(); i != waitingConns.end(); ++i)
    if ((*i)->key_ == key) return i;
  return waitingConns.end();
}

void IoPool::armTimer(plat::Timer& timer, plat::Time deadline) {
  // Rounds up, so that the timer is not set short of the deadline: 1 unit left gives (1 + 9999) /
  // 10000 = 1 ms, where plain division gives 0. A deadline already past becomes 0.
  plat::Time ms = (deadline - now() + 9999) / 10000;
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  timer.start(int(ms));
}

// The front entry was stored first and the idle time is the same for all, so its deadline is the
// next one due.
void IoPool::updateIdleTimer() {
  if (idleConns.empty())
    idleTimer_.stop();
  else
    armTimer(idleTimer_, idleConns.front()->stored + plat::Time(kIdleTimeMs) * 10000);
}

void IoPool::updateBusyTimer() {
  if (activeConns.empty())
    busyTimer_.stop();
  else
    armTimer(busyTimer_, activeConns.front().deadline);
}

void IoPool::addActive(const char* key, Io* io, IoConnector* connector, int waitMs) {
  if (io) PLAT_ASSERT(getActive(io, 0) == activeConns.end());
  if (connector) PLAT_ASSERT(getActive(io, connector) == activeConns.end());
  activeConns.push_back({plat::String(key), io, connector, now() + plat::Time(waitMs) * 10000});
  // Appending changes the front only when the list was empty; otherwise the timer already follows
  // an older entry.
  if (activeConns.size() == 1) updateBusyTimer();
}

// Pass wake = false when the key is about to be claimed again at once. The position is compared
// before the erase, which invalidates `i`.
void IoPool::removeActive(ActiveList::iterator i, bool wake) {
  bool first = i == activeConns.begin();
  activeConns.erase(i);
  if (first) updateBusyTimer();
  if (wake) wakeWaiting();
}

void IoPool::removeActive(Io* io, IoConnector* connector) {
  auto i = getActive(io, connector);
  if (i != activeConns.end()) removeActive(i);
}

// Leaves the new choice to each waiter's start timer, because calling startConnect here would
// change the lists during the walk. All waiters of a free key wake; once one has made the key busy
// again, the others normally queue anew.
void IoPool::wakeWaiting() {
  for (auto i = waitingConns.begin(); i != waitingConns.end();) {
    PoolConnector* pc = *i;
    if (getActive(pc->key_) != activeConns.end()) {
      ++i;
      continue;
    }
    pc->waitTimer_.stop();
    i = waitingConns.erase(i);
    pc->startTimer.start(0);
  }
}

void IoPool::removeIdle(IdleList::iterator i, bool shutdown) {
  bool first = i == idleConns.begin();
  // Released before the erase, or the entry's destructor would shut down a connection that is
  // being handed out.
  Io* io = (*i)->iop.release();
  idleConns.erase(i);
  if (first) updateIdleTimer();
  if (shutdown)
    io->shutdown(false, false);
  else
    io->setHandler(nullptr, false);
}

void IoPool::releaseIo(const char* key, Io* io) {
  // The pool looks as the connection's owner: the stream is then
  // non-blocking, and what the user consumed stays consumed.
  io->setHandler(this, true);
  io->in->setCheckpoint();
  Unexpected u = unexpectedInput(io);
  if (u.kind != Unexpected::kNothing) {
    if (u.kind == Unexpected::kData)
      logSrc.debug("Not storing Io to %s in pool, extra data sent", key);
    else if (u.kind == Unexpected::kEnd)
      logSrc.debug("Not storing Io to %s in pool, end of stream", key);
    else
      logSrc.debug("Not storing Io to %s in pool, read error: %s", key, u.text);
    // If this was the key's last busy entry, its waiters wake and choose again instead of waiting
    // for a connection that is gone.
    removeActive(io, nullptr);
    io->shutdown(false, false);
    return;
  }

  auto w = getWaiting(key);
  if (w != waitingConns.end()) {
    PoolConnector* pc = *w;
    logSrc.debug("Immediately re-using open Io to %s", key);
    waitingConns.erase(w);
    pc->waitTimer_.stop();
    // The key stays busy throughout: nobody else waiting for it wakes.
    auto old = getActive(io, nullptr);
    // The entry may have expired while the connection was lent, so finding none is normal. An
    // existing one must go before addActive, which asserts that the io has no entry yet.
    if (old != activeConns.end()) removeActive(old, false);
    addActive(pc->key_, io, nullptr, pc->waitMs_);
    io->setHandler(nullptr, false);
    // The report may delete `pc`, so nothing touches it afterwards.
    pc->handOver(io);
    return;
  }

  removeActive(io, nullptr);
  if (idleCount(key) >= kIdleLimit) {
    logSrc.debug("Not storing Io to %s in pool, connection limit reached", key);
    io->shutdown(false, false);
    return;
  }
  PLAT_ASSERT(getIdle(io) == idleConns.end());
  idleConns.push_back(std::make_unique<IdleConn>(key, io, now()));
  if (idleConns.size() == 1) updateIdleTimer();
}

void IoPool::closeIdle() {
  while (!idleConns.empty()) removeIdle(idleConns.begin(), true);
  idleTimer_.stop();
}

// An io whose busy entry has already expired is passed over silently. Otherwise the entry goes and
// waiters may wake; the connection itself is not touched.
void IoPool::discardIo(Io* io, const char* reason) {
  auto i = getActive(io, nullptr);
  if (i == activeConns.end()) return;
  logSrc.debug("Discarding Io to %s from pool, %s", i->key.c_str(), reason ? reason : "");
  removeActive(i);
}

void IoPool::ioReadable(Io* io) {
  auto i = getIdle(io);
  PLAT_ASSERT(i != idleConns.end());
  Unexpected u = unexpectedInput(io);
  // A wake-up with nothing to read is no reason to drop the connection.
  if (u.kind == Unexpected::kNothing) return;
  logSrc.debug("Removing Io to %s from pool", (*i)->key.c_str());
  logSrc.verbose("  %s", u.text);
  removeIdle(i, true);
}

void IoPool::ioShutdown(Io* io) {
  auto i = getIdle(io);
  PLAT_ASSERT(i != idleConns.end());
  logSrc.debug("Removing Io to %s from pool, unexpected shutdown", (*i)->key.c_str());
  // The transport is deleting itself.
  (*i)->iop.release();
  bool first = i == idleConns.begin();
  idleConns.erase(i);
  if (first) updateIdleTimer();
}

// An entry goes when its limit is reached exactly: stored at 5 s, it stays at 65 s minus one unit
// and goes at 65 s. Each branch then arms its timer for the new front, or stops it.
bool IoPool::handleTimeout(plat::Timer* timer) {
  plat::Time t = now();
  if (timer == &idleTimer_) {
    plat::Time idleTime = plat::Time(kIdleTimeMs) * 10000;
    for (auto i = idleConns.begin(); i != idleConns.end();) {
      if ((*i)->stored + idleTime > t) {
        ++i;
        continue;
      }
      logSrc.debug("Removing Io to %s from pool, idle time reached", (*i)->key.c_str());
      Io* io = (*i)->iop.release();
      i = idleConns.erase(i);
      io->shutdown(false, false);
    }
    updateIdleTimer();
  } else if (timer == &busyTimer_) {
    for (auto i = activeConns.begin(); i != activeConns.end();) {
      if (i->deadline > t) {
        ++i;
        continue;
      }
      if (getWaiting(i->key) != waitingConns.end())
        logSrc.debug("Open Io to %s exceeded wait time", i->key.c_str());
      // Only the entry goes. The connection stays open with its user and can still come back
      // through releaseIo, but requests no longer wait for it.
      i = activeConns.erase(i);
    }
    updateBusyTimer();
    wakeWaiting();
  }
  return false;
}

// ---- PoolConnector ----

IoPool::PoolConnector::PoolConnector(IoPool* pool, const char* key, int waitMs)
    : pool_(pool), key_(key), waitMs_(waitMs), waitTimer_(this) {}

// A connection already handed over keeps its busy entry, since abortConnect removes only the entry
// of inner_.
IoPool::PoolConnector::~PoolConnector() {
  abortConnect();
}

// Also runs again after wakeWaiting, so each of the three outcomes must be possible on a repeated
// call. An idle connection is taken even if another one for the key is busy.
void IoPool::PoolConnector::startConnect() {
  auto idle = pool_->getIdle(key_.c_str());
  if (idle != pool_->idleConns.end()) {
    logSrc.debug("Re-using open Io to %s", key_.c_str());
    Io* io = (*idle)->iop.get();
    pool_->removeIdle(idle, false);
    pool_->addActive(key_, io, nullptr, waitMs_);
    handOver(io);
    return;
  }
  if (pool_->getActive(key_.c_str()) != pool_->activeConns.end()) {
    logSrc.debug("Waiting to re-use open Io to %s", key_.c_str());
    PLAT_ASSERT(pool_->getWaiting(this) == pool_->waitingConns.end());
    pool_->waitingConns.push_back(this);
    // Doubling 1500 gives 3000 ms; a wait above INT_MAX / 2 would overflow and gets INT_MAX
    // instead.
    waitTimer_.start(waitMs_ > INT_MAX / 2 ? INT_MAX : 2 * waitMs_);
    return;
  }
  makeNew();
}

void IoPool::PoolConnector::makeNew() {
  logSrc.debug("Creating new Io to %s", key_.c_str());
  try {
    if (inner_) {
      pool_->removeActive(nullptr, inner_);
      delete inner_;
      inner_ = nullptr;
    }
    inner_ = pool_->factory_->makeConnector(key_);
    inner_->start(this);
    // Set nowhere else, so connectorStartTime gives -1 for a connector that has not come this way.
    startTime_ = pool_->now();
    pool_->addActive(key_, nullptr, inner_, waitMs_);
  } catch (plat::Exception& e) {
    // Covers a throw from the factory, with inner_ still null, and one from start, where inner_ is
    // set and gets deleted here.
    abortConnect();
    failed(e);
  }
}

// May run with nothing pending, as from the destructor, so each step accepts finding nothing. The
// start timer is stopped too, since wakeWaiting may have armed it after taking this connector off
// the waiting list.
void IoPool::PoolConnector::abortConnect() {
  auto w = pool_->getWaiting(this);
  if (w != pool_->waitingConns.end()) pool_->waitingConns.erase(w);
  waitTimer_.stop();
  startTimer.stop();
  if (inner_) {
    IoConnector* c = inner_;
    inner_ = nullptr;
    pool_->removeActive(nullptr, c);
    delete c;
  }
}

bool IoPool::PoolConnector::handleTimeout(plat::Timer* timer) {
  if (timer != &waitTimer_) return IoConnectorBase::handleTimeout(timer);
  logSrc.debug("Timed out waiting to re-use open Io to %s, making new Io", key_.c_str());
  auto w = pool_->getWaiting(this);
  if (w != pool_->waitingConns.end()) pool_->waitingConns.erase(w);
  // Opens a connection even if the key is still busy, so a lent connection that does not come back
  // cannot hold this request up for good.
  makeNew();
  return false;
}

void IoPool::PoolConnector::connected(IoConnector*, Io* io) {
  IoConnector* c = inner_;
  inner_ = nullptr;
  // The new entry first, so that nobody waiting for the key wakes.
  pool_->addActive(key_, io, nullptr, waitMs_);
  pool_->removeActive(nullptr, c);
  delete c;
  handOver(io);
}

void IoPool::PoolConnector::connectFailed(IoConnector*, const plat::Exception& e) {
  // `e` may belong to the inner connector: it goes only after the report,
  // and with a local, since the report may delete this connector.
  std::unique_ptr<IoConnector> keep(inner_);
  // Cleared so that abortConnect does not delete what `keep` owns.
  inner_ = nullptr;
  if (keep) pool_->removeActive(nullptr, keep.get());
  abortConnect();
  failed(e);
}

}  // namespace io
