/*
 * Launches a child through the elevation program and waits for it to connect back to a listening
 * socket. The blocking path loops in waitForChild; the asynchronous one is driven by the timer,
 * with launched storing the connection and deliver passing it on. Both share startListener and the
 * same waiting rule: no limit while the elevation program runs, then a fixed wait once it has
 * exited with status 0.
 */
#include "kqcore/base/os/LaunchWithNamedPipe.h"

#include <utility>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/LaunchPipeListener.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/OsMessages.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace os {

namespace {

plat::LogSrc launchWithNamedPipeLog("LaunchWithNamedPipe");

[[maybe_unused]] const int translationsAtStart = registerTranslations();

constexpr int kPollMs = 100;
constexpr int kConnectWaitMs = 5000;

const char* namedPipeProgram(const LaunchParams* cfg) {
  return cfg->args.empty() ? "<none>" : cfg->args[0].c_str();
}

}  // namespace

LaunchWithNamedPipe::LaunchWithNamedPipe(LaunchParams* cfg) : cfg_(cfg), timer_(this) {}

// The timer stops first so that no timeout can run on a half-dismantled object.
LaunchWithNamedPipe::~LaunchWithNamedPipe() {
  timer_.stop();
  io_.reset();
  elevProg_.reset();
  lpl_.reset();
}

bool LaunchWithNamedPipe::startListener(bool async) {
  PLAT_ASSERT(!lpl_ && !io_);
  LaunchWithPipeCallback* self = this;
  // The listener must come first: it extends the arguments in cfg_, and the process built next has
  // to launch with them.
  lpl_ = std::make_unique<LaunchPipeListener>(cfg_, async ? self : nullptr);
  // The launcher runs the child through the elevation command.
  elevProg_ = std::make_unique<LaunchProcess>(*cfg_);
  elevProg_->launch();
  return true;
}

LaunchIoPtr LaunchWithNamedPipe::launchSync() {
  try {
    return waitForChild();
  } catch (...) {
    // The socket file goes whatever the outcome.
    lpl_.reset();
    elevProg_.reset();
    throw;
  }
}

LaunchIoPtr LaunchWithNamedPipe::waitForChild() {
  if (!startListener(false)) throw ElevateCancelled();
  PLAT_ASSERT(cfg_->elevate);
  plat::Time deadline = 0;
  for (;;) {
    // This wait also paces the loop, so the elevation program is checked about every 100 ms.
    if (lpl_->listener().waitForConnection(kPollMs)) {
      LaunchIoPtr io = lpl_->acceptSync();
      // Another account's connection was dropped: keep waiting.
      if (!io) continue;
      lpl_.reset();
      elevProg_.reset();
      return io;
    }
    // A zero deadline means the elevation program has not been seen to exit. If it ends with
    // status 0 at 2 s, the deadline is 7 s, and a poll that finds no connection after that throws.
    if (deadline == 0) {
      int status = -1;
      if (!elevProg_->wait(&status, 0)) continue;
      if (status != 0)
        throw LaunchFailed("Launch failed: elevate prog failed with status %d for %s", status,
                           namedPipeProgram(cfg_));
      deadline = plat::getMonoTime() + plat::Time(kConnectWaitMs) * plat::kTimeUnitsPerMs;
    } else if (plat::getMonoTime() >= deadline) {
      throw LaunchFailed("Launch failed: timed out waiting for %s", namedPipeProgram(cfg_));
    }
  }
}

void LaunchWithNamedPipe::start(LaunchWithPipeCallback* callback) {
  client_ = callback;
  bool ok = false;
  try {
    ok = startListener(true);
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    launchWithNamedPipeLog.error("start error: %s", text);
    // With no process and no connection, handleTimeout goes straight to deliver. The failure thus
    // reaches the callback from the timer, not from inside start.
    elevProg_.reset();
  }
  timer_.start(ok ? kPollMs : 0);
}

void LaunchWithNamedPipe::launched(LaunchIoPtr& io) {
  io_ = std::move(io);
  // The listener is inside its own callback: it goes at the delivery.
  elevProg_.reset();
  timer_.start(0);
}

// Reschedules at 100 ms while the program runs, and once more for 5000 ms after status 0. By then
// elevProg_ is empty, so the next timeout delivers whatever io_ holds, which is nothing if the
// child never connected.
bool LaunchWithNamedPipe::handleTimeout(plat::Timer*) {
  if (!io_ && elevProg_) {
    try {
      int status = -1;
      if (!elevProg_->wait(&status, 0)) {
        timer_.start(kPollMs);
        return false;
      }
      elevProg_.reset();
      if (status == 0) {
        // The child may still be on its way.
        timer_.start(kConnectWaitMs);
        return false;
      }
      launchWithNamedPipeLog.error("Launch failed: elevate prog failed with status %d for %s",
                                   status, namedPipeProgram(cfg_));
    } catch (plat::Exception& e) {
      launchWithNamedPipeLog.error("handleTimeout error: %s", e.str());
      elevProg_.reset();
    }
  }
  deliver();
  return false;
}

// Clears client_ before the call so one start gives one callback. The connection sits in a local,
// so a callee that leaves it there has it destroyed on return.
void LaunchWithNamedPipe::deliver() {
  lpl_.reset();
  LaunchIoPtr io = std::move(io_);
  LaunchWithPipeCallback* client = client_;
  client_ = nullptr;
  if (client) client->launched(io);
}

}  // namespace os
