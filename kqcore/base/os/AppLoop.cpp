/*
 * Registers the single main loop of the process and forwards run and quit to its implementation.
 * The exit code is kept outside the loop object: quit stores it before asking the implementation
 * to stop, because run reads it once its passes end.
 */
#include "kqcore/base/os/AppLoop.h"

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/PlatHooks.h"
#include "kqcore/base/os/SignalHandler.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {

namespace {

AppLoop* appLoopInst = nullptr;
int storedExitCode = 0;

}  // namespace

AppLoop::AppLoop(Impl* impl) {
  PLAT_ASSERT(!appLoopInst);
  installPlatHooks();
  impl_.reset(impl ? impl : new AppLoopImpl());
  appLoopInst = this;
}

AppLoop::~AppLoop() {
  impl_.reset();
  if (appLoopInst == this) appLoopInst = nullptr;
}

int AppLoop::run() {
  plat::LogSrc::setLoggingInitialised();
  return impl_->run();
}

void AppLoop::quit(int exitCode) {
  PLAT_ASSERT(appLoopInst);
  storedExitCode = exitCode;
  appLoopInst->impl_->quit();
}

AppLoop* AppLoop::instance() {
  return appLoopInst;
}

int AppLoop::exitCode() {
  return storedExitCode;
}

AppLoopImpl::AppLoopImpl(io::FdSelectManager* manager)
    : manager_(manager ? manager : &processManager()) {}

io::FdSelectManager& AppLoopImpl::processManager() {
  static io::FdSelectManager manager(false);
  return manager;
}

int AppLoopImpl::run() {
  while (!quitting_) manager_->processEvents(-1);
  return AppLoop::exitCode();
}

void AppLoopImpl::quit() {
  quitting_ = true;
  // The pass waits without a time limit, so the flag alone would go unnoticed until some other
  // event arrived.
  if (manager_) manager_->wake();
}

void SignalHandlerApp::signalReceived(int sig) {
  if (log_) {
    const char* name = signalName(sig);
    if (name)
      log_->info("Got signal %s", name);
    else
      log_->info("Got signal %d", sig);
  }
  // SIGHUP without a reload function falls through to quit, like the other signals.
  if (sig == SIGHUP && reload_)
    reload_();
  else
    AppLoop::quit(0);
}

}  // namespace os
