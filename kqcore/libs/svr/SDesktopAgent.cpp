/*
 * Stands between the server and a separate agent process: viewers' input, requests and parameter
 * changes go out as named messages over channel_, and the agent's messages come back through
 * readMsg as calls on the server. The picture lives in pb_, and the server is given blankable_, a
 * wrapper that hides blankRegion_. server_ is set by start and cleared by stop, so agent messages
 * may come with no server to tell. A message can arrive in pieces, so its reading state is kept in
 * members until it is complete. Two timers deal with an agent that delivers no usable framebuffer
 * or goes away.
 */
#include "kqcore/libs/svr/SDesktopAgent.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/kqutil/FontCache.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/base/rfb/SharedMemHandle.h"
#include "kqcore/libs/svr/AgentMgr.h"
#include "kqcore/libs/svr/SServer.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

plat::LogSrc vlog("SDesktopAgent");
// The variable exists for the call in its initialiser, which runs during static initialisation.
[[maybe_unused]] int translations = registerTranslations();

// Used when the protocol engine's `MaxCutText` is not in this process.
constexpr int kDefaultMaxCutText = 262144;

// Ties a message name on the channel to the number that readMsg casts to Msg.
struct Name {
  const char* name;
  int msg;
};

// Each number has to be the value of the Msg enumerator that read switches on. A name added here
// without a case there is taken as read and does nothing.
constexpr Name kReaderNames[] = {
    {"initRectAndPf", 1}, {"setPixelBuffer", 2}, {"setColourMapEntries", 3},
    {"serverCutText", 4}, {"bell", 5},           {"desktopFailure", 6},
    {"closeClients", 7},  {"fbUpdate", 8},       {"setCursorImage", 9},
    {"setCursorPos", 10}, {"localInput", 11},    {"setBlankRegion", 12},
    {"fbSynced", 13},
};

// Declarators are evaluated in order, so the coordinates come off the stream as x1, y1, x2, y2.
// Reading them inside the constructor's argument list would leave that order unspecified.
rfb::Rect readRect(rdr::InStream& in) {
  int32_t x1 = in.readS32(), y1 = in.readS32(), x2 = in.readS32(), y2 = in.readS32();
  return rfb::Rect(x1, y1, x2, y2);
}

// Logs a failure as "<what>: [type] text".
void logFailure(const char* what, const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  vlog.info("%s: %s", what, text);
}

// A negative setting counts as 0, because the cast to unsigned would otherwise turn it into a huge
// limit. At 0 only an empty text passes.
uint32_t maxCutText() {
  plat::ConfigParameter* p = plat::Configuration::global().get("MaxCutText");
  if (auto* ip = dynamic_cast<plat::IntParameter*>(p)) return uint32_t(std::max(0, int(*ip)));
  return kDefaultMaxCutText;
}

}  // namespace

// Created on first use and never destroyed, so it can still be called while the program's other
// statics go down.
io::LogSrcViaIpc& agentLogSrc() {
  static io::LogSrcViaIpc* src = new io::LogSrcViaIpc("Agent");
  return *src;
}

SDesktopAgent::SDesktopAgent(AgentMgr* agentMgr)
    : agentMgr_(agentMgr),
      channel_(this, "Agent", false, true),
      pbTimer_(this),
      goneTimer_(this),
      agentUid_(geteuid()) {
  plat::DString dir;
  plat::SharedMem::getUserTmpDir(dir);
  shmFileDir_ = plat::String(dir.c_str());
  // newFramebuffer takes the memory as a reference to a unique_ptr, so even "no shared memory"
  // needs a named variable.
  std::unique_ptr<plat::SharedMem> none;
  // From here on there is a framebuffer, which lets the other methods use pb_ and blankable_
  // without a null check. Until an agent supplies a picture, viewers get the notice drawn on it.
  newFramebuffer(rfb::pixelFormatRgb888(), rfb::Rect(0, 0, 300, 200), 0, none);
  drawNotice(*pb_);
  for (const Name& n : kReaderNames) channel_.addReader(n.name, this);
  if (agentMgr_) agentMgr_->setDesktop(this);
}

// Undoes each registration that points at this object before its members go: the manager, the log
// source, the parameter callbacks and the channel's readers.
SDesktopAgent::~SDesktopAgent() {
  if (agentMgr_) agentMgr_->setDesktop(nullptr);
  agentLogSrc().setIpc(&channel_, false);
  if (agentParams_) watch(agentParams_, false);
  channel_.removeReader(this);
  channel_.close(false);
}

