/*
 * Carries clipboard text both ways between the user interface process and the viewers. Viewer text
 * comes in through the server's input filter and leaves as a message, while readMsg collects
 * desktop text and gives it to the server. A long text may take several readMsg calls, and the cut
 * members hold its state in between. uiConnected discards that state, since a new connection does
 * not continue an old text.
 */
#include "libs/smisc/SModuleClipboard.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

namespace {

plat::LogSrc vlog("SModuleClipboard");

constexpr uint32_t kDefaultMaxCutText = 262144;

}  // namespace

score::SModule* SFeatureClipboard::createModule(score::SModuleMgr* core) {
  return new SModuleClipboard(core);
}

// Falls back to the built-in limit if the parameter is missing or not an integer. A negative
// setting counts as 0, which lets only empty texts through.
uint32_t SModuleClipboard::maxCutText() {
  plat::ConfigParameter* p = plat::Configuration::global().get("MaxCutText");
  if (auto* ip = dynamic_cast<plat::IntParameter*>(p)) return uint32_t(std::max(0, int(*ip)));
  return kDefaultMaxCutText;
}

SModuleClipboard::AgentCutDrop::AgentCutDrop(io::MsgIpc* agent) {
  if (!agent) return;
  ipc = agent;
  // The present reader has to be looked up before addReader takes over the name, or it could not
  // be put back later.
  replaced_ = agent->getReader("serverCutText");
  agent->addReader("serverCutText", this);
}

SModuleClipboard::AgentCutDrop::~AgentCutDrop() {
  if (!ipc) return;
  ipc->removeReader(this);
  if (replaced_) ipc->addReader("serverCutText", replaced_);
  ipc = nullptr;
}

SModuleClipboard::SModuleClipboard(score::SModuleMgr* core)
    : score::SModule(core), core_(core), agentDrop_(core->getAgentIpc()) {
  ipc = core_->getUiIpc();
  ipc->addReader("serverCutText", this);
  if (svr::SServerRfb* server = core_->getServer()) server->setInputFilter(this, true);
}

SModuleClipboard::~SModuleClipboard() {
  try {
    if (svr::SServerRfb* server = core_->getServer()) server->setInputFilter(this, false);
  } catch (plat::Exception&) {
  }
  cutReader_.reset();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModuleClipboard::updateStatus(score::SModuleMgr*) {
  sendEnable();
}

void SModuleClipboard::sendEnable() {
  // One permitted direction is enough to keep the clipboard on.
  bool on = svr::SServerRfb::acceptCutText() || svr::SServerRfb::sendCutText();
  rdr::FramedOutStream& os = core_->getUiIpc()->writeMsg("enableClipboard");
  os.writeU8(on ? 1 : 0);
  os.endMsg(true);
}

void SModuleClipboard::uiConnected(bool connected) {
  cutReader_.reset();
  cutActive_ = false;
  if (connected) sendEnable();
}

void SModuleClipboard::clientCutText(uint32_t length, const char* text) {
  vlog.debug("Got client cut text length %d", int(length));
  rdr::FramedOutStream& os = core_->getUiIpc()->writeMsg("clientCutText");
  os.writeU32(length);
  os.writeBytes(text, length);
  os.endMsg(true);
}

bool SModuleClipboard::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "serverCutText") != 0) return true;
  // The length is read only on the first call for a text; later calls go straight on to the body.
  if (!cutActive_) {
    uint32_t length = in.readU32();
    // A length with the top bit set would turn negative in the conversion to int below.
    if (length & 0x80000000u) throw plat::Exception(0, "serverCutText: bad length %u", length);
    // Checked before anything is allocated: a larger text is skipped.
    cutDrop_ = length > maxCutText();
    if (cutDrop_) vlog.info("Clipboard text of %u bytes exceeds MaxCutText: dropped", length);
    cutLength_ = length;
    cutActive_ = true;
    if (length) cutReader_.init(&in, int(length), nullptr, true);
    // Marks the length as consumed, so that a call which returns false for lack of data resumes at
    // the body.
    in.setCheckpoint();
  }
  const char* text = "";
  // For an empty text the reader was never initialised and must not be used; "" is sent instead.
  if (cutLength_) {
    if (cutDrop_) {
      // A dropped text still has to be taken off the stream, or the next message would start in
      // the middle of it.
      if (!cutReader_.skip(false)) return false;
    } else {
      rdr::Bytes b = cutReader_.read(false);
      if (!b.data) return false;
      text = reinterpret_cast<const char*>(b.data);
    }
  }
  if (!cutDrop_) {
    vlog.debug("sending server cut length %d", int(cutLength_));
    if (svr::SServerRfb* server = core_->getServer()) server->serverCutText(cutLength_, text);
  }
  in.setCheckpoint();
  // text may point at bytes held by the reader, so the reset waits until the server has been given
  // them.
  cutReader_.reset();
  cutActive_ = false;
  return true;
}

}  // namespace smisc
