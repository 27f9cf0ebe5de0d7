// The annotation overlay, started by the server as the desktop user:
//   ktvqannotator <launch-pipe arguments>
// It draws the viewers' lines above the desktop of $DISPLAY and fades them
// (see X11Annotator.h), and ends when its channel to the server closes.
#include <cerrno>
#include <cstdio>

#include "app/ktvqannotator/X11Annotator.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/LogDestIpc.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/os/SetuidHelper.h"
#include "kqcore/base/plat/Exception.h"

namespace {

struct Channel : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override { closed = true; }
  bool closed = false;
};

int fail(const plat::Exception& e) {
  io::LogDestIpc::instance().setIpc(nullptr);
  std::fprintf(stderr, "ktvqannotator: %s\n", e.str());
  return 1;
}

}  // namespace

int main(int, char** argv) {
  try {
    os::SetuidHelper::runIfAsked(argv);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqannotator: %s\n", e.str());
    return 1;
  }
  os::installPlatHooks();
  // Everything goes to the server, which sets the level it wants.
  io::LogDestIpc::routeAllLogging();
  os::LaunchIoPtr io;
  try {
    os::LaunchedProcessPipe pipe;
    char** args = argv + 1;
    io = pipe.connect(args, 0);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqannotator: %s\n", e.str());
    return 1;
  }
  io::FdSelectManager mgr;
  Channel callback;
  io::MsgIpc channel(&callback, "Annotator");
  channel.ioAccept(io.release());
  io::LogDestIpc::instance().setIpc(&channel);
  try {
    annotator::X11Annotator overlay(&channel, nullptr);
    overlay.init();
    while (!callback.closed) mgr.processEvents(-1);
  } catch (plat::SystemException& e) {
    // The server going away is the normal end.
    if (e.getErrno() != EPIPE && e.getErrno() != ECONNRESET) return fail(e);
  } catch (plat::Exception& e) {
    return fail(e);
  }
  io::LogDestIpc::instance().setIpc(nullptr);
  return 0;
}