// A later change of one parameter arrives in parameterChanged, which sends just that one. The
// group is remembered because ioAccept sends all of it to a new agent and the destructor removes
// the callbacks again, so it has to outlive this object.
void SDesktopAgent::watchAgentParams(plat::Configuration* params) {
  agentParams_ = params;
  watch(params, true);
}

// Walks the group's own parameters, then recurses into its child groups, in the same way for
// adding and removing.
void SDesktopAgent::watch(plat::Configuration* group, bool add) {
  for (plat::ConfigParameter* p = group->getFirst(); p; p = p->getNext()) {
    if (add)
      p->addCallback(this);
    else
      p->removeCallback(this);
  }
  for (plat::Configuration* child : group->getChildren()) watch(child, add);
}

// ---- To the agent ----

void SDesktopAgent::sendEmpty(const char* name) {
  // A failed send is logged and goes no further, so start, stop and the update requests carry on
  // without the agent.
  try {
    channel_.writeMsg(name).endMsg(true);
  } catch (plat::Exception& e) {
    logFailure(name, e);
  }
}

void SDesktopAgent::keyEvent(uint32_t keysym, bool down) {
  try {
    rdr::FramedOutStream& os = channel_.writeMsg("keyEvent");
    os.writeU32(keysym);
    os.writeU8(down ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    logFailure("keyEvent", e);
  }
}

void SDesktopAgent::pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) {
  try {
    rdr::FramedOutStream& os = channel_.writeMsg("pointerEvent");
    os.writeS32(pos.x);
    os.writeS32(pos.y);
    os.writeU32(uint32_t(buttonMask));
    os.writeU8(relative ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    logFailure("pointerEvent", e);
  }
}

void SDesktopAgent::clientCutText(uint32_t length, const char* text) {
  try {
    rdr::FramedOutStream& os = channel_.writeMsg("clientCutText");
    os.writeU32(length);
    os.writeBytes(text, int(length));
    os.endMsg(true);
  } catch (plat::Exception& e) {
    logFailure("clientCutText", e);
  }
}

// The server must have its pixel buffer by the time this returns, so that is set before the agent
// is spoken to. If no agent is connected yet, ioAccept sends "start" once one is.
void SDesktopAgent::start(SServer* server) {
  server_ = server;
  blankable_->blanked = blankRegion_;
  server_->setPixelBuffer(blankable_.get());
  sendEmpty("start");
  // server_ is tested again in case stop ran during the send.
  if (server_ && server_->clientsWantUpdates()) fbUpdateRequest();
}

void SDesktopAgent::stop() {
  // Cleared first, so that agent messages handled from now on no longer reach the server. The
  // agent's connection stays open for the next start.
  server_ = nullptr;
  sendEmpty("stop");
}

void SDesktopAgent::fbUpdateRequest() {
  sendEmpty("fbUpdateRequest");
}

// True promises the server an fbSynced message with the same id. With no agent connected, or after
// a failed send, none can come, and false keeps the server from waiting for it.
bool SDesktopAgent::syncUpdates(uint32_t id) {
  if (!server_ || !channel_.getIo()) return false;
  try {
    rdr::FramedOutStream& os = channel_.writeMsg("fbSync");
    os.writeU32(id);
    os.endMsg(true);
    return true;
  } catch (plat::Exception& e) {
    logFailure("fbSync", e);
    return false;
  }
}

rfb::Rect SDesktopAgent::getFramebufferRect() {
  return pb_->getRect();
}

bool SDesktopAgent::adjustPixelFormat(rfb::PixelFormat&) {
  return false;
}

void SDesktopAgent::writeParam(rdr::OutStream& os, plat::ConfigParameter* p) {
  plat::String value = p->getValueStr();
  const char* text = value.isNull() ? "" : value.c_str();
  int len = int(std::strlen(text));
  // A longer value is cut, and the length written below is that of the cut text, so the prefix and
  // the bytes that follow agree.
  if (len > kMaxParamValue) {
    vlog.debug("Parameter value truncated (%s)", p->getName());
    len = kMaxParamValue;
  }
  os.writeString8(p->getName());
  os.writeU32(uint32_t(len));
  os.writeBytes(text, len);
  os.writeU32(uint32_t(p->getPriority()));
}

void SDesktopAgent::addParams(rdr::OutStream& os, plat::Configuration* group, int* count) {
  for (plat::ConfigParameter* p = group->getFirst(); p; p = p->getNext()) {
    writeParam(os, p);
    (*count)++;
  }
  for (plat::Configuration* child : group->getChildren()) addParams(os, child, count);
}

// With a parameter it sends that one, with null the whole agentParams_ tree. agentParams_ must be
// set for the latter, which ioAccept checks first.
void SDesktopAgent::sendParams(plat::ConfigParameter* only) {
  try {
    rdr::FramedOutStream& os = channel_.writeMsg("setParams");
    int count = 0;
    if (only) {
      writeParam(os, only);
    } else {
      addParams(os, agentParams_, &count);
    }
    os.endMsg(true);
  } catch (plat::Exception& e) {
    logFailure(only ? "setParam" : "setAllParams", e);
  }
}

void SDesktopAgent::parameterChanged(plat::ConfigParameter* p, int) {
  sendParams(p);
}

// ---- Agent connection ----

void SDesktopAgent::ioAccept(io::Io* io) {
  vlog.info("agent connected");
  try {
    // A new agent displaces the one still connected: the old connection is closed and reported
    // gone before the new one is taken.
    if (channel_.getIo()) {
      channel_.close(false);
      agentLogSrc().setIpc(&channel_, false);
      if (agentMgr_) agentMgr_->agentStateChanged(false);
    }
    // A message the old agent left half sent must not be continued with the new agent's bytes.
    resetReading();
    // io is nulled before the channel gets the connection, so that the catch below shuts it down
    // only if the failure came before the handover.
    io::Io* handOver = io;
    io = nullptr;
    channel_.ioAccept(handOver);
    // Both timers belong to the previous agent. Left running, they could put the failure notice
    // over the new agent's picture or close its connection.
    goneTimer_.stop();
    pbTimer_.stop();
    if (agentParams_) sendParams(nullptr);
    agentLogSrc().setIpc(&channel_, true);
    if (agentMgr_) agentMgr_->agentStateChanged(true);
    // The server called start before this agent existed, so the agent is told now, after it has
    // received its parameters.
    if (server_) {
      sendEmpty("start");
      if (server_ && server_->clientsWantUpdates()) fbUpdateRequest();
    }
  } catch (plat::Exception& e) {
    logFailure("ioAccept", e);
    if (io) io->shutdown(false, false);
  }
}

// A deliberate disconnection: unlike agentGone it starts no timer for the failure notice and keeps
// the blanked region.
void SDesktopAgent::disconnectAgent() {
  if (!channel_.getIo()) return;
  channel_.close(false);
  resetReading();
  pbTimer_.stop();
  agentLogSrc().setIpc(&channel_, false);
  if (agentMgr_) agentMgr_->agentStateChanged(false);
}

void SDesktopAgent::ipcError(io::MsgIpc*, const plat::Exception& e) {
  logFailure("Agent message failed", e);
}

void SDesktopAgent::ipcClosed(io::MsgIpc*) {
  vlog.info("Agent has shutdown");
  agentGone();
}

void SDesktopAgent::agentGone() {
  resetReading();
  pbTimer_.stop();
  agentLogSrc().setIpc(&channel_, false);
  // The last picture stays up for kGoneTimeoutMs. An agent that connects in that time stops the
  // timer, and viewers never see the notice.
  goneTimer_.start(kGoneTimeoutMs);
  // The blanking was set by the agent that left, so it ends with it. The wrapper has its own
  // region, which has to be changed as well.
  blankRegion_.clear();
  blankable_->blanked = blankRegion_;
  if (agentMgr_) {
    agentMgr_->agentStateChanged(false);
    agentMgr_->agentDisconnected();
  }
}

bool SDesktopAgent::handleTimeout(plat::Timer* t) {
  // Started when the memory of a setPixelBuffer could not be received, and stopped by the next
  // good one. Running out means the agent did not recover.
  if (t == &pbTimer_) {
    vlog.info("No valid PixelBuffer, shutting down agent connection");
    if (channel_.getIo()) channel_.close(true);
  } else if (t == &goneTimer_) {
    showFailureNotice();
  }
  return false;
}

// ---- Framebuffers ----

void SDesktopAgent::newFramebuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect,
                                   uint32_t stride, std::unique_ptr<plat::SharedMem>& shm) {
  installFramebuffer(std::make_unique<AgentPixelBuffer>(pf, rect, stride, shm));
}

