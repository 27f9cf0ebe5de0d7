/*
 * Connects to a server's local control socket and exchanges named messages with it. Both
 * constructors run open() and then verify(), so a constructed object has already passed the peer
 * check. Requests go out through the channel; answers are handled in readMsg while waitFor blocks,
 * and it leaves them in members that the accessors or setConfig then read. The default path and
 * its description depend on a display and instance kept for the whole process, so these must be
 * set before a default client is built.
 */
#include "libs/smisc/CtrlCommsClientHelper.h"

#include <unistd.h>

#include <cstring>

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/CtrlSocketPath.h"

namespace smisc {

namespace {

uint32_t clientDisplay = 0;
uint32_t clientInstance = 0;

// Each name here needs a matching branch in readMsg, because verify() registers this object as the
// reader for exactly these names.
constexpr const char* kReplies[] = {"channelCreds", "getConfigReply", "getConnectionsReply",
                                    "setConfigReply"};

}  // namespace

void CtrlCommsClientHelper::setClientInstance(uint32_t display, uint32_t instance) {
  clientDisplay = display;
  clientInstance = instance;
}

plat::String CtrlCommsClientHelper::defaultSocketPath() {
  return serverSocketPath("CtrlComms", clientDisplay, clientInstance);
}

plat::String CtrlCommsClientHelper::describeDefaultServer(uid_t uid) {
  score::ServerMode mode = score::serverMode();
  os::UserInfo record;
  // The number stands in for a missing user name, so uid 1001 without one reads "user 1001".
  plat::String number = plat::String::format("%u", unsigned(uid));
  plat::DString text;
  text.appendf("the %s mode server of user %s", score::modeName(mode),
               os::getUserNameOr(record, uid, number.c_str()));
  // Display 0 is named only in virtual mode. Display 3 with instance 2 adds " on display :3,
  // instance 2" in every mode.
  if (mode == score::kModeVirtual || clientDisplay != 0)
    text.appendf(" on display :%u", unsigned(clientDisplay));
  if (clientInstance != 0) text.appendf(", instance %u", unsigned(clientInstance));
  text.appendf(" (%s)", defaultSocketPath().c_str());
  return plat::String(text.c_str());
}

CtrlCommsClientHelper::CtrlCommsClientHelper()
    : expectedUid_(score::serverMode() == score::kModeService ? 0 : geteuid()) {
  try {
    open(defaultSocketPath().c_str());
  } catch (plat::Exception& e) {
    // Which server was looked for: a command given in the wrong mode, on the
    // wrong display or as the wrong user finds none.
    throw plat::ExceptionFmt("Contacting Korvane Lumaris failed: %s; looked for %s", e.str(),
                             describeDefaultServer(expectedUid_).c_str());
  }
  // This stays outside the try block, so a time-out or a failed peer check keeps its own message
  // and isn't reported as a failed connection.
  verify();
}

CtrlCommsClientHelper::CtrlCommsClientHelper(const char* path, uid_t expectedUid)
    : expectedUid_(expectedUid) {
  open(path);
  verify();
}

CtrlCommsClientHelper::~CtrlCommsClientHelper() {
  // The links between reader and channel are undone while the channel still exists.
  if (channel_) channel_->removeReader(this);
  ipc = nullptr;
  channel_.reset();
}

void CtrlCommsClientHelper::open(const char* path) {
  channel_ = std::make_unique<io::MsgIpc>(&owner_, "CtrlCommsClient", true);
  // A transport the channel could not take stays ours.
  auto io = std::make_unique<os::UnixIo>(path, -1, false);
  // Set before the handshake, so that the first wait in verify() is already bounded.
  io->setTimeout(kTimeoutMs);
  channel_->ioAccept(io.get());
  io.release();
}

void CtrlCommsClientHelper::verify() {
  // The readers must be in place before waitFor, or the answer would find no handler.
  for (const char* name : kReplies) channel_->addReader(name, this);
  ipc = channel_.get();
  sendEmpty("verifyChannel");
  waitFor("channelCreds");
  bool gotValidCreds = credsValid_;
  PLAT_ASSERT(gotValidCreds);
}

void CtrlCommsClientHelper::sendEmpty(const char* name) {
  channel_->writeMsg(name).endMsg(true);
}

void CtrlCommsClientHelper::showStatusDialog() {
  sendEmpty("showStatusDialog");
}

void CtrlCommsClientHelper::reload() {
  sendEmpty("reload");
}

void CtrlCommsClientHelper::stop() {
  sendEmpty("stop");
}

// Only sends the request. The caller must waitFor("getConnectionsReply") before connections()
// holds the answer; getConfig works the same way with "getConfigReply" and params().
void CtrlCommsClientHelper::getConnections() {
  sendEmpty("getConnections");
}

void CtrlCommsClientHelper::getConfig(const char* name) {
  rdr::FramedOutStream& out = channel_->writeMsg("getConfig");
  out.writeString8(name ? name : "");
  out.endMsg(true);
}

void CtrlCommsClientHelper::setConfig(const plat::ParamValueMap& settings) {
  rdr::FramedOutStream& out = channel_->writeMsg("setConfig");
  kqutil::FileConfig::writeStream(out, settings);
  out.endMsg(true);
  // Failure is assumed until readMsg overwrites both fields, so this must come before the wait.
  // Leftovers from an earlier successful call can't pass for a new verdict.
  setConfigFailed_ = true;
  setConfigError_ = plat::String("No answer from Korvane Lumaris");
  waitFor("setConfigReply");
  if (setConfigFailed_) throw plat::Exception(setConfigError_.c_str());
}

void CtrlCommsClientHelper::waitFor(const char* name) {
  try {
    channel_->waitForMsg(name);
  } catch (plat::TimedOut&) {
    // Only time-outs are reworded; other exceptions, including those thrown in readMsg, reach the
    // caller unchanged.
    throw plat::TimedOut("Timed out waiting for response from Korvane Lumaris");
  }
}

bool CtrlCommsClientHelper::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  if (!std::strcmp(name, "channelCreds")) {
    // The proof comes from the socket itself, not from the message's content, so any other
    // transport is refused.
    auto* unix = dynamic_cast<os::UnixIo*>(channel->getIo());
    if (!unix) throw plat::Exception("namedPipeCredCheck: not a local socket");
    os::namedPipeCredCheck(unix, expectedUid_);
    credsValid_ = true;
  } else if (!std::strcmp(name, "getConfigReply")) {
    params_.clear();
    kqutil::FileConfig::readStream(in, params_, nullptr);
  } else if (!std::strcmp(name, "getConnectionsReply")) {
    int count = in.readU16();
    // Each reply replaces the previous list, and a count of 0 leaves it empty.
    connections_.clear();
    for (int i = 0; i < count; ++i) {
      score::ConnInfo info;
      score::readConnInfo(info, in);
      connections_.push_back(info);
    }
  } else if (!std::strcmp(name, "setConfigReply")) {
    setConfigFailed_ = in.readU8() != 0;
    // The error text is read only after a nonzero verdict byte; a zero byte clears the preset
    // error.
    setConfigError_ = setConfigFailed_ ? in.readString8(true) : plat::String();
  }
  return true;
}

}  // namespace smisc
