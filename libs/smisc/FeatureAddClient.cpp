/*
 * Connects the server out to listening viewers. A target from the command line or an "addClient"
 * message is split into host and port and becomes a pending connector, stored with the channel
 * that asked. The connector later reports a transport or an error; either way finish() takes it
 * off the pending list and answer() informs the requester, and a transport then goes to the core's
 * acceptor. Targets of -iconnect wait in a static list, which the module copies and starts from a
 * timer.
 */
#include "libs/smisc/FeatureAddClient.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/http/ProxyChoice.h"
#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/smisc/CtrlCommsClientHelper.h"
#include "libs/smisc/MissingArgument.h"

namespace smisc {

namespace {

plat::LogSrc addClientLog("AddClient");

// Read at each use and not stored, so a change applies to the next request; the menu entry follows
// at the next updateStatus().
plat::BoolParameter disableAddNewClientParam(
    "DisableAddNewClient", plat::LocDesc("smisc_addclientdialog_param_disablemenu"), false);

// Reads "addClientResult" for the `-connect` command.
struct ResultReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    failed = in.readU8() != 0;
    if (failed) error = in.readString8(true);
    return true;
  }
  // Starts as true so that only a received 0 byte counts as success.
  bool failed = true;
  plat::String error;
};

void logFailure(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof(text));
  addClientLog.info("connecting failed: %s", text);
}

}  // namespace

ReverseTargets& FeatureAddClient::initialTargets() {
  static ReverseTargets list;
  return list;
}

std::pair<plat::String, int> FeatureAddClient::parseTarget(const char* text) {
  plat::String host;
  int port = kListeningViewerPort;
  io::parseEndpoint(text, host, &port, kListeningViewerPort, kAddClientDisplayRange);
  if (host.isNull() || !*host.c_str()) return {plat::String("localhost"), port};
  return {io::unbracketHost(host.c_str()), port};
}

// The command needs a running server's control channel, so it is known only while the feature
// "CtrlCommsListen" is present and enabled too. Otherwise processArg() leaves the word alone and
// the usage text omits it.
bool FeatureAddClient::connectRecognised() {
  if (!isEnabled()) return false;
  feature::Feature* listen = getServerManager()->findFeature("CtrlCommsListen");
  return listen && listen->isEnabled();
}

bool FeatureAddClient::processArg(char*** cursor) {
  const char* arg = **cursor;
  if (!strcasecmp(arg, "-iconnect")) {
    // The argument list ends with a null pointer, so looking one past the last word is allowed and
    // shows that the value is missing.
    const char* target = (*cursor)[1];
    if (!target) throwMissingArgument("-iconnect");
    ++*cursor;
    try {
      initialTargets().push_back(parseTarget(target));
    } catch (plat::Exception& e) {
      // Puts the option's name before the parser's message, so the user can tell which argument
      // was wrong.
      plat::Exception wrapped(0, "-iconnect: %s", e.str());
      throw wrapped;
    }
    return true;
  }
  if (!strcasecmp(arg, "-connect") && connectRecognised()) {
    const char* target = (*cursor)[1];
    if (!target) throwMissingArgument("-connect");
    ++*cursor;
    CtrlCommsClientHelper client;
    ResultReader result;
    result.ipc = &client.channel();
    client.channel().addReader("addClientResult", &result);
    rdr::FramedOutStream& os = client.channel().writeMsg("addClient");
    // The text is sent as typed. The running server parses it, so a malformed target comes back as
    // an error in the answer.
    os.writeString8(target);
    os.endMsg(true);
    if (io::Io* io = client.channel().getIo()) io->setTimeout(kAddClientTimeoutMs);
    client.waitFor("addClientResult");
    // result is destroyed before client, so it must be off the channel before the throw below
    // unwinds both.
    client.channel().removeReader(&result);
    result.ipc = nullptr;
    if (result.failed) throw plat::Exception(result.error.c_str());
    std::fflush(stdout);
    // The command ends the process here instead of going on to start a server; a failure has left
    // by the exception above.
    std::exit(0);
  }
  return false;
}

void FeatureAddClient::printCommandUsage(FILE* out, bool) {
  if (connectRecognised())
    printUsageLine(out, "  -connect HOST[::PORT]", LOC_TRANSLATE("smisc_addclient_usage_connect"));
}

void FeatureAddClient::printOptionUsage(FILE* out, bool) {
  printUsageLine(out, "  -iconnect HOST[::PORT]", LOC_TRANSLATE("smisc_addclient_usage_iconnect"));
}

void FeatureAddClient::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleAddClient(core, initialTargets()), true);
}

SModuleAddClient::SModuleAddClient(score::SModuleMgr* core, const ReverseTargets& initial)
    : score::SModule(core), core_(core), startTimer_(this), reapTimer_(this), initial_(initial) {
  if (io::MsgIpc* ui = core_->getUiIpc()) {
    ipc = ui;
    ui->addReader("addClient", this);
  }
  if (io::CtrlComms* ctrl = core_->getCtrlComms()) ctrl->addReader("addClient", this);
  // The zero delay leaves the -iconnect targets to the event loop, so no connection starts inside
  // the constructor.
  startTimer_.start(0);
}