void SDesktopAgent::installFramebuffer(std::unique_ptr<AgentPixelBuffer> pb) {
  auto wrapper = std::make_unique<rfb::BlankablePixelBuffer>(pb.get());
  wrapper->blanked = blankRegion_;
  // The server lets go of the old wrapper before it is destroyed.
  std::unique_ptr<AgentPixelBuffer> oldPb = std::move(pb_);
  // Locals are destroyed in reverse order, so the old wrapper goes before the buffer it was built
  // on. Swapping these two declarations would leave it pointing at a destroyed buffer for a
  // moment.
  std::unique_ptr<rfb::BlankablePixelBuffer> oldWrapper = std::move(blankable_);
  pb_ = std::move(pb);
  blankable_ = std::move(wrapper);
  if (server_) server_->setPixelBuffer(blankable_.get());
}

void SDesktopAgent::updateWhole() {
  if (!server_) return;
  rfb::UpdateInfo ui;
  ui.changed = rfb::Region(pb_->getRect());
  server_->addUpdate(ui);
}

void SDesktopAgent::showFailureNotice() {
  // A private buffer can be drawn on in place, but then the server has to be told that the pixels
  // changed. The other path hands it a new buffer through installFramebuffer instead.
  if (pb_->isPrivate()) {
    drawNotice(*pb_);
    updateWhole();
    return;
  }
  // Never draw into the agent's memory: a fresh buffer of the same geometry.
  std::unique_ptr<plat::SharedMem> none;
  auto own = std::make_unique<AgentPixelBuffer>(pb_->getPF(), pb_->getRect(), 0, none);
  // Copied before drawing, because drawNotice looks up black and white through the buffer's colour
  // map.
  own->colourMap().copyFrom(pb_->colourMap());
  drawNotice(*own);
  installFramebuffer(std::move(own));
}

