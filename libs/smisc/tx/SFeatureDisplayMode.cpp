/*
 * Carries an initial display size from the command line to the desktop agent and tracks whether
 * the display modes have settled. processArg stores the size, addModule hands the module a copy,
 * and readMsg sends it once the agent reports that it can change modes; arguments must therefore
 * be processed before addModule runs. settled_ links the rest: a non-empty RandR list clears it,
 * the agent's messages set it, and a "checkDisplayModes" request reads it.
 */
#include "libs/smisc/tx/SFeatureDisplayMode.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/MissingArgument.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

plat::LogSrc displayModeLog("DisplayMode");

constexpr const char* kGeometryOption = "-geometry";

// The number must fill [begin, end), with no white space before it.
bool parseInt32(const char* begin, const char* end, int32_t* out) {
  // An empty range fails here, so "x600" and "800x" are both refused. The cast matters because
  // isspace is undefined for negative char values.
  if (begin == end || std::isspace(static_cast<unsigned char>(*begin))) return false;
  const char* p = begin;
  int v;
  // strToInt is not told where the range ends. Comparing p with end catches a number that stops
  // early, as in "80ax600", where p stays on the "a".
  if (!plat::strToInt(v, &p) || p != end) return false;
  *out = v;
  return true;
}

[[noreturn]] void missingGeometry() {
  throwMissingArgument(kGeometryOption);
}

// The value of the agent parameter that lists the geometries RandR should
// offer; empty without one.
std::string randrList(plat::ConfigParameter* p) {
  if (!p) return {};
  // The local String keeps the characters alive until the result has been built from them.
  plat::String value = p->getValueStr();
  return value.c_str() ? value.c_str() : "";
}

}  // namespace

SFeatureDisplayMode::SFeatureDisplayMode(score::SFeatureManager* manager)
    : score::SFeature("DisplayMode", manager) {
  registerTranslations();
}

bool SFeatureDisplayMode::parseGeometry(const char* text, DisplayGeometry* out) {
  if (!text) return false;
  const char* sep = std::strpbrk(text, "x,");
  // Exactly one separator may occur: "800x600" passes, while "800x600x24" and "800,600," are
  // refused.
  if (!sep || std::strpbrk(sep + 1, "x,")) return false;
  DisplayGeometry g;
  // Parsing into a local leaves *out untouched on failure. Zero and negative sizes are not refused
  // here; readMsg just never sends them.
  if (!parseInt32(text, sep, &g.width) || !parseInt32(sep + 1, sep + std::strlen(sep), &g.height))
    return false;
  *out = g;
  return true;
}

bool SFeatureDisplayMode::processArg(char*** cursor) {
  if (score::serverMode() != score::kModeVirtual) return false;
  if (strcasecmp(**cursor, kGeometryOption) != 0) return false;
  // From here the option counts as taken, and on success the cursor is left on the value, not past
  // it.
  ++*cursor;
  DisplayGeometry g;
  // A null entry marks the end of the arguments. A missing value and a malformed one end in the
  // same error, and since missingGeometry does not return, g is valid below.
  if (!**cursor || !parseGeometry(**cursor, &g)) missingGeometry();
  geometry_ = g;
  return true;
}

void SFeatureDisplayMode::printOptionUsage(FILE* out, bool /*all*/) {
  if (score::serverMode() != score::kModeVirtual) return;
  if (!std::strcmp(os::AppInfo::getApp(true), "Zade")) return;
  printUsageLine(out, "  -geometry WxH", LOC_TRANSLATE("smisc_geometry_usage"));
}

void SFeatureDisplayMode::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleDisplayMode(core, geometry_), true);
}

SModuleDisplayMode::SModuleDisplayMode(score::SModuleMgr* core, const DisplayGeometry& geometry)
    : score::SModule(core), pending_(geometry) {
  randr_ = plat::Configuration::global().get("RandR");
  randrValue_ = randrList(randr_);
  // settled_ starts at 1, so only a list that is already configured makes the module wait for the
  // agent.
  if (!randrValue_.empty()) settled_ = 0;
  if (randr_) randr_->addCallback(this);
  agent_ = core->getAgentIpc();
  if (agent_) {
    agent_->addReader("displayModesSupported", this);
    agent_->addReader("displayModesUpdated", this);
  }
  ctrl_ = core->getCtrlComms();
  if (ctrl_) ctrl_->addReader("checkDisplayModes", this);
  // Registered on two channels: the destructor removes both itself.
  ipc = nullptr;
}

SModuleDisplayMode::~SModuleDisplayMode() {
  if (randr_) randr_->removeCallback(this);
  // Each removal has its own try block: a failure on the agent's channel must not skip the control
  // channel, and no exception may leave a destructor.
  try {
    if (agent_) agent_->removeReader(this);
  } catch (plat::Exception&) {
  }
  try {
    if (ctrl_) ctrl_->removeReader(this);
  } catch (plat::Exception&) {
  }
  ipc = nullptr;
}

bool SModuleDisplayMode::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* from) {
  if (!std::strcmp(name, "displayModesSupported")) {
    agentSupportsModes_ = in.readU8() != 0;
    // A default geometry of 0 by 0 means no size was asked for, and this test keeps it from being
    // sent.
    if (agentSupportsModes_ && pending_.width >= 1 && pending_.height >= 1) {
      rdr::FramedOutStream& os = from->writeMsg("setDisplayMode");
      os.writeU32(uint32_t(pending_.width));
      os.writeU32(uint32_t(pending_.height));
      os.endMsg(true);
      // Clearing the request makes it one-shot: a second "displayModesSupported" finds 0 by 0 and
      // does not resize the display again.
      pending_ = DisplayGeometry();
    } else if (!agentSupportsModes_ || randrValue_.empty()) {
      // An agent that cannot change modes will not apply a RandR list either, so waiting would
      // have no end. With support and a list such as "800x600", settled_ stays 0 until
      // "displayModesUpdated".
      settled_ = 1;
    }
    // Otherwise the RandR list is still being applied: "displayModesUpdated"
    // settles it.
  } else if (!std::strcmp(name, "displayModesUpdated")) {
    displayModeLog.debug("displayModesUpdated");
    settled_ = 1;
  } else if (!std::strcmp(name, "checkDisplayModes")) {
    rdr::FramedOutStream& os = from->writeMsg("checkDisplayModesReply");
    os.writeU8(settled_);
    os.endMsg(true);
  }
  return true;
}

void SModuleDisplayMode::parameterChanged(plat::ConfigParameter* p, int) {
  std::string value = randrList(p);
  // A callback that brings the same text must not clear settled_, as there is no new list to wait
  // for.
  if (value == randrValue_) return;
  randrValue_ = value;
  if (!value.empty()) settled_ = 0;
}

}  // namespace smisc