SModuleAddClient::~SModuleAddClient() {
  // Has to run while ipc is still set, since sendEnabled() does nothing without it.
  sendEnabled(false);
  if (io::CtrlComms* ctrl = core_->getCtrlComms()) ctrl->removeReader(this);
  startTimer_.stop();
  reapTimer_.stop();
  // Abandoned without an answer.
  pending_.clear();
  finished_.clear();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModuleAddClient::updateStatus(score::SModuleMgr*) {
  sendEnabled(!disableAddNewClientParam);
}

void SModuleAddClient::sendEnabled(bool enabled) {
  if (!ipc) return;
  // A failed send is dropped: the destructor comes through here as well and must not throw.
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("enableAddClient");
    os.writeU8(enabled ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception&) {
  }
}

void SModuleAddClient::startConnection(const char* host, int port, io::MsgIpc* requester) {
  std::unique_ptr<io::IoConnector> connector(
      http::makeProxyConnector(http::ProxyConfig::current(), host, port, nullptr));
  // The plain pointer stays valid when ownership moves into the list, and it is the key by which
  // finish() finds the entry.
  io::IoConnector* c = connector.get();
  // Listed before start(), so that a callback arriving during that call would already find its
  // entry.
  pending_.push_back(Pending{std::move(connector), requester});
  try {
    c->start(this);
  } catch (...) {
    // An attempt that could not start leaves the pending list here; the caller catches the
    // exception and reports it.
    finish(c);
    throw;
  }
}

bool SModuleAddClient::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  if (std::strcmp(name, "addClient") != 0) return true;
  // The desktop user's menu entry may be switched off; the control channel
  // (root or the server's own user) may always ask.
  if (channel == ipc && disableAddNewClientParam) return true;
  plat::String text = in.readString8(true);
  addClientLog.info("connecting to '%s'", text.c_str());
  try {
    std::pair<plat::String, int> target = FeatureAddClient::parseTarget(text.c_str());
    // Returning normally only means that the attempt has begun. Its outcome is answered later by
    // connected() or connectFailed(); errors thrown here are answered at once.
    startConnection(target.first.c_str(), target.second, channel);
  } catch (plat::Exception& e) {
    logFailure(e);
    answer(channel, e.str());
  }
  return true;
}

// Attempts asked for by this channel end with it, so no later answer goes to a destroyed object.
// Those from -iconnect have a null requester and carry on.
void SModuleAddClient::ipcDestroyed(io::MsgIpc* m) {
  // Not inside a connector's callback: deleting stops the attempt at once.
  std::erase_if(pending_, [m](const Pending& p) { return p.requester == m; });
  if (m == ipc) ipc = nullptr;
}

// Returns the channel to answer, or null for an -iconnect target or a connector that is not
// listed.
io::MsgIpc* SModuleAddClient::finish(io::IoConnector* connector) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->connector.get() != connector) continue;
    io::MsgIpc* requester = it->requester;
    // The requester is read and the connector moved out first, because erase() destroys the entry.
    finished_.push_back(std::move(it->connector));
    pending_.erase(it);
    reapTimer_.start(0);
    return requester;
  }
  return nullptr;
}

void SModuleAddClient::answer(io::MsgIpc* requester, const char* error) {
  if (!requester) return;
  try {
    rdr::FramedOutStream& os = requester->writeMsg("addClientResult");
    // Success is a single 0 byte; failure is 1 followed by the text, the order in which
    // ResultReader reads them.
    os.writeU8(error ? 1 : 0);
    if (error) os.writeString8(error);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    addClientLog.debug("answer not sent: %s", e.str());
    requester->close(true);
  }
}

void SModuleAddClient::connected(io::IoConnector* connector, io::Io* io) {
  io::MsgIpc* requester = finish(connector);
  answer(requester, nullptr);
  // The flags go on before the acceptor gets the transport, as it may act on them at once.
  io->addFlag("AddClient");
  io->addFlag("skipAuth");
  io->addFlag("skipQuery");
  // The transport belongs to this method until an acceptor takes it; without one it is deleted,
  // which ends the connection.
  if (io::IoAcceptor* acceptor = core_->getConnAcceptor())
    acceptor->ioAccept(io);
  else
    delete io;
}

void SModuleAddClient::connectFailed(io::IoConnector* connector, const plat::Exception& e) {
  addClientLog.info("connecting failed: %s", e.str());
  answer(finish(connector), e.str());
}

bool SModuleAddClient::handleTimeout(plat::Timer* timer) {
  // Runs from the event loop and not from a connector's callback, so the finished connectors can
  // be deleted here.
  if (timer == &reapTimer_) {
    finished_.clear();
    return false;
  }
  for (const auto& [host, port] : initial_) {
    addClientLog.info("connecting to '%s::%d'", host.c_str(), port);
    // Caught inside the loop so that one target that cannot start does not keep the next from
    // being tried. With no requester, the failure is only logged.
    try {
      startConnection(host.c_str(), port, nullptr);
    } catch (plat::Exception& e) {
      logFailure(e);
    }
  }
  return false;
}

}  // namespace smisc
