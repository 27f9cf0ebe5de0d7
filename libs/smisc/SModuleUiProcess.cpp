/*
 * Keeps a user-interface process for the desktop user attached to the core's UI channel. A changed
 * user, a closed channel or a failed launch goes through restart(), which arms the timer;
 * handleTimeout() then builds the command line and hands it to the user helper. The helper answers
 * through launched(), which attaches the connection to the channel, or launchFailed(), which arms
 * the timer again. The core counts the interface as connected only once the process itself sends
 * "uiStarted".
 */
#include "libs/smisc/SModuleUiProcess.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/HelperProgram.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"

namespace smisc {

namespace {

plat::LogSrc vlog("UiProcess");

// Calling the accessors here creates both parameters while this file's globals are initialized
// instead of at their first use.
[[maybe_unused]] plat::IntParameter& startUiAtStart = FeatureUiProcess::startUiParam();
[[maybe_unused]] plat::StringParameter& uiArgsAtStart = FeatureUiProcess::uiArgsParam();

}  // namespace

plat::String uiProgramPath() {
  // A root server starts it before it drops to the desktop user.
  plat::String path = score::trustedHelperProgramPath(kUiProgram);
  // The ENOENT matters to handleTimeout(), which takes it as a missing program and does not arm
  // another retry.
  if (path.isNull())
    throw plat::SystemExceptionFmt("%s does not exist beside the server", ENOENT, kUiProgram);
  return path;
}

plat::IntParameter& FeatureUiProcess::startUiParam() {
  static plat::IntParameter* p = new plat::IntParameter(
      "StartUI",
      "Control whether the status dialog and notification icon is displayed on a virtual mode "
      "desktop (0=never; 1=Start as current user; 2=Start as desktop user when detected).",
      1, true, nullptr, 0, 2147483647);
  return *p;
}

plat::StringParameter& FeatureUiProcess::uiArgsParam() {
  static plat::StringParameter* p = new plat::StringParameter("_UiArgs", "", "", true);
  return *p;
}

// In user mode, and in virtual mode with StartUI=1, the desktop user is the account the server
// runs as. With StartUI=2 nothing is set here, so no launch happens until a uid is stored
// elsewhere.
void FeatureUiProcess::serverStarted() {
  score::ServerMode mode = score::serverMode();
  if (mode == score::kModeUser || (mode == score::kModeVirtual && startUiParam() == 1))
    score::setDesktopUid(uint32_t(getuid()));
}

// StartUI=0 suppresses the module in virtual mode alone; the other modes ignore the value here.
void FeatureUiProcess::addModule(score::SModuleMgr* core) {
  if (score::serverMode() == score::kModeVirtual && startUiParam() == 0) return;
  registerModule(new SModuleUiProcess(core), true);
}

SModuleUiProcess::SModuleUiProcess(score::SModuleMgr* core)
    : score::SModule(core),
      core_(core),
      timer_(this),
      missing_(core->getEventDb(), kUiProgram, "the user interface", "score_feature_ui") {
  io::MsgIpc* ui = core_->getUiIpc();
  ipc = ui;
  ui->addReader("uiStarted", this);
  ui->setCallback(this);
}

SModuleUiProcess::~SModuleUiProcess() {
  // A null ipc means that no channel is left to detach from, as when it was destroyed before this
  // module.
  if (ipc) {
    ipc->setCallback(nullptr);
    ipc->removeReader(this);
  }
  timer_.stop();
}

plat::String SModuleUiProcess::serverName() {
  const char* exe = os::getExecutablePath();
  if (!exe) return plat::String("");
  const char* slash = std::strrchr(exe, '/');
  const char* base = slash ? slash + 1 : exe;
  size_t n = std::strlen(base);
  // "server.exe" has 10 characters, so n becomes 6 and the name "server". A file called just
  // ".exe" has n == 4 and keeps its name.
  if (n > 4 && !strcasecmp(base + n - 4, ".exe")) n -= 4;
  return plat::String::format("%.*s", int(n), base);
}

// The core is told and the old connection closed before the wait, so that nothing relies on a
// process that is about to be replaced.
void SModuleUiProcess::restart(int delayMs) {
  vlog.info("Restart in %dms", delayMs);
  core_->uiConnected(false);
  if (ipc) ipc->close(false);
  timer_.start(delayMs);
}

void SModuleUiProcess::desktopUserChanged(score::SModuleMgr*) {
  restart(kUserChangeDelayMs);
}

void SModuleUiProcess::ipcClosed(io::MsgIpc*) {
  vlog.info("UI process gone");
  restart(kGoneDelayMs);
}

bool SModuleUiProcess::handleTimeout(plat::Timer*) {
  if (ipc) ipc->close(false);
  // No retry is armed without a desktop user; the next desktopUserChanged() starts the wait anew.
  if (!score::hasDesktopUid()) return false;
  vlog.debug("Starting UI process");
  try {
    os::LaunchParams params;
    params.args.push_back(uiProgramPath());
    params.addArg(score::modeName());
    plat::String extra = FeatureUiProcess::uiArgsParam().getValue();
    if (!extra.empty()) plat::splitCommandLine(params.args, extra.c_str());
    score::UserHelper* helper = core_->getUserHelper();
    if (!helper) throw plat::Exception("No desktop-user helper");
    helper->launch(this, params);
  } catch (plat::SystemException& e) {
    // Other system errors go to launchFailed() and are tried again after kFailDelayMs.
    if (e.getErrno() == ENOENT || e.getErrno() == ENOTDIR) {
      // The server goes on without it; a new desktop user tries again.
      char text[plat::Exception::kDisplaySize];
      e.display(text, sizeof(text));
      missing_.failed(text);
      return false;
    }
    launchFailed(nullptr, e);
  } catch (plat::Exception& e) {
    launchFailed(nullptr, e);
  }
  return false;
}

void SModuleUiProcess::launched(score::UserHelper*, os::LaunchIoPtr& io) {
  if (!ipc) return;
  // The channel takes over the connection. On the early return above, io still belongs to the
  // caller.
  ipc->ioAccept(io.release());
  ipc->getOutStream().setThrowErrors(false);
  vlog.info("UI process started");
  // Forgetting the last failure lets the same error be reported again if it returns after a
  // successful start.
  lastFailure_ = plat::String();
  missing_.started();
  plat::String name = serverName();
  rdr::FramedOutStream& os = ipc->writeMsg("setServerName");
  os.writeString8(name.c_str());
  os.endMsg(true);
}

void SModuleUiProcess::launchFailed(score::UserHelper*, const plat::Exception& e) {
  // A launch that fails every 5000 ms with the same text is reported once; a different text is
  // reported again.
  if (lastFailure_.isNull() || std::strcmp(lastFailure_.c_str(), e.str()) != 0) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof(text));
    // The first failure turns the user interface off; a different one later
    // is told as well.
    if (!missing_.failed(text)) vlog.info("Failed: %s", text);
    lastFailure_ = plat::String(e.str());
  }
  restart(kFailDelayMs);
}

bool SModuleUiProcess::readMsg(const char* name, rdr::InStream&, io::MsgIpc*) {
  if (std::strcmp(name, "uiStarted") != 0) return true;
  try {
    core_->uiConnected(true);
  } catch (plat::Exception& e) {
    PLAT_ASSERT_MSG(false, "Exception from uiStarted: %s", e.str());
  }
  return true;
}

}  // namespace smisc
