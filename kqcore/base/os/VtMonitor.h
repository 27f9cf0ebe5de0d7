// Watches the active Linux virtual terminal and reports changes on the
// owner's loop thread. The kernel signals a change of the sysfs attribute
// "/sys/class/tty/tty0/active" as an exceptional condition; without it the
// monitor polls. The number itself always comes from the console
// (getConsoleActiveVt), not from the file. Log source "virtualTerminal".
#pragma once

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/plat/Timer.h"

namespace io {
class FdManager;
}

namespace os {

class VtMonitor : private io::FdHandler, private plat::Timer::Callback {
 public:
  class Callback {
   public:
    virtual void activeVtChanged(int vt) = 0;
    virtual ~Callback() = default;
  };
  using QueryFn = int (*)();

  static constexpr const char* kActivePath = "/sys/class/tty/tty0/active";

  // Remembers the current terminal, then watches `activePath` through the
  // calling thread's loop; when that fails, logs "Polling for virtual
  // terminal. %s" at debug level and checks every pollMs instead. The path
  // and the query are replaceable for tests.
  VtMonitor(Callback* callback, int pollMs, const char* activePath = kActivePath,
            QueryFn query = nullptr);
  ~VtMonitor() override;

  // Queries now; a change is remembered and reported. Returns the number.
  int check();
  // The last known number (below 1 when unknown).
  int activeVt() const { return vt_; }
  bool isPolling() const { return fd < 0; }

 private:
  void readable() override;
  void fdManagerDestroyed() override { manager_ = nullptr; }
  bool handleTimeout(plat::Timer* timer) override;
  // Reads the attribute to its end, so that the next change is signalled.
  void drain();

  Callback* callback_;
  QueryFn query_;
  io::FdManager* manager_ = nullptr;
  plat::Timer timer_;
  int pollMs_;
  int vt_;
};

}  // namespace os
