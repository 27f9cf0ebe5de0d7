/*
 * Implements command-line options that control an already running server. processArg matches the
 * option, makes a client on the control channel, sends one message and, for the two queries, waits
 * for the reply before printing it. Each command then ends the process with status 0, so control
 * returns to the caller only for arguments that are not handled here. The feature's constructor
 * has to run first, because it sets the display number and instance for the clients made later.
 */
#include "libs/smisc/SFeatureCtrlCommsMisc.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "libs/score/ConnInfo.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/CtrlCommsClientHelper.h"
#include "libs/smisc/MissingArgument.h"
#include "libs/smisc/SModuleCtrlCommsMisc.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

[[maybe_unused]] const int registered = registerTranslations();

// Case is ignored, so "-GetConfig" works like "-getconfig".
bool is(const char* arg, const char* command) {
  return strcasecmp(arg, command) == 0;
}

// std::exit does not unwind the stack, so the caller's local client is not destroyed on this path.
[[noreturn]] void done() {
  std::fflush(stdout);
  std::exit(0);
}

// Sends a message whose body is the given number of empty strings; with 0 it has no body.
void send(CtrlCommsClientHelper& client, const char* name, int strings) {
  rdr::FramedOutStream& out = client.channel().writeMsg(name);
  for (int i = 0; i < strings; ++i) out.writeString8("");
  out.endMsg(true);
}

void printConfig(const plat::ParamValueMap& params) {
  rdr::MemOutStream text;
  kqutil::FileConfig::writeStream(text, params);
  // Written by length, since the memory stream's data is not taken to be null-terminated.
  std::fwrite(text.data(), 1, size_t(text.length()), stdout);
}

void printConnections(const std::vector<score::ConnInfo>& conns) {
  plat::JsonArray list;
  for (const score::ConnInfo& info : conns) {
    auto* record = new plat::JsonObject;
    list.append(record);
    record->setString("User", score::getConnInfoLocUser(info).c_str());
    record->setString("Address", info.address.c_str());
    record->setString("Permissions",
                      kqauth::Permissions::describe(info.permissions.c_str()).c_str());
  }
  std::printf("%s\n", plat::JsonValue::toString(list).c_str());
}

// "-" is standard input.
void readSettings(const char* file, plat::ParamValueMap& settings) {
  if (std::strcmp(file, "-") != 0) {
    kqutil::FileConfig::readFile(file, settings, nullptr);
    return;
  }
  std::vector<char> data;
  char block[4096];
  // fread returns 0 both at the end of the input and on an error, so ferror has to tell them apart
  // afterwards. The input is collected whole before it is parsed.
  for (size_t n; (n = std::fread(block, 1, sizeof block, stdin)) > 0;)
    data.insert(data.end(), block, block + n);
  if (std::ferror(stdin)) throw plat::StdlibException("fread(stdin)");
  rdr::MemInStream in(data.data(), int(data.size()));
  kqutil::FileConfig::readStream(in, settings, nullptr);
}

}  // namespace

// Runs "ktvqservice stop" with the app name plus "-serviced" and returns true only for exit status
// 0. Running out of time throws instead of returning false, so the caller can tell a refusal from
// a hang.
bool stopService() {
  os::LaunchParams params;
  params.args.push_back(os::getProgramPath("ktvqservice", true, false));
  params.args.push_back(plat::String("stop"));
  plat::DString service;
  service.appendf("%s-serviced", os::AppInfo::getApp());
  params.args.push_back(plat::String(service.c_str()));
  os::LaunchProcess child(params);
  child.launch();
  int status = -1;
  if (!child.wait(&status, kStopServiceTimeoutMs)) {
    // Left to the background reaper rather than waited for again.
    child.setDetachLevel(1);
    throw plat::ExceptionFmt("Timed out waiting for %s to stop the service",
                             params.args[0].c_str());
  }
  return status == 0;
}

