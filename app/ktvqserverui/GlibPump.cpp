#include "app/ktvqserverui/GlibPump.h"

#include <glib.h>

#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace ui {

namespace {

plat::LogSrc vlog("GlibPump");

constexpr unsigned kReadEvents = G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR;
constexpr unsigned kWriteEvents = G_IO_OUT | G_IO_HUP | G_IO_ERR;
// Passes of one dispatch.
constexpr int kQueuedPasses = 4;

}  // namespace

struct GlibPump::Source {
  GSource base;
  GlibPump* pump;
};

GlibPump::GlibPump(GMainContext* context) {
  static GSourceFuncs funcs = {sourcePrepare, sourceCheck, sourceDispatch,
                               nullptr,       nullptr,     nullptr};
  source_ = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
  source_->pump = this;
  g_source_set_name(&source_->base, "GlibPump");
  // Below GTK's redrawing (G_PRIORITY_HIGH_IDLE + 20): a busy loop must not
  // starve the windows.
  g_source_set_priority(&source_->base, G_PRIORITY_DEFAULT_IDLE);
  // GLib would otherwise take the descriptors out of its poll and put them
  // back around every dispatch, waking itself each time; a main loop run
  // from inside a dispatch is handled here (suspend) instead.
  g_source_set_can_recurse(&source_->base, TRUE);
  g_source_attach(&source_->base, context);
}

GlibPump::~GlibPump() {
  g_source_destroy(&source_->base);
  source_->pump = nullptr;
  g_source_unref(&source_->base);
}

void GlibPump::interestChanged(io::FdHandler* handler, bool read, bool write, bool except,
                               bool accept, bool) {
  unsigned condition = 0;
  if (read || accept) condition |= G_IO_IN;
  if (except) condition |= G_IO_PRI;
  if (write) condition |= G_IO_OUT;
  auto it = watches_.find(handler);
  // Handlers without a descriptor are left out of the wait.
  if (!condition || handler->fd < 0) {
    if (it != watches_.end()) unwatch(it);
    return;
  }
  if (it == watches_.end()) it = watches_.emplace(handler, Watch()).first;
  Watch& w = it->second;
  w.condition = condition;
  watch(handler, w);
}

void GlibPump::watch(io::FdHandler* handler, Watch& w) {
  if (w.tag && w.fd != handler->fd) {
    g_source_remove_unix_fd(&source_->base, w.tag);
    w.tag = nullptr;
  }
  w.fd = handler->fd;
  if (suspended_) return;
  if (w.tag)
    g_source_modify_unix_fd(&source_->base, w.tag, GIOCondition(w.condition));
  else
    w.tag = g_source_add_unix_fd(&source_->base, w.fd, GIOCondition(w.condition));
}

void GlibPump::unwatch(std::map<io::FdHandler*, Watch>::iterator it) {
  if (it->second.tag) g_source_remove_unix_fd(&source_->base, it->second.tag);
  watches_.erase(it);
}

void GlibPump::resync() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    auto next = std::next(it);
    if (it->first->fd < 0)
      unwatch(it);
    else if (it->first->fd != it->second.fd)
      watch(it->first, it->second);
    it = next;
  }
}

int GlibPump::timeoutMs() {
  return plat::TimerManager::roundUpMs(timerManager().getTimeoutUnits());
}

void GlibPump::suspend() {
  for (auto& [handler, w] : watches_)
    if (w.tag) {
      g_source_remove_unix_fd(&source_->base, w.tag);
      w.tag = nullptr;
    }
  suspended_ = true;
}

void GlibPump::resume() {
  suspended_ = false;
  for (auto& [handler, w] : watches_) watch(handler, w);
}

bool GlibPump::ready() {
  if (running_) return false;
  if (timeoutMs() == 0) return true;
  for (auto& [handler, w] : watches_)
    if (w.tag && g_source_query_unix_fd(&source_->base, w.tag)) return true;
  return false;
}

void GlibPump::run() {
  if (running_) return;
  running_ = true;
  struct Done {
    GlibPump* pump;
    ~Done() {
      pump->running_ = false;
      if (pump->suspended_) pump->resume();
    }
  } done{this};
  std::vector<io::FdHandler*> closed;
  for (auto& [handler, w] : watches_) {
    if (!w.tag) continue;
    unsigned events = g_source_query_unix_fd(&source_->base, w.tag);
    if (events & G_IO_NVAL) {
      // Closed while watched: polling it again would never block.
      vlog.error("Descriptor %d closed while watched", w.fd);
      closed.push_back(handler);
      continue;
    }
    if ((w.condition & (G_IO_IN | G_IO_PRI)) && (events & kReadEvents)) queueRead(handler);
    if ((w.condition & G_IO_OUT) && (events & kWriteEvents)) queueWrite(handler);
  }
  for (io::FdHandler* h : closed) unwatch(watches_.find(h));
  try {
    // Work that the callbacks queued for the next pass (a transport that
    // wrote and may write more) runs here rather than after another turn
    // of GLib's loop, a few passes at most.
    for (int pass = 0; pass < kQueuedPasses; pass++) {
      dispatch();
      if (timeoutMs() != 0) break;
    }
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
}

int GlibPump::sourcePrepare(GSource* source, int* timeout) {
  GlibPump* self = reinterpret_cast<Source*>(source)->pump;
  if (self->running_) {
    // A main loop run from one of this loop's callbacks: nothing of this
    // loop runs until that callback has returned.
    if (!self->suspended_) self->suspend();
    *timeout = -1;
    return false;
  }
  self->resync();
  *timeout = self->timeoutMs();
  return *timeout == 0;
}

int GlibPump::sourceCheck(GSource* source) {
  return reinterpret_cast<Source*>(source)->pump->ready();
}

int GlibPump::sourceDispatch(GSource* source, int (*)(void*), void*) {
  reinterpret_cast<Source*>(source)->pump->run();
  return G_SOURCE_CONTINUE;
}

}  // namespace ui