// Drawing is best effort: an exception is dropped, so that a missing font, for example, does not
// make the constructor fail.
void SDesktopAgent::drawNotice(AgentPixelBuffer& pb) {
  try {
    rfb::Rect r = pb.getRect();
    if (r.isEmpty()) return;
    const rfb::ColourMap* cm = pb.getColourMap();
    pb.fillRect(r, rfb::PixelFormat::pixelFromRGB(pb.getPF(), rfb::ColourEntry{0, 0, 0}, cm));
    uint32_t white =
        rfb::PixelFormat::pixelFromRGB(pb.getPF(), rfb::ColourEntry{255, 255, 255}, cm);
    // A margin of 6 pixels on each side: the initial 300 x 200 buffer gives a box from 6,6 to
    // 294,194.
    rfb::Rect box(r.tl.x + 6, r.tl.y + 6, r.br.x - 6, r.br.y - 6);
    kqutil::getRegularFont(240)->drawText(pb, svrMessageText("svr_capture_fail_msg"), box, white,
                                          kqutil::kAlignCentre, kqutil::kAlignCentre);
  } catch (plat::Exception&) {
  }
}

std::unique_ptr<plat::SharedMem> SDesktopAgent::receiveShm(rdr::InStream& in) {
  plat::SharedMemHandle handle = rfb::readSharedMemHandle(in);
  plat::SharedMemReceiveOptions opts;
  // The server only reads the agent's memory, which is why showFailureNotice needs a buffer of its
  // own.
  opts.readOnly = true;
  opts.fileDir = shmFileDir_.isNull() ? nullptr : shmFileDir_.c_str();
  opts.owner = agentUid_;
  // The memory is expected to belong to this process's own user. Only a different, known X server
  // owner is worth a second attempt, made below with the same handle, since that has already been
  // read from the stream.
  if (xServerOwner_ == uid_t(-1) || xServerOwner_ == agentUid_)
    return plat::SharedMem::receive(handle, opts);
  try {
    return plat::SharedMem::receive(handle, opts);
  } catch (rdr::BlockException&) {
    // This reports input still to come, not a refusal, so it must not lead to the second attempt.
    // It has to pass through for the read to be resumed later.
    throw;
  } catch (plat::Exception&) {
    opts.owner = xServerOwner_;
    return plat::SharedMem::receive(handle, opts);
  }
}

