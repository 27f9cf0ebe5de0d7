// The desktop agent program, started by the server:
//   ktvqagent [MODE] <launch-pipe arguments> [Name=value ...]
// MODE is the server's mode ("user", "service" or "virtual"); the display is
// the one DISPLAY names. The agent ends when its channel to the server
// closes or the X display goes away.
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/LogDestIpc.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/xagent/Agent.h"
#include "kqcore/libs/xagent/AgentParams.h"
#include "kqcore/libs/xagent/ModeWord.h"

namespace {

plat::LogSrc vlog("ktvqagent");
xagent::Agent* agent = nullptr;

int ioErrorHandler(Display*) {
  // Xlib exits after this handler: tell the server first.
  if (agent) agent->displayLost();
  std::_Exit(0);
}

int errorHandler(Display* dpy, XErrorEvent* e) {
  char text[256];
  XGetErrorText(dpy, e->error_code, text, sizeof(text));
  vlog.debug("X error: %s (request %d.%d)", text, e->request_code, e->minor_code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  os::installPlatHooks();
  // Everything goes to the server, which sets the level it wants.
  io::LogDestIpc::routeAllLogging();

  char** args = argv + 1;
  const char* mode = "user";
  if (xagent::isModeWord(args[0])) mode = *args++;
  os::LaunchIoPtr io;
  try {
    os::LaunchedProcessPipe pipe;
    io = pipe.connect(args, 0);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqagent: %s\n", e.str());
    return 1;
  }
  // Trailing arguments set agent parameters.
  for (; *args; ++args) {
    const char* arg = *args;
    while (*arg == '-') arg++;
    const char* eq = std::strchr(arg, '=');
    if (!eq || !xagent::AgentParams::instance().group.set(arg, int(eq - arg), eq + 1,
                                                          plat::kPriorityPreference))
      vlog.info("Ignoring argument %s", *args);
  }

  io::FdSelectManager mgr;
  XSetErrorHandler(errorHandler);
  XSetIOErrorHandler(ioErrorHandler);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    // Still answer the handshake, so that the server learns why.
    io::MsgIpc channel(nullptr, "Agent");
    channel.ioAccept(io.release());
    rdr::FramedOutStream& init = channel.writeMsg("init");
    init.writeU32(xagent::Agent::kVersion);
    init.endMsg(true);
    rdr::FramedOutStream& fail = channel.writeMsg("desktopFailure");
    fail.writeString8("Cannot open the X display");
    fail.writeString8("XOpenDisplay");
    fail.endMsg(true);
    return 1;
  }
  int rc = 0;
  try {
    xagent::Agent a(dpy, io.release(), mode);
    agent = &a;
    while (!a.finished()) mgr.processEvents(-1);
    agent = nullptr;
  } catch (plat::SystemException& e) {
    agent = nullptr;
    // A write that finds the server gone is the channel closing, not a
    // failure of ours.
    if (e.getErrno() != EPIPE && e.getErrno() != ECONNRESET) {
      vlog.error("%s", e.str());
      std::fprintf(stderr, "ktvqagent: %s\n", e.str());
      rc = 1;
    }
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
    std::fprintf(stderr, "ktvqagent: %s\n", e.str());
    agent = nullptr;
    rc = 1;
  }
  XCloseDisplay(dpy);
  return rc;
}
