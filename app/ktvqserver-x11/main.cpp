// The server program:
//   ktvqserver-x11 [-service|-virtual] [OPTION...] [COMMAND]
// The first argument picks the server mode; everything else is a feature
// option or a parameter setting. The program runs until SIGINT, SIGTERM, the
// control channel or the user interface ends its main loop; SIGHUP reloads
// the configuration as -reload does.
#include <signal.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/LogDestSyslog.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/os/SignalHandler.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/product/Product.h"
#include "libs/qorSvr/QorSvrManager.h"
#include "libs/score/HelperProgram.h"
#include "libs/score/ServerMode.h"
#include "libs/score/SpineParams.h"
#include "libs/smisc/ServerApp.h"

namespace {

plat::LogSrc vlog("main");

plat::StringParameter displayParam("display", plat::LocDesc("tvqserver_x11_param_displayname"), "");

const char* defaultLog(score::ServerMode mode) {
  switch (mode) {
    case score::kModeService:
      return "*:syslog:10,*:file:30";
    case score::kModeVirtual:
      return "*:stderr:10";
    default:
      return "*:file:30";
  }
}

// Replaces the process with the user-interface program beside this one.
[[noreturn]] void execServiceUi() {
  const char* name = "ktvqserverui";
  // Root runs it first: nobody else may be able to swap it.
  plat::String path = score::trustedHelperProgramPath(name);
  if (!path.isNull()) {
    char* args[] = {path.data(), const_cast<char*>("-serviceui"), nullptr};
    execv(path.c_str(), args);
  }
  throw plat::SystemExceptionFmt("Could not exec %s", path.isNull() ? ENOENT : errno,
                                 path.isNull() ? name : path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  os::installPlatHooks();
  char** args = argv + 1;
  score::ServerMode mode = score::kModeUser;
  int displayNumber = 0;
  if (*args && !std::strcmp(*args, "-service")) {
    mode = score::kModeService;
    ++args;
  } else if (*args && !std::strcmp(*args, "-virtual")) {
    mode = score::kModeVirtual;
    displayNumber = score::parseDisplayName(std::getenv("DISPLAY"), 0).display;
    ++args;
  }
  score::setServerMode(mode);
  const char* program = mode == score::kModeVirtual ? "ktvqserver-x11-virtual" : "ktvqserver-x11";

  std::unique_ptr<os::AppLoop> loop;
  std::unique_ptr<os::SignalHandlerApp> signals;
  std::unique_ptr<qorSvr::QorSvrManager> manager;
  std::unique_ptr<smisc::ServerApp> app;
  int rc = 0;
  // A command's failure goes to standard error even when the command ran the
  // main loop, which marks logging initialised.
  bool inCommandLine = false;
  try {
    // Lives for the whole run; the destination list keeps it.
    static os::LogDestSyslog* syslogDest = new os::LogDestSyslog(program, false);
    product::versionText = plat::String("8.2.2 (r58)");
    product::buildVersion = plat::String("8.2.2.58");
    product::init(argv[0], program, "svr_server_app_name_r", defaultLog(mode), false, false);
    if (*args && !strcasecmp(*args, "-serviceui")) execServiceUi();

    score::desktopParam().setParam("$HOSTNAME$DPY", plat::kPriorityDefault);
    loop = std::make_unique<os::AppLoop>();
    signals = std::make_unique<os::SignalHandlerApp>(&vlog);
    os::SignalHandler::instance().setCallback(SIGINT, signals.get(), true);
    os::SignalHandler::instance().setCallback(SIGTERM, signals.get(), true);
    os::SignalHandler::instance().setCallback(SIGHUP, signals.get(), true);

    manager = std::make_unique<qorSvr::QorSvrManager>(displayNumber, 0);
    inCommandLine = true;
    manager->processCommandLine(args);
    inCommandLine = false;

    if (!displayParam.getValue().empty()) setenv("DISPLAY", displayParam.getValue().c_str(), 1);
    plat::setFileLogEnabled(true);
    syslogDest->setEnabled(true);
    if (mode == score::kModeVirtual)
      plat::LogSrc::logParam().setParam("*:stderr:30", plat::kPriorityDefault);
    plat::LogSrc::setLoggingInitialised();
    manager->start();
    // The agent manager, the desktop link and the server core; destroyed
    // (every viewer closed first) before the manager.
    app = std::make_unique<smisc::ServerApp>();
    app->start();
    signals->setReload([&app] { app->core().reload(); });
    rc = loop->run();
  } catch (plat::Exception& e) {
    if (inCommandLine || !plat::LogSrc::loggingInitialised())
      std::fprintf(stderr, "%s\n", loc::wrapText(e.str(), 79, 0).c_str());
    else
      vlog.error("%s", e.str());
    rc = 1;
  }
  // Reverse order of building.
  if (signals) signals->setReload({});
  app.reset();
  manager.reset();
  if (signals) {
    os::SignalHandler::instance().setCallback(SIGINT, signals.get(), false);
    os::SignalHandler::instance().setCallback(SIGTERM, signals.get(), false);
    os::SignalHandler::instance().setCallback(SIGHUP, signals.get(), false);
  }
  signals.reset();
  loop.reset();
  return rc;
}