SFeatureCtrlCommsMisc::SFeatureCtrlCommsMisc(score::SFeatureManager* manager)
    : score::SFeature("CtrlCommsMisc", manager) {
  // Static state shared by all clients, which is why none of the commands passes a display number
  // itself.
  CtrlCommsClientHelper::setClientInstance(manager->getDisplayNumber(),
                                           manager->getSecondInstance());
}

score::SModule* SFeatureCtrlCommsMisc::createModule(score::SModuleMgr* core) {
  return new SModuleCtrlCommsMisc(core);
}

bool SFeatureCtrlCommsMisc::processArg(char*** cursor) {
  // The cursor points at the current argument. (*cursor)[1] is the next one, or null at the end of
  // the list, and a command that uses it moves the cursor on.
  const char* arg = **cursor;
  if (is(arg, "-reload")) {
    CtrlCommsClientHelper client;
    client.reload();
    done();
  }
  if (is(arg, "-stop")) {
    // When the service helper reports failure, the stop message on the control channel is tried
    // next. A timeout throws and skips that second try.
    if (score::serverMode() == score::kModeService && stopService()) done();
    CtrlCommsClientHelper client;
    client.stop();
    done();
  }
  if (is(arg, "-showexistingstatus")) {
    CtrlCommsClientHelper client;
    send(client, "showStatus", 0);
    done();
  }
  if (is(arg, "-disconnect")) {
    CtrlCommsClientHelper client;
    send(client, "disconnClient", 2);
    done();
  }
  if (is(arg, "-checkServerRunning")) {
    // Nothing is sent: making the client is the whole check.
    CtrlCommsClientHelper client;
    done();
  }
  if (is(arg, "-getconfig")) {
    // The name is optional, but whatever follows is taken as the name, even another option.
    const char* name = (*cursor)[1];
    if (name) ++*cursor;
    CtrlCommsClientHelper client;
    client.getConfig(name);
    client.waitFor("getConfigReply");
    // An empty reply is an error only when a name was asked for; without one, an empty
    // configuration is simply printed.
    if (name && client.params().empty())
      throw plat::ExceptionFmt("The parameter '%s' does not exist", name);
    printConfig(client.params());
    done();
  }
  if (is(arg, "-setconfig")) {
    const char* file = (*cursor)[1];
    // Unlike -getconfig, this option needs its argument; the two spaces are the gap its message
    // uses.
    if (!file) throwMissingArgument("-setconfig", "  ");
    ++*cursor;
    plat::ParamValueMap settings;
    // Read before the client is made, so a file that cannot be read fails without contacting the
    // server.
    readSettings(file, settings);
    CtrlCommsClientHelper client;
    client.setConfig(settings);
    done();
  }
  if (is(arg, "-getconnections")) {
    CtrlCommsClientHelper client;
    client.getConnections();
    // The connection list is filled by the reply, so it must not be read before this wait ends.
    client.waitFor("getConnectionsReply");
    printConnections(client.connections());
    done();
  }
  return false;
}

void SFeatureCtrlCommsMisc::printCommandUsage(FILE* out, bool /*all*/) {
  printUsageLine(out, "  -stop", LOC_TRANSLATE("smisc_ctrlcomms_stop_usage"));
  printUsageLine(out, "  -reload", LOC_TRANSLATE("smisc_ctrlcomms_reload_usage"));
  printUsageLine(out, "  -showexistingstatus", LOC_TRANSLATE("smisc_ctrlcomms_showstatus_usage"));
  printUsageLine(out, "  -disconnect", LOC_TRANSLATE("smisc_ctrlcomms_disconnect_usage"));
  printUsageLine(out, "  -getconfig [PARAMETER]", LOC_TRANSLATE("smisc_ctrlcomms_getconfig_usage"));
  printUsageLine(
      out, "  -setconfig [FILE]",
      loc::formatWith(LOC_TRANSLATE_RAW("smisc_ctrlcomms_setconfig_usage"), "FILE").c_str());
  printUsageLine(out, "  -getconnections", LOC_TRANSLATE("smisc_ctrlcomms_getconnections_usage"));
}

}  // namespace smisc
