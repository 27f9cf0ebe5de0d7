// The thread's event loop (io::FdManager) run by GLib's main context, so
// that GTK keeps the thread: every descriptor the loop watches is a
// descriptor of one GLib source, and the next timer of the loop is that
// source's timeout. The thread sleeps in GLib's poll until a descriptor is
// ready, a timer is due or code has queued work: an idle window program
// does not wake.
//
// The source runs below GTK's redrawing, so that a transfer that keeps the
// loop busy still lets the windows draw. Timers are waited for to the
// millisecond. Main thread only.
#pragma once

#include <cstddef>
#include <map>

#include "kqcore/base/io/FdManager.h"

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace ui {

class GlibPump : public io::FdManager {
 public:
  // On `context` (null: the default one).
  explicit GlibPump(GMainContext* context = nullptr);
  ~GlibPump() override;

  // Descriptors watched now (for tests).
  size_t watchedCount() const noexcept { return watches_.size(); }

 protected:
  void interestChanged(io::FdHandler* handler, bool read, bool write, bool except, bool accept,
                       bool addressChange) override;

 private:
  struct Source;
  struct Watch {
    int fd = -1;
    unsigned condition = 0;
    void* tag = nullptr;
  };

  // Follows a handler whose descriptor changed since it was added.
  void resync();
  void unwatch(std::map<io::FdHandler*, Watch>::iterator it);
  void watch(io::FdHandler* handler, Watch& w);
  int timeoutMs();
  bool ready();
  void run();
  // Out of GLib's poll while a main loop runs inside a dispatch, and back.
  void suspend();
  void resume();

  static int sourcePrepare(GSource* source, int* timeout);
  static int sourceCheck(GSource* source);
  static int sourceDispatch(GSource* source, int (*callback)(void*), void* data);

  Source* source_;
  std::map<io::FdHandler*, Watch> watches_;
  bool running_ = false;
  bool suspended_ = false;
};

}  // namespace ui
