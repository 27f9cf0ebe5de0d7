/*
 * Answers a parent process's requests about the configuration over one blocking message channel.
 * The constructor registers the request names and accepts the transport, run() then pumps the
 * channel, and each request arrives in readMsg. That method reads the body, works on the
 * process-wide configuration and answers under the request's name with "Resp" added. A channel
 * failure is kept as text for lastError().
 */
#include "libs/score/ConfigHelper.h"

#include <cstring>

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"

namespace score {

namespace {

plat::LogSrc vlog("ConfigHelper");

// Above every configuration layer, so that the requester's language wins
// for the length of one dump.
constexpr int kPriorityDumpLocale = 41;

// Asked for only where something is saved, so "dumpXML" works without a store.
kqutil::ConfigStore& store() {
  kqutil::ConfigStore* s = kqutil::ConfigStore::instance();
  if (!s) throw plat::Exception("No configuration store");
  return *s;
}

void reply(io::MsgIpc* ipc, const char* name, const char* body32) {
  rdr::FramedOutStream& out = ipc->writeMsg(name);
  if (body32) out.writeString32(body32);
  out.endMsg(true);
}

}  // namespace

// callback_, channel_ and storeHelper_ must stay declared in this order: each later one is given a
// pointer to the one before it.
ConfigHelper::ConfigHelper(io::Io* transport, os::PersistentStore* store)
    : channel_(&callback_, "ConfigHelper", true, true), storeHelper_(&channel_, store) {
  for (const char* name : {"dumpXML", "setXML", "saveSetting"}) channel_.addReader(name, this);
  // The parent learns of a request it got wrong instead of waiting forever.
  channel_.setReplyBadMsg(true);
  ipc = &channel_;
  channel_.ioAccept(transport);
}

ConfigHelper::~ConfigHelper() {
  channel_.removeReader(this);
  ipc = nullptr;
}

void ConfigHelper::Failures::ipcError(io::MsgIpc*, const plat::Exception& e) {
  vlog.error("%s", e.str());
  error = plat::String(e.str());
}

void ConfigHelper::run() {
  channel_.readUntilEnd();
}

bool ConfigHelper::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  plat::Configuration& global = plat::Configuration::global();
  if (std::strcmp(name, "dumpXML") == 0) {
    plat::String locale = in.readString8(true);
    // Copied before the locale is borrowed, and it is this copy that gets written.
    plat::Configuration copy(global);
    plat::StringParameter& localeParam = loc::Localize::localeParam();
    localeParam.setParam(locale.c_str(), kPriorityDumpLocale);
    plat::String xml;
    try {
      xml = kqutil::XmlConfig::write(copy, false, false, nullptr);
    } catch (...) {
      // Must happen on both ways out, or the borrowed language would outrank the configured one
      // after this request.
      localeParam.unsetParam(kPriorityDumpLocale, true);
      throw;
    }
    localeParam.unsetParam(kPriorityDumpLocale, true);
    reply(channel, "dumpXMLResp", xml.c_str());
    return true;
  }
  if (std::strcmp(name, "setXML") == 0) {
    plat::String xml = in.readString(kMaxXml, true);
    plat::Configuration group("config");
    kqutil::XmlConfig::read(group, xml.c_str(), nullptr);
    // Saved first: if this throws, the loop below does not run and the running configuration keeps
    // its values.
    store().saveChanges(group, global);
    // Each value at the priority the document gives it; other values stay.
    for (plat::Configuration::Iterator it(group, true); it.get(); it.next()) {
      for (auto& [priority, value] : it.get()->getValues())
        if (priority > plat::kPriorityDefault) global.set(it.get()->getName(), value, priority);
    }
    reply(channel, "setXMLResp", nullptr);
    return true;
  }
  if (std::strcmp(name, "saveSetting") == 0) {
    plat::String param = in.readString8(true);
    // An unknown name saves nothing but is still answered, so the parent's blocking read returns.
    if (plat::ConfigParameter* p = global.get(param.c_str(), true)) store().saveParam(*p);
    reply(channel, "saveSettingResp", nullptr);
    return true;
  }
  throw plat::Exception(0, "Bad message '%s'", name);
}

}  // namespace score
