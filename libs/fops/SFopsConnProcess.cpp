/*
 * Decides for each piece of a viewer's payload whether it is forwarded, collected or dropped. The
 * first payload begins a launch; until it ends, bytes gather in pending_, then leave as one
 * message, and later payloads stream through the proxy. A failed launch or a closed channel tells
 * the viewer and leaves the object ready to launch again. Since a payload may take several calls,
 * the flags carry its state from one call to the next.
 */
#include "libs/fops/SFopsConnProcess.h"

#include <unistd.h>

#include <cerrno>

#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/fops/FopsLog.h"
#include "libs/fops/FopsParams.h"
#include "libs/fops/ReadReady.h"
#include "libs/score/HelperProgram.h"

namespace fops {

namespace {

plat::String& uncheckedPath() {
  static plat::String path;
  return path;
}

os::LaunchParams helperParams() {
  os::LaunchParams params;
  params.args.push_back(SFopsConnProcess::helperPath());
  plat::String extra = helperArgsParam().getValue();
  if (!extra.empty()) plat::splitCommandLine(params.args, extra.c_str());
  return params;
}

}  // namespace

void SFopsConnProcess::useUncheckedHelperPath(const char* path) {
  uncheckedPath() = path ? plat::String(path) : plat::String();
}

plat::String SFopsConnProcess::helperPath() {
  // Beside the server only: PATH could hand a root server someone's program.
  plat::String path = uncheckedPath().empty() ? score::trustedHelperProgramPath(kProgram)
                      : access(uncheckedPath().c_str(), X_OK) == 0 ? uncheckedPath()
                                                                   : plat::String();
  if (path.isNull())
    throw plat::SystemExceptionFmt("%s does not exist beside the server", ENOENT, kProgram);
  return path;
}

SFopsConnProcess::SFopsConnProcess(rfb::Connection* conn, io::MsgIpc* ui, score::UserHelper* helper)
    : conn_(conn), ui_(ui), helper_(helper), channel_(this, "fopsConnProcess", false, false) {
  proxy_ = std::make_unique<SFopsProxy>(&channel_, conn_, ui_);
}

// The launch is cancelled first, so that it does not call back into an object that is going. The
// proxy must go before the channel closes, as its destructor still removes its readers from it.
SFopsConnProcess::~SFopsConnProcess() {
  if (launching_ && helper_) helper_->cancelLaunch(this);
  helperLog().setIpc(&channel_, false);
  proxy_.reset();
  channel_.close(false);
}

bool SFopsConnProcess::processMsg(rdr::InStream& in) {
  bool done = relay(in);
  // Set only after relay(), which needs the value left by the previous call to tell a payload's
  // tail from a fresh start.
  inPayload_ = !done;
  return done;
}

bool SFopsConnProcess::relay(rdr::InStream& in) {
  // Tested before anything else: a payload once partly dropped is dropped to its end, even if a
  // helper has connected meanwhile.
  if (dropping_) return drop(in);
  // A payload that began for a helper that has since failed or gone is not
  // handed, cut short, to the next one.
  if (inPayload_ && !launching_ && !channel_.isConnected()) return drop(in);
  // The launch can fail inside this call, so the state is looked at again below; with neither a
  // launch nor a channel the payload is dropped.
  launchHelper();
  if (channel_.isConnected()) return proxy_->forwardToHelper(in);
  if (!launching_ || overflowed_) return drop(in);
  return collect(in);
}

bool SFopsConnProcess::drop(rdr::InStream& in) {
  dropping_ = skipReady(in) != ReadResult::End;
  return !dropping_;
}

bool SFopsConnProcess::collect(rdr::InStream& in) {
  // The limit covers pending_ as a whole, so several small payloads count together.
  ReadResult r = readReady(in, pending_, kMaxPending);
  if (r == ReadResult::End) return true;
  if (r == ReadResult::More) return false;
  connProcessLog().error("More than %zu bytes of file operations while the helper starts",
                         kMaxPending);
  // The viewer is told now while the launch goes on; the flag keeps the end of that launch from
  // reporting a second failure.
  overflowed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  proxy_->sendFailed();
  return drop(in);
}

void SFopsConnProcess::launchHelper() {
  if (launching_ || channel_.isConnected()) return;
  try {
    os::LaunchParams params = helperParams();
    if (!helper_) throw plat::Exception("No desktop-user helper");
    // Raised before launch(), so that a callback made from inside it finds the flag set and can
    // clear it.
    launching_ = true;
    overflowed_ = false;
    helper_->launch(this, params);
  } catch (plat::Exception& e) {
    launchFailed(helper_, e);
  }
}

void SFopsConnProcess::launched(score::UserHelper*, os::LaunchIoPtr& io) {
  launching_ = false;
  if (overflowed_) {
    // The viewer was told its file operations failed; this helper has
    // nothing to do.
    overflowed_ = false;
    connProcessLog().info("Helper started after its requests were dropped");
    io.reset();
    return;
  }
  proxy_->resetStream();
  channel_.ioAccept(io.release());
  helperLog().setIpc(&channel_, true);
  connProcessLog().debug("launch succeeded, initMsg length %d", int(pending_.size()));
  if (!pending_.empty()) {
    std::string initial;
    // The swap empties pending_ before the write, so the same bytes cannot be sent again if the
    // write throws.
    initial.swap(pending_);
    proxy_->writeFopsMsg(initial.data(), initial.size());
  }
}

void SFopsConnProcess::failLaunch(const plat::Exception& e) {
  launching_ = false;
  // What was collected for this launch belongs to it alone: a later helper
  // must not act on requests the viewer was told had failed.
  pending_.clear();
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof(text));
  connProcessLog().info("Launch failed: %s", text);
  if (overflowed_) {
    overflowed_ = false;
    return;
  }
  proxy_->sendFailed();
}

void SFopsConnProcess::launchFailed(score::UserHelper*, const plat::Exception& e) {
  failLaunch(e);
}

void SFopsConnProcess::ipcClosed(io::MsgIpc*) {
  connProcessLog().info("File transfer process gone");
  helperLog().setIpc(&channel_, false);
  // A message half sent to the old helper is forgotten here; relay() drops the rest of that
  // payload because inPayload_ is still set with no channel.
  proxy_->resetStream();
  proxy_->sendFailed();
}

}  // namespace fops
