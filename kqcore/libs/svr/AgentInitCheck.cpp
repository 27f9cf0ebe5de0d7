/*
 * Waits for the version message of a new agent, then passes its transport on or reports a failure.
 * ioAccept starts the timer, and the handshake ends in readMsg, ipcClosed or handleTimeout, whose
 * failing paths all call initFailed.
 */
#include "kqcore/libs/svr/AgentInitCheck.h"

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/LogSrc.h"

namespace svr {

namespace {
plat::LogSrc vlog("AgentInitCheck");
}  // namespace

AgentInitCheck::AgentInitCheck(AgentInitCheckCallback* callback)
    : callback_(callback), channel_(this, "AgentInitCheck", false, true), timer_(this) {
  channel_.addReader("init", this);
}

AgentInitCheck::~AgentInitCheck() {
  timer_.stop();
  channel_.removeReader(this);
  channel_.close(false);
}

void AgentInitCheck::ioAccept(io::Io* io) {
  channel_.close(false);
  channel_.ioAccept(io);
  timer_.start(kTimeoutMs);
}

void AgentInitCheck::close() {
  timer_.stop();
  channel_.close(false);
}

bool AgentInitCheck::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  uint32_t version = in.readU32();
  timer_.stop();
  if (version != kAgentVersion) {
    vlog.error("agent version mismatch (0x%x != 0x%x)", version, kAgentVersion);
    channel_.close(false);
    // Called last because the callback may come back into close(), as AgentMgrLauncher does
    // through kill().
    callback_->initFailed(this);
    return true;
  }
  // The channel has to let go of the transport before the acceptor takes it, as whatever follows
  // "init" is meant for the acceptor.
  io::Io* io = channel_.releaseIo();
  if (acceptor_)
    acceptor_->ioAccept(io);
  else if (io)
    io->shutdown(false, false);
  return true;
}

void AgentInitCheck::ipcClosed(io::MsgIpc*) {
  timer_.stop();
  vlog.error("agent comms failure");
  callback_->initFailed(this);
}

bool AgentInitCheck::handleTimeout(plat::Timer*) {
  vlog.error("no response from agent");
  channel_.close(false);
  callback_->initFailed(this);
  return false;
}

}  // namespace svr
