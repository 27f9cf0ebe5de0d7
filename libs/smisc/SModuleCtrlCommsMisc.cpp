/*
 * Serves the management requests of the control channel. The constructor registers one reader for
 * a list of message names, and readMsg picks the action by comparing the name. Queries write their
 * reply from the live parameters or connections. A settings request is parsed, checked in full on
 * copies, then applied and answered.
 */
#include "libs/smisc/SModuleCtrlCommsMisc.h"

#include <cstring>
#include <vector>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/ConnInfo.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

namespace {

plat::LogSrc vlog("SModuleCtrlCommsMisc");

// Each name here needs its branch in readMsg: a name missing here is not registered, and one
// without a branch would be accepted without effect.
constexpr const char* kNames[] = {"disconnClient", "reload",    "stop",
                                  "getConfig",     "setConfig", "getConnections"};

void writeParamLine(rdr::OutStream& out, const plat::ConfigParameter& p) {
  kqutil::FileConfig::writeLine(out, p.getName(), p.getLogValueStr().c_str());
}

void answerSetConfig(io::MsgIpc* ipc, const char* error) {
  rdr::FramedOutStream& out = ipc->writeMsg("setConfigReply");
  out.writeU8(error ? 1 : 0);
  if (error) out.writeString8(error);
  out.endMsg(true);
}

}  // namespace

SModuleCtrlCommsMisc::SModuleCtrlCommsMisc(score::SModuleMgr* core) : score::SModule(core) {
  if (io::CtrlComms* ctrl = core->getCtrlComms())
    for (const char* name : kNames) ctrl->addReader(name, this);
}

SModuleCtrlCommsMisc::~SModuleCtrlCommsMisc() {
  if (io::CtrlComms* ctrl = getCore()->getCtrlComms()) ctrl->removeReader(this);
  ipc = nullptr;
}

// An unknown name leaves the body empty. The filter on "_" applies to the full listing only, so
// such a parameter can still be asked for by its exact name.
void SModuleCtrlCommsMisc::writeConfigLines(const char* name, rdr::OutStream& out) {
  const plat::Configuration& global = plat::Configuration::global();
  if (name && *name) {
    if (plat::ConfigParameter* p = global.get(name, true)) writeParamLine(out, *p);
    return;
  }
  for (plat::Configuration::Iterator it(global, true); it.get(); it.next())
    if (it.get()->getName()[0] != '_') writeParamLine(out, *it.get());
}

// Stops at the first refusal, so the message names one parameter even when several are wrong. An
// unknown name is reported as the caller spelt it, a bad value under the parameter's own name.
plat::String SModuleCtrlCommsMisc::checkSettings(const plat::ParamValueMap& settings) {
  // Each value is tried on a copy of its parameter, so nothing changes
  // before every line has passed.
  plat::Configuration scratch("CtrlCommsCheck");
  for (const auto& [name, value] : settings) {
    plat::ConfigParameter* p = plat::Configuration::global().get(name.c_str(), true);
    plat::DString error;
    if (!p) {
      error.appendf("The parameter '%s' does not exist", name.c_str());
      return plat::String(error.c_str());
    }
    plat::ConfigParameter* copy = p->clone(&scratch);
    scratch.adopt(copy);
    // Tried at the same priority that setConfig uses later, so the check matches the real change.
    if (!copy->setParam(value.c_str(), plat::kPriorityPreference)) {
      error.appendf("Invalid value for parameter '%s'", p->getName());
      return plat::String(error.c_str());
    }
  }
  return plat::String();
}

// Disconnect, reload and stop send no reply; the two queries and "setConfig" do.
bool SModuleCtrlCommsMisc::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  if (!std::strcmp(name, "disconnClient")) {
    plat::String peer = in.readString8(true);
    plat::String local = in.readString8(true);
    getCore()->disconnectClients(peer.c_str(), local.c_str());
  } else if (!std::strcmp(name, "reload")) {
    getCore()->reload();
  } else if (!std::strcmp(name, "stop")) {
    getCore()->quit(nullptr);
  } else if (!std::strcmp(name, "getConfig")) {
    // The name is read before the reply is begun, so a request that cannot be read leaves no
    // half-written reply.
    plat::String param = in.readString8(true);
    rdr::FramedOutStream& out = channel->writeMsg("getConfigReply");
    writeConfigLines(param.c_str(), out);
    out.endMsg(true);
  } else if (!std::strcmp(name, "setConfig")) {
    setConfig(in, channel);
  } else if (!std::strcmp(name, "getConnections")) {
    getConnections(channel);
  }
  return true;
}

void SModuleCtrlCommsMisc::setConfig(rdr::InStream& in, io::MsgIpc* channel) {
  // Local to the call, so when a partly arrived body makes readMsg run again, parsing begins with
  // an empty map.
  plat::ParamValueMap settings;
  plat::String error;
  try {
    kqutil::FileConfig::readStream(in, settings, &plat::Configuration::global().getAliases());
    error = checkSettings(settings);
    // A null text stands for success throughout this method: it lets the settings be applied here
    // and selects the plain reply at the end.
    if (error.isNull()) {
      for (const auto& [name, value] : settings)
        plat::Configuration::global().set(name.c_str(), value.c_str(), plat::kPriorityPreference);
      // Told once after the whole batch, so the core does not react to a half-applied set.
      getCore()->configChanged();
    }
  } catch (rdr::BlockException&) {
    // The rest of the body has not arrived: read again from the start.
    throw;
  } catch (plat::Exception& e) {
    error = plat::String(e.str());
  }
  if (!error.isNull()) vlog.error("setConfig refused: %s", error.c_str());
  answerSetConfig(channel, error.isNull() ? nullptr : error.c_str());
}

void SModuleCtrlCommsMisc::getConnections(io::MsgIpc* channel) {
  svr::SServerRfb* server = getCore()->getServer();
  std::vector<svr::SConn*> conns;
  if (server) conns = server->getAuthenticatedClients();
  // The count is sent as a U16. Cutting the list to 65535 keeps count and entries in step: 70000
  // connections would otherwise be announced as 4464.
  if (conns.size() > 0xffff) conns.resize(0xffff);
  rdr::FramedOutStream& out = channel->writeMsg("getConnectionsReply");
  // Without a server the list is empty and the reply is a count of 0.
  out.writeU16(uint16_t(conns.size()));
  for (svr::SConn* conn : conns) score::writeConnInfo(score::makeConnInfo(*conn), out);
  out.endMsg(true);
}

}  // namespace smisc