// ---- From the agent ----

void SDesktopAgent::resetReading() {
  // Back to the state between two messages. This runs after each completed message and whenever
  // the connection changes.
  current_ = Msg::kNone;
  step_ = 0;
  updateProgress_ = -1;
  blankProgress_ = -1;
  update_ = rfb::UpdateInfo();
  cursor_.reset();
  bytes_.clear();
  bytesHave_ = bytesLength_ = 0;
}

bool SDesktopAgent::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  // current_ is still set when the previous call ran out of input, and the same message then goes
  // on at step_ without a new lookup.
  if (current_ == Msg::kNone) {
    for (const Name& n : kReaderNames)
      if (std::strcmp(n.name, name) == 0) current_ = Msg(n.msg);
    // An unknown name counts as done, so the message is skipped and the connection lives on.
    if (current_ == Msg::kNone) return true;
    step_ = 0;
  }
  Msg msg = current_;
  bool done = read(msg, in);
  if (done) resetReading();
  return done;
}

void SDesktopAgent::readBytesResumably(rdr::InStream& in, uint8_t* dst, uint32_t total) {
  // bytesHave_ survives the exception that check throws when nothing has arrived. If 4 of 10 bytes
  // are there, they are stored, and the next call goes on at dst + 4 for the other 6.
  while (bytesHave_ < total) {
    if (in.nUnread() == 0) in.check(true, 1);
    int n = int(std::min<uint32_t>(uint32_t(in.nUnread()), total - bytesHave_));
    const uint8_t* src = in.readBytes(dst + bytesHave_, n);
    // readBytes may return a pointer into the stream's own buffer instead of filling the
    // destination, and the bytes then still have to be copied.
    if (src != dst + bytesHave_) std::memcpy(dst + bytesHave_, src, size_t(n));
    bytesHave_ += uint32_t(n);
    // Marks these bytes as consumed, since a retry from an earlier point would read them twice
    // while bytesHave_ already counts them.
    in.setCheckpoint();
  }
}

bool SDesktopAgent::read(Msg msg, rdr::InStream& in) {
  // The short messages are read in full before anything is changed, so one that runs out of input
  // can simply start again. The longer ones keep their progress in members.
  switch (msg) {
    case Msg::kInitRectAndPf: {
      rfb::Rect rect = readRect(in);
      rfb::PixelFormat pf;
      pf.read(in);
      std::unique_ptr<plat::SharedMem> none;
      newFramebuffer(pf, rect, 0, none);
      return true;
    }
    case Msg::kSetPixelBuffer:
      return readSetPixelBuffer(in);
    case Msg::kSetColourMapEntries: {
      int first = in.readU8();
      // The byte holds the count less one: 0 means 1 colour and 255 means 256, the most that rgb
      // can hold.
      int count = in.readU8() + 1;
      uint8_t rgb[256 * 3];
      const uint8_t* src = in.readBytes(rgb, count * 3);
      vlog.debug("setColourMapEntries got %d colours starting at %d", count, first);
      rfb::ManagedColourMap& cm = pb_->colourMap();
      // Entries past the end of the map are dropped: in a map of 256, first 250 with count 10 sets
      // 250 to 255.
      for (int i = 0; i < count && first + i < cm.size(); i++)
        cm.setColour(uint32_t(first + i),
                     rfb::ColourEntry{src[i * 3], src[i * 3 + 1], src[i * 3 + 2]});
      if (server_) server_->setColourMapEntries(uint32_t(first), uint32_t(count));
      return true;
    }
    case Msg::kServerCutText:
      return readServerCutText(in);
    case Msg::kBell:
      if (server_) server_->bell();
      return true;
    case Msg::kDesktopFailure: {
      plat::String text = in.readString8(true);
      plat::String type = in.readString8(true);
      // Text and type come from the agent at its own length and are cut to what an Exception
      // holds, less one for the terminator.
      plat::Exception e(plat::strDup(text.c_str(), plat::Exception::kTextSize - 1).c_str());
      e.setType(plat::strDup(type.c_str(), plat::Exception::kTypeSize - 1).c_str());
      logFailure("desktopFailure", e);
      channel_.close(true);
      return true;
    }
    case Msg::kCloseClients: {
      plat::String text = in.readString(1024, true);
      plat::String type = in.readString8(true);
      uint32_t reason = in.readU32();
      rfb::ConnClose close(text.c_str(), type.c_str(), reason);
      char shown[plat::Exception::kDisplaySize];
      close.display(shown, sizeof shown);
      vlog.debug("closeClients: %s", shown);
      if (server_) server_->closeAllClients(close);
      return true;
    }
    case Msg::kFbUpdate:
      return readFbUpdate(in);
    case Msg::kSetCursorImage:
      return readSetCursorImage(in);
    case Msg::kSetCursorPos: {
      if (!server_) return true;
      int32_t x = in.readS32(), y = in.readS32();
      rfb::Point pos(x, y);
      // A pointer inside the blanked region is not passed on, so the server keeps the last
      // position outside it.
      if (!blankRegion_.contains(pos)) server_->setCursorPos(pos);
      return true;
    }
    case Msg::kLocalInput:
      if (server_) server_->localInputDetected();
      return true;
    case Msg::kSetBlankRegion: {
      newBlank_.read(in, blankProgress_);
      // Areas newly hidden and areas newly revealed both need repainting. If columns 0 to 10 were
      // blank and now 5 to 20 are, 0 to 20 is reported. The wrapper gets the new region first, so
      // the update is taken from the right picture.
      rfb::Region changed = blankRegion_.united(newBlank_);
      blankRegion_ = newBlank_;
      blankable_->blanked = blankRegion_;
      if (server_) {
        rfb::UpdateInfo ui;
        ui.changed = changed;
        server_->addUpdate(ui);
      }
      return true;
    }
    case Msg::kFbSynced: {
      // The id is the one given to syncUpdates. Messages are handled in order, so changes the
      // agent sent before this one have already reached the server.
      uint32_t id = in.readU32();
      if (server_) server_->updatesSynced(id);
      return true;
    }
    case Msg::kNone:
      break;
  }
  return true;
}

