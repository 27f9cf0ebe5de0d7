// Runs the thread's io::FdSelectManager from the GLib main loop: the
// channels to the server are polled on a short timer so that GTK keeps the
// thread.
#pragma once

#include "kqcore/base/io/FdSelectManager.h"

namespace ui {

class GlibPump {
 public:
  GlibPump();
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

 private:
  static int pump(void* self);

  io::FdSelectManager mgr_;
  unsigned source_;
};

}  // namespace ui
