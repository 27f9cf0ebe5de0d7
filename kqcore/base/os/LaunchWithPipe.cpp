/*
 * Starts a child program and gives the caller a transport to it, over a socket pair or, when
 * elevation is needed, through LaunchWithNamedPipe. The input and output helpers are built on
 * launch and block until the child closes its side. Launching appends to the stored arguments, so
 * an object serves one launch only.
 */
#include "kqcore/base/os/LaunchWithPipe.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <utility>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/os/LaunchWithNamedPipe.h"
#include "kqcore/base/os/OsMessages.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/NullOutStream.h"

namespace os {

namespace {

[[maybe_unused]] plat::BoolParameter& lppDebugAtStart = lppDebugParam();

// Copies what the child sends until it closes; a failing read ends it.
void drain(io::Io* io, rdr::OutStream& out) {
  // Output copied before a failed read stays in `out`, and the caller is not told of the failure.
  try {
    while (!rdr::copyAvailable(*io->in, out, false)) {
    }
  } catch (plat::Exception&) {
  }
}

}  // namespace

LaunchFailed::LaunchFailed(const char* format, ...) : plat::Exception("") {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  setType("LaunchFailed");
}

ElevateCancelled::ElevateCancelled()
    : plat::Exception(osMessageText("os_launchwithpipe_elevate_cancelled")) {
  setType("ElevateCancelled");
}

plat::BoolParameter& lppDebugParam() {
  static plat::BoolParameter* p = new plat::BoolParameter("_lppDebug", "", false);
  return *p;
}

LaunchWithPipe::LaunchWithPipe(const LaunchParams& params) : cfg_(params), timer_(this) {
  if (cfg_.dl == 0) cfg_.dl = 1;
  // Points at the member copy, not at the caller's parameters, so the arguments added during a
  // launch show up in params().
  named_ = std::make_unique<LaunchWithNamedPipe>(&cfg_);
}

LaunchWithPipe::~LaunchWithPipe() {
  timerDeferredIo_.reset();
  timer_.stop();
  named_.reset();
}

bool LaunchWithPipe::namedPipeMode() const {
  return cfg_.elevate && geteuid() != 0;
}

LaunchIoPtr LaunchWithPipe::launch() {
  if (namedPipeMode()) return named_->launchSync();
  PLAT_ASSERT(!cfg_.pipeFds.empty());
  // The descriptor number goes before the trailing arguments: with pipeFds {3} and trailing "t1"
  // the child gets "3", "t1".
  if (!cfg_.noFdArg) cfg_.args.push_back(plat::String::format("%d", cfg_.pipeFds[0]));
  cfg_.appendTrailingArgs();
  // Level 1: the launcher hands the child to the background reaper as it
  // goes.
  LaunchProcess lp(cfg_);
  return lp.launchWithSocket(cfg_.pipeFds);
}

void LaunchWithPipe::start(LaunchWithPipeCallback* callback) {
  callback_ = callback;
  if (namedPipeMode()) {
    named_->start(callback);
    return;
  }
  PLAT_ASSERT(!timerDeferredIo_);
  // The launch itself happens now, and its exceptions leave through start. Only the callback is
  // deferred, by the zero timer, so it never runs inside start.
  timerDeferredIo_ = launch();
  timer_.start(0);
}

bool LaunchWithPipe::handleTimeout(plat::Timer*) {
  LaunchIoPtr io = std::move(timerDeferredIo_);
  if (callback_) callback_->launched(io);
  return false;
}

void LaunchWithPipe::runWithInput(const void* data, int len) {
  LaunchIoPtr io = launch();
  io->out->writeBytes(data, len);
  io->out->flush();
  PLAT_ASSERT(io->out->bytesBuffered() == 0);
  // Ending our side lets a child that reads to end of input, such as cat, finish. Without that,
  // draining could wait forever on a child that is itself waiting, so it is skipped when the
  // shutdown does not succeed.
  if (io->out->shutdownWrite()) {
    rdr::NullOutStream discard;
    drain(io.get(), discard);
  }
}

void LaunchWithPipe::readOutput(rdr::OutStream& out) {
  LaunchIoPtr io = launch();
  drain(io.get(), out);
}

plat::String LaunchWithPipe::readOutputString(bool trim) {
  rdr::MemOutStream mem;
  readOutput(mem);
  int n = mem.length();
  const char* text = reinterpret_cast<const char*>(mem.data());
  // Only one line feed goes: "a\n\n" has n = 3 and returns "a\n". The n > 0 test keeps empty
  // output from being indexed at -1.
  if (trim && n > 0 && text[n - 1] == '\n') n--;
  return plat::strDup(text, n);
}

}  // namespace os