bool SDesktopAgent::readSetPixelBuffer(rdr::InStream& in) {
  // The geometry is read once and kept in members, because the memory handle after it may need
  // several attempts.
  if (step_ == 0) {
    newPf_.read(in);
    newRect_ = readRect(in);
    newStride_ = in.readU32();
    newMemory_ = in.readU8() != 0;
    // Nothing is mapped for a geometry that cannot be shown; the sizes are
    // told only of one that can (they may not even be numbers).
    AgentPixelBuffer::checkGeometry(newPf_, newRect_, newStride_);
    char pfText[128] = "";
    newPf_.print(pfText);
    vlog.debug("setPixelBuffer %dx%d at %d,%d stride %d pf %s", newRect_.width(), newRect_.height(),
               newRect_.tl.x, newRect_.tl.y, int(newStride_), pfText);
    in.setCheckpoint();
    step_ = 1;
  }
  std::unique_ptr<plat::SharedMem> shm;
  try {
    if (newMemory_)
      shm = receiveShm(in);
    else if (!pb_->hasSharedMem())
      throw plat::Exception("No new/existing shared memory");
  } catch (rdr::BlockException&) {
    throw;
  } catch (plat::Exception& e) {
    // The current buffer stays in use and the message counts as done. The agent has kPbTimeoutMs
    // to send a usable buffer before handleTimeout closes its connection.
    logFailure("Error receiving shm", e);
    pbTimer_.start(kPbTimeoutMs);
    return true;
  }
  // No new memory came with the message: the agent wants the memory it already shares shown with
  // another geometry.
  if (!shm) {
    // Checked before the memory is taken, so that a refusal leaves the
    // current buffer whole.
    int64_t need = AgentPixelBuffer::checkGeometry(newPf_, newRect_, newStride_);
    if (int64_t(pb_->sharedMemSize()) < need)
      throw plat::AssertionFail("shm->getSize() >= nBytes", PLAT_SRC_PATH, __LINE__);
    shm = pb_->takeSharedMem();
  }
  pbTimer_.stop();
  newFramebuffer(newPf_, newRect_, newStride_, shm);
  if (!newPf_.trueColour && server_) server_->setColourMapEntries(0, 0);
  return true;
}

