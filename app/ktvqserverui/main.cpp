// The server's user interface, started by the server as the desktop user:
//   ktvqserverui MODE [Log=...] <launch-pipe arguments>         status window
//   ktvqserverui -QueryConnectApp MODE <launch-pipe arguments>  query dialog
// A root server puts "ktvqserverui -setuidhelper UID" before either to have it
// run as the desktop user (os::SetuidHelper).
// It ends when its channel to the server closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/ktvqserverui/ChatWindow.h"
#include "app/ktvqserverui/GlibPump.h"
#include "app/ktvqserverui/ProductLink.h"
#include "app/ktvqserverui/QueryDialog.h"
#include "app/ktvqserverui/RecordUi.h"
#include "app/ktvqserverui/StatusWindow.h"
#include "app/ktvqserverui/VessinUi.h"
#include "app/ktvqserverui/VessinUiMessages.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/LaunchedProcessPipe.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/os/SetuidHelper.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/xagent/ModeWord.h"
#include "libs/chat/ChatMessages.h"
#include "libs/fops/FopsTranslations.h"
#include "libs/ftCommon/FtMessages.h"
#include "libs/smisc/SmiscMessages.h"

int main(int argc, char** argv) {
  (void)argc;
  // Nothing runs as root beyond the switch to the desktop user.
  try {
    os::SetuidHelper::runIfAsked(argv);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqserverui: %s\n", e.str());
    return 1;
  }
  os::installPlatHooks();
  smisc::registerTranslations();
  fops::registerTranslations();
  ftCommon::registerFtTranslations();
  chat::registerChatTranslations();
  ui::registerVessinUiMessages();
  loc::Localize::instance().init({});

  char** args = argv + 1;
  bool query = false;
  if (*args && !std::strcmp(*args, "-QueryConnectApp")) {
    query = true;
    args++;
  }
  if (xagent::isModeWord(*args)) args++;
  // Words of _UiArgs come before the launch-pipe arguments: "Log=..." sets
  // the log destinations, "FetchDir=DIR" where received files go,
  // "FileTransferWindow=1" opens the file-transfer window at start,
  // "ChatLog=FILE" appends the chat transcript there; others are ignored.
  plat::initStderrLogDest("ktvqserverui");
  plat::LogSrc::logParam().setParam("*:stderr:30", plat::kPriorityPreference);
  bool fileTransfer = false;
  std::string fetchDir;
  std::string chatLog;
  for (; *args && std::strchr(*args, '='); args++) {
    if (!std::strncmp(*args, "Log=", 4))
      plat::LogSrc::logParam().setParam(*args + 4, plat::kPriorityPreference);
    else if (!std::strncmp(*args, "FetchDir=", 9))
      fetchDir = *args + 9;
    else if (!std::strncmp(*args, "ChatLog=", 8))
      chatLog = *args + 8;
    else if (!std::strcmp(*args, "FileTransferWindow=1"))
      fileTransfer = true;
  }
  plat::LogSrc::applyLogParam();
  plat::LogSrc::setLoggingInitialised();
  os::LaunchIoPtr io;
  try {
    os::LaunchedProcessPipe pipe;
    io = pipe.connect(args, 0);
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqserverui: %s\n", e.str());
    return 1;
  }
  g_set_prgname("ktvqserverui");
  int gtkArgc = 1;
  char* gtkArgv0 = argv[0];
  char** gtkArgv = &gtkArgv0;
  if (!gtk_init_check(&gtkArgc, &gtkArgv)) {
    std::fprintf(stderr, "ktvqserverui: cannot open the display\n");
    return 1;
  }
  ui::GlibPump pump;
  if (query) {
    ui::QueryDialog dialog(io.release());
    gtk_main();
  } else {
    ui::StatusWindow status(io.release(), std::getenv("DISPLAY"));
    status.setFetchDir(fetchDir);
    ui::RecordUi record(&status.channel());
    if (fileTransfer) status.openFileTransfer();
    ui::ChatWindow chat(&status.channel(), chatLog);
    ui::VessinUi vessin(&status.channel());
    status.addAction(vessin.codeButton());
    ui::ProductLink product(&status.channel());
    status.addAction(product.widget());
    gtk_main();
  }
  return 0;
}
