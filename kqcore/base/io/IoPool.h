// A pool of connected transports that a client has finished with, so that
// the next request to the same target reuses a connection instead of opening
// a new one. A request for a target whose connection is lent out waits for
// it (up to twice its wait time) rather than opening a second one at once.
//
// A target is a key text compared byte for byte. At most two idle
// connections are kept per key, each for at most 60 s; an idle connection
// that receives anything or closes is dropped at once.
//
// One pool belongs to one thread's event loop. The owner destroys it only
// after every PoolConnector is gone and every lent connection was given back
// or discarded.
#pragma once

#include <list>
#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class IoPool : public IoHandler, public plat::Timer::Callback {
 public:
  static constexpr int kIdleLimit = 2;
  static constexpr int kIdleTimeMs = 60000;

  class Factory {
   public:
    virtual ~Factory() = default;
    // A new, unstarted connector to the target named by `key`.
    virtual IoConnector* makeConnector(const char* key) = 0;
  };

  // The connector handed out by makeConnector: reuses an idle connection,
  // waits for a busy one, or makes a new one through the factory.
  class PoolConnector : public IoConnectorBase, public IoConnected {
   public:
    // Removes every trace of itself from the pool.
    ~PoolConnector() override;

    const char* key() const noexcept { return key_.c_str(); }

   protected:
    void startConnect() override;
    void abortConnect() override;
    bool handleTimeout(plat::Timer* timer) override;
    void connected(IoConnector* connector, Io* io) override;
    void connectFailed(IoConnector* connector, const plat::Exception& e) override;

   private:
    friend class IoPool;
    PoolConnector(IoPool* pool, const char* key, int waitMs);
    void makeNew();
    void handOver(Io* io) { IoConnectorBase::connected(io); }

    IoPool* pool_;
    plat::String key_;
    int waitMs_;
    plat::Timer waitTimer_;
    IoConnector* inner_ = nullptr;
    plat::Time startTime_ = -1;
  };

  // The monotonic clock; tests give their own.
  using Clock = plat::Time (*)();

  // `factory` is not owned.
  explicit IoPool(Factory* factory, Clock clock = plat::getMonoTime);
  // Shuts every idle connection down.
  ~IoPool() override;

  // A new connector for `key` (owned by the caller); `waitMs` bounds how
  // long a connection counts as busy and how long a request waits.
  PoolConnector* makeConnector(const char* key, int waitMs);
  // The caller gives `io` back: kept (or handed to a waiting request) when
  // it has nothing unread, else shut down.
  void releaseIo(const char* key, Io* io);
  // Shuts every idle connection down; lent ones are untouched.
  void closeIdle();
  // The caller closes `io` itself; the pool forgets it.
  void discardIo(Io* io, const char* reason);
  // When the connector made a new connection: the time its inner connector
  // started; -1 for a reused connection or any other connector.
  static plat::Time connectorStartTime(IoConnector* connector);

  int idleCount() const noexcept { return int(idleConns.size()); }
  int idleCount(const char* key) const;
  // The timers, for tests that drive the pool with their own clock.
  plat::Timer& idleTimer() noexcept { return idleTimer_; }
  plat::Timer& busyTimer() noexcept { return busyTimer_; }

  bool handleTimeout(plat::Timer* timer) override;

 protected:
  void ioReadable(Io* io) override;
  void ioShutdown(Io* io) override;

 private:
  struct IdleConn;
  struct ActiveConn {
    plat::String key;
    Io* io;
    IoConnector* connector;
    plat::Time deadline;
  };
  using IdleList = std::list<std::unique_ptr<IdleConn>>;
  using ActiveList = std::list<ActiveConn>;
  using WaitingList = std::list<PoolConnector*>;

  IdleList::iterator getIdle(Io* io);
  IdleList::iterator getIdle(const char* key);
  ActiveList::iterator getActive(Io* io, IoConnector* connector);
  ActiveList::iterator getActive(const char* key);
  WaitingList::iterator getWaiting(PoolConnector* pc);
  WaitingList::iterator getWaiting(const char* key);

  void addActive(const char* key, Io* io, IoConnector* connector, int waitMs);
  // With wake, the waiting connectors whose key has no busy entry left
  // make their choice again.
  void removeActive(ActiveList::iterator i, bool wake = true);
  void removeActive(Io* io, IoConnector* connector);
  void wakeWaiting();
  // The entry's connection is shut down unless it is being handed out.
  void removeIdle(IdleList::iterator i, bool shutdown);
  void armTimer(plat::Timer& timer, plat::Time deadline);
  void updateIdleTimer();
  void updateBusyTimer();
  plat::Time now() const { return clock_(); }

  Factory* factory_;
  Clock clock_;
  plat::Timer idleTimer_;
  plat::Timer busyTimer_;
  IdleList idleConns;
  ActiveList activeConns;
  WaitingList waitingConns;
};

}  // namespace io