bool SDesktopAgent::readServerCutText(rdr::InStream& in) {
  if (step_ == 0) {
    uint32_t length = in.readU32();
    // Checked before anything is allocated for it. Under the default limit 262144 bytes pass and
    // 262145 are refused.
    if (length >= 0x80000000u || length > maxCutText())
      throw plat::Exception(0, "serverCutText: length %u exceeds the limit", length);
    in.setCheckpoint();
    bytesLength_ = length;
    bytesHave_ = 0;
    bytes_ = plat::MBuf<uint8_t>(int(length) + 1);
    step_ = 1;
  }
  readBytesResumably(in, bytes_.data(), bytesLength_);
  vlog.debug("sending server cut text length %d", int(bytesLength_));
  if (server_) server_->serverCutText(bytesLength_, reinterpret_cast<const char*>(bytes_.data()));
  return true;
}

bool SDesktopAgent::readFbUpdate(rdr::InStream& in) {
  // The parts come in a fixed order: copied region, copy offset, changed region. step_ tells a
  // resumed call which of the two regions updateProgress_ refers to.
  if (step_ == 0) {
    update_.copied.read(in, updateProgress_);
    step_ = 1;
  }
  if (step_ == 1) {
    int32_t dx = in.readS32(), dy = in.readS32();
    update_.copyDelta = rfb::Point(dx, dy);
    in.setCheckpoint();
    step_ = 2;
  }
  update_.changed.read(in, updateProgress_);
  // With no server the message is still read to its end, then dropped.
  if (!server_) return true;
  // Copies may only read and write inside the framebuffer.
  update_.clip(rfb::Region(pb_->getRect()));
  server_->addUpdate(update_);
  update_ = rfb::UpdateInfo();
  // Keeps the cycle going: while viewers still wait, each update handled asks the agent for the
  // next.
  if (server_ && server_->clientsWantUpdates()) fbUpdateRequest();
  return true;
}

bool SDesktopAgent::readSetCursorImage(rdr::InStream& in) {
  if (step_ == 0) {
    // A zero flag means no cursor, and nothing follows it.
    if (in.readU8() == 0) {
      if (server_) server_->setCursor(nullptr);
      return true;
    }
    rfb::PixelFormat pf;
    pf.read(in);
    rfb::Rect rect = readRect(in);
    uint32_t threshold = in.readU32();
    uint32_t length = in.readU32();
    // Format and size are checked before they are used in the arithmetic below. The length must
    // then match exactly: 32 x 32 at 32 bpp needs 4 * 32 * 32 = 4096 bytes.
    AgentPixelBuffer::checkGeometry(pf, rect, 0);
    if (rect.width() > kMaxCursorSize || rect.height() > kMaxCursorSize)
      throw plat::Exception(0, "Cursor from agent too large (%dx%d)", rect.width(), rect.height());
    int64_t need = int64_t(pf.bpp / 8) * rect.width() * rect.height();
    if (int64_t(length) != need)
      throw plat::Exception(0, "Cursor data length %u does not match %dx%d", length, rect.width(),
                            rect.height());
    in.setCheckpoint();
    cursor_ = std::make_unique<rfb::CursorWithAlpha>(pf, rect);
    // Clamped because the field is an int: 0xffffffff becomes 0x7fffffff instead of turning
    // negative.
    cursor_->alphaThreshold = int(std::min<uint32_t>(threshold, 0x7fffffff));
    // The cursor may hold its pixels in another format than the one sent, which is handled by
    // reversing the bytes of each pixel. One-byte pixels have nothing to reverse.
    cursorSwap_ = cursor_->getPF() != pf && pf.bpp > 8;
    bytesLength_ = length;
    bytesHave_ = 0;
    bytes_ = plat::MBuf<uint8_t>(int(length));
    step_ = 1;
  }
  readBytesResumably(in, bytes_.data(), bytesLength_);
  if (cursorSwap_) {
    uint32_t bpp = uint32_t(cursor_->getPF().bpp / 8);
    // Swaps pixel by pixel in place: at 32 bpp the bytes 1 2 3 4 become 4 3 2 1.
    for (uint32_t i = 0; i + bpp <= bytesLength_; i += bpp)
      std::reverse(bytes_.data() + i, bytes_.data() + i + bpp);
  }
  cursor_->image().imageRect(cursor_->getRect(), bytes_.data());
  // cursor_ is destroyed right after this call, so the server has to copy whatever it keeps.
  if (server_) server_->setCursor(cursor_.get());
  cursor_.reset();
  return true;
}

}  // namespace svr
