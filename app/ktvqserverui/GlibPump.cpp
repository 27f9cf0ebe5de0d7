#include "app/ktvqserverui/GlibPump.h"

#include <glib.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace ui {

namespace {

plat::LogSrc vlog("GlibPump");
constexpr unsigned kPollMs = 20;

}  // namespace

GlibPump::GlibPump() : source_(g_timeout_add(kPollMs, pump, this)) {}

GlibPump::~GlibPump() {
  g_source_remove(source_);
}

int GlibPump::pump(void* self) {
  try {
    static_cast<GlibPump*>(self)->mgr_.processEvents(0);
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace ui
