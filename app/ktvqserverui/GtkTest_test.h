// GTK in the test process on a private Xvfb, with both ends of a channel
// "Ui" on GLib's loop: the test's end plays the server.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "app/ktvqserverui/GlibPump.h"
#include "app/ktvqserverui/UiProcess_test.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"

namespace ui::test {

// GTK's iterations until `done`; false when it did not come within a
// generous limit.
template <class Done>
bool iterateUntil(Done done) {
  bool late = false;
  unsigned guard = g_timeout_add_seconds(
      20, [](void* flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(guard);
  return done();
}

// What GTK has to do now, done.
inline void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class GtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.name().empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", x_.name().c_str(), 1);
    // No accessibility bus: its bridge keeps what it allocates.
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    pump_ = std::make_unique<GlibPump>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_.ioAccept(new io::FdIo(fds[0], true, false));
    ui_.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void TearDown() override {
    server_.close(false);
    ui_.close(false);
  }

  Xvfb x_;
  std::unique_ptr<GlibPump> pump_;
  // The test's end, and the one the window's parts read.
  io::MsgIpc server_{nullptr, "Ui"};
  io::MsgIpc ui_{nullptr, "Ui"};
};

}  // namespace ui::test
