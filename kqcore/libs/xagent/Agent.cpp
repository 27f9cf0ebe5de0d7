#include "kqcore/libs/xagent/Agent.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/io/LogDestIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/SharedMemHandle.h"
#include "kqcore/libs/xagent/AgentParams.h"
#include "kqcore/libs/xagent/DisplayModes.h"
#include "kqcore/libs/xagent/RandrModes.h"

namespace xagent {

static plat::LogSrc vlog("Agent");

namespace {

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void writeRect(rdr::OutStream& os, const rfb::Rect& r) {
  os.writeS32(r.tl.x);
  os.writeS32(r.tl.y);
  os.writeS32(r.br.x);
  os.writeS32(r.br.y);
}

// Own injections show up as XTEST events this soon after them.
constexpr int kOwnInputMs = 500;
// "localInput" at most this often.
constexpr int kLocalInputMs = 100;

const char* const kServerMessages[] = {
    "start",           "stop",      "keyEvent",        "pointerEvent", "clientCutText",
    "fbUpdateRequest", "setParams", "SetXServerOwner", "setMonitor",   "setDisplayMode",
    "fbSync"};

}  // namespace

Agent::Agent(Display* dpy, io::Io* transport, const char* mode)
    : io::FdHandler(ConnectionNumber(dpy), false),
      dpy_(dpy),
      root_(DefaultRootWindow(dpy)),
      mode_(mode ? mode : "user"),
      channel_(this, "Agent", false, true),
      updateTimer_(this),
      pollTimer_(this),
      cursorTimer_(this) {
  for (const char* name : kServerMessages) channel_.addReader(name, this);
  channel_.ioAccept(transport);
  io::LogDestIpc::instance().setIpc(&channel_);

  rdr::FramedOutStream& init = msg("init");
  init.writeU32(kVersion);
  init.endMsg(true);

  AgentParams& params = AgentParams::instance();
  for (plat::ConfigParameter* p = params.group.getFirst(); p; p = p->getNext())
    p->addCallback(this);

  int err, major, minor;
  if (!XDamageQueryExtension(dpy, &damageEvent_, &damageError_)) damageEvent_ = -1;
  if (!XFixesQueryExtension(dpy, &xfixesEvent_, &err)) xfixesEvent_ = -1;
  int xkbOpcode, xkbError;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy, &xkbOpcode, &xkbEvent_, &xkbError, &major, &minor))
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  else
    xkbEvent_ = -1;
  if (XRRQueryExtension(dpy, &randrEvent_, &err)) {
    major = minor = 0;
    // Monitors came with RandR 1.5.
    randrMonitors_ = XRRQueryVersion(dpy, &major, &minor) && (major > 1 || minor >= 5);
    XRRSelectInput(dpy, root_,
                   RRScreenChangeNotifyMask |
                       (randrMonitors_ ? RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0));
  } else {
    randrEvent_ = -1;
  }
  // The root's children too: their moves become copies.
  XSelectInput(dpy, root_, StructureNotifyMask | SubstructureNotifyMask);
  moves_ = std::make_unique<MoveTracker>(dpy, root_);
  setupXi();

  try {
    injector_ = std::make_unique<XInjector>(dpy);
  } catch (plat::Exception& e) {
    vlog.error("Input injection unavailable: %s", e.str());
  }
  selection_.reset(new XSelection(dpy, this, kMaxCutText));

  newFrameBuffer();
  displayModes_ = displayModesAvailable(dpy, root_);
  rdr::FramedOutStream& modes = msg("displayModesSupported");
  modes.writeU8(displayModes_ ? 1 : 0);
  modes.endMsg(true);
  // Given on the command line; the server's setParams repeats it.
  if (*AgentParams::instance().randr.c_str()) applyRandrModes();
  if (mode_ == "virtual") sendDesktopUid(uint32_t(getuid()));
  sendMonitors(true);

  io::FdManager* mgr = io::FdManager::current();
  mgr->registerHandler(this, true);
  mgr->setInterest(this, true, false, false, false, false);
  afterX();
}

Agent::~Agent() {
  AgentParams& params = AgentParams::instance();
  for (plat::ConfigParameter* p = params.group.getFirst(); p; p = p->getNext())
    p->removeCallback(this);
  if (io::FdManager* mgr = io::FdManager::current()) {
    if (mgr->isRegistered(this)) {
      mgr->setInterest(this, false, false, false, false, false);
      mgr->registerHandler(this, false);
    }
  }
  io::LogDestIpc::instance().setIpc(nullptr);
  if (dpy_) {
    if (damage_) XDamageDestroy(dpy_, damage_);
    selection_.reset();
    injector_.reset();
    fb_.reset();
    XSync(dpy_, False);
  }
}

void Agent::displayLost() {
  vlog.error("Lost the X display");
  try {
    rdr::FramedOutStream& os = msg("desktopFailure");
    os.writeString8("Connection to the X display lost");
    os.writeString8("XIOError");
    os.endMsg(true);
  } catch (plat::Exception&) {
  }
  finished_ = true;
}

// ---- the channel ----

void Agent::ipcClosed(io::MsgIpc*) {
  vlog.info("Channel closed");
  finished_ = true;
}

bool Agent::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "keyEvent")) {
    uint32_t keysym = in.readU32();
    bool down = in.readU8() != 0;
    if (injector_) {
      lastInjectMs_ = nowMs();
      injector_->keyEvent(keysym, down, AgentParams::instance().alterShiftWithMods);
    }
  } else if (!std::strcmp(name, "pointerEvent")) {
    int32_t x = in.readS32();
    int32_t y = in.readS32();
    int mask = int(in.readU32());
    bool relative = in.readU8() != 0;
    if (injector_) {
      lastInjectMs_ = nowMs();
      // Positions are on the framebuffer, which may be one monitor.
      rfb::Point pos = relative ? rfb::Point(x, y) : fb_->toScreen(rfb::Point(x, y));
      injector_->pointerEvent(pos, mask, relative, AgentParams::instance().usePointerMapping);
    }
  } else if (!std::strcmp(name, "fbUpdateRequest")) {
    requested_ = true;
    scheduleUpdate();
    grabAhead();
  } else if (!std::strcmp(name, "fbSync")) {
    syncUpdates(in.readU32());
  } else if (!std::strcmp(name, "clientCutText")) {
    if (!readClientCutText(in)) return false;
  } else if (!std::strcmp(name, "start")) {
    start();
  } else if (!std::strcmp(name, "stop")) {
    stop();
  } else if (!std::strcmp(name, "setParams")) {
    readSetParams(in);
  } else if (!std::strcmp(name, "SetXServerOwner")) {
    uint32_t uidHigh = in.readU32(), uid = in.readU32();
    uint32_t gidHigh = in.readU32(), gid = in.readU32();
    vlog.debug("X server owner %u:%u", uid, gid);
    if (!uidHigh && !gidHigh) sendDesktopUid(uid);
  } else if (!std::strcmp(name, "setMonitor")) {
    // Taken as bytes: an id with a zero byte names no monitor.
    size_t length = in.readU8();
    std::string id(length, '\0');
    const uint8_t* bytes = in.readBytes(id.data(), int(length));
    id.assign(reinterpret_cast<const char*>(bytes), length);
    selectMonitor(id);
  } else if (!std::strcmp(name, "setDisplayMode")) {
    uint32_t w = in.readU32(), h = in.readU32();
    std::string why = "display modes are not supported";
    // The new framebuffer follows from the root window's ConfigureNotify.
    bool same = fb_ && fb_->screen().width() == int(w) && fb_->screen().height() == int(h);
    if (displayModes_ && w <= 32767 && h <= 32767 &&
        setDisplayMode(dpy_, root_, int(w), int(h), &why)) {
      vlog.info("setDisplayMode %ux%u", w, h);
      // No resize event follows when the size stays.
      if (same) sendPixelBuffer();
    } else {
      vlog.info("setDisplayMode %ux%u: %s", w, h, why.c_str());
      // The server shows a stand-in of the asked size until it hears from
      // us: the framebuffer as it stays.
      if (fb_) sendPixelBuffer();
    }
  }
  afterX();
  return true;
}

bool Agent::readClientCutText(rdr::InStream& in) {
  if (!cutActive_) {
    uint32_t length = in.readU32();
    if (length > kMaxCutText)
      vlog.info("Clipboard text of %u bytes cut to %zu", length, kMaxCutText);
    cutKeep_ = std::min<uint32_t>(length, kMaxCutText);
    cutActive_ = true;
    cutReader_.init(&in, int(cutKeep_), nullptr, true);
  }
  std::string text;
  if (cutKeep_) {
    rdr::Bytes b = cutReader_.read(false);
    if (!b.data) return false;
    text.assign(reinterpret_cast<const char*>(b.data), size_t(b.length));
  }
  cutReader_.reset();
  cutActive_ = false;
  // The channel skips what is beyond the limit.
  selection_->setText(text);
  return true;
}

void Agent::readSetParams(rdr::InStream& in) {
  // The whole message is read before anything is applied, so that a
  // retried read applies nothing twice.
  struct Entry {
    plat::String name, value;
    int priority;
  };
  std::vector<Entry> entries;
  while (!in.atEnd()) {
    Entry e;
    e.name = in.readString8(true);
    e.value = in.readString(1024, true);
    e.priority = int(in.readU32());
    entries.push_back(std::move(e));
  }
  for (Entry& e : entries) {
    if (!AgentParams::instance().group.set(e.name.c_str(), e.value.c_str(), e.priority))
      vlog.debug("Ignoring parameter %s", e.name.c_str());
  }
}

void Agent::parameterChanged(plat::ConfigParameter* p, int) {
  AgentParams& params = AgentParams::instance();
  if (p == &params.captureMethod || p == &params.pollInterval) {
    if (started_) applyCaptureMethod();
  } else if (p == &params.useXShm) {
    if (fb_ && fb_->usesShm() != bool(params.useXShm)) {
      newFrameBuffer();
      if (started_) addChange(fb_->rect());
    }
  } else if (p == &params.randr) {
    if (*params.randr.c_str()) applyRandrModes();
  } else if (p == &params.pollCursorTime) {
    if (started_) startCursorPolling();
  } else if (p == &params.useXFixes) {
    if (xfixesEvent_ >= 0)
      XFixesSelectCursorInput(dpy_, root_,
                              started_ && params.useXFixes ? XFixesDisplayCursorNotifyMask : 0);
    if (started_) startCursorPolling();
  }
}

void Agent::selectionChanged(const std::string& text) {
  vlog.debug("Clipboard changed, %zu bytes", text.size());
  rdr::FramedOutStream& os = msg("serverCutText");
  os.writeU32(uint32_t(text.size()));
  os.writeBytes(text.data(), int(text.size()));
  os.endMsg(true);
}

void Agent::sendDesktopUid(uint32_t uid) {
  rdr::FramedOutStream& os = msg("desktopUidChanged");
  os.writeU32(0);
  os.writeU32(uid);
  const char* xauth = getenv("XAUTHORITY");
  os.writeString8(xauth ? xauth : "");
  os.endMsg(true);
}

void Agent::selectMonitor(const std::string& id) {
  // Monitors made by a client raise no event: the list may be old.
  capture_.refresh(dpy_, root_, randrMonitors_);
  switch (capture_.select(id)) {
    case MonitorCapture::Selected::kWholeScreen:
      vlog.info("setMonitor: capturing the whole display");
      break;
    case MonitorCapture::Selected::kMonitor: {
      rfb::Rect r = capture_.area();
      vlog.info("setMonitor '%s': capturing %dx%d at %d,%d", capture_.current().c_str(), r.width(),
                r.height(), r.tl.x, r.tl.y);
      break;
    }
    case MonitorCapture::Selected::kUnknown:
      vlog.info("setMonitor: no monitor '%s', the capture stays", id.c_str());
      break;
  }
  // The answer says what is captured, and the monitors as they are now.
  sendMonitors(true, false);
}

void Agent::sendMonitors(bool always, bool reread) {
  if (reread) capture_.refresh(dpy_, root_, randrMonitors_);
  if (fb_ && (fb_->area() != capture_.area() || fb_->screen() != capture_.screen())) {
    newFrameBuffer();
    if (started_) {
      addChange(fb_->rect());
      cursorPos_ = rfb::Point(-1, -1);
      checkCursorPos();
    }
  }
  if (!randrMonitors_) return;
  std::vector<uint8_t> body = capture_.message();
  if (!always && body == monitors_) return;
  monitors_ = std::move(body);
  vlog.debug("%zu monitors, capturing '%s'", capture_.monitors().size(),
             capture_.current().c_str());
  rdr::FramedOutStream& out = msg("monitorsUpdated");
  out.writeBytes(monitors_.data(), int(monitors_.size()));
  out.endMsg(true);
}

// ---- start and stop ----

void Agent::start() {
  if (started_) return;
  vlog.debug("start");
  started_ = true;
  applyCaptureMethod();
  if (xfixesEvent_ >= 0 && AgentParams::instance().useXFixes)
    XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
  // The segment was not kept up to date while stopped, nor the monitors.
  addChange(fb_->rect());
  sendMonitors(false);
  sendCursor();
  cursorPos_ = rfb::Point(-1, -1);
  checkCursorPos();
  startCursorPolling();
}

bool Agent::cursorEventsMissing() const {
  return xiOpcode_ < 0 || xfixesEvent_ < 0 || !AgentParams::instance().useXFixes;
}

void Agent::startCursorPolling() {
  int period = AgentParams::instance().pollCursorTime;
  if (cursorEventsMissing() && period > 0)
    cursorTimer_.start(period);
  else
    cursorTimer_.stop();
}

void Agent::stop() {
  if (!started_) return;
  vlog.debug("stop");
  started_ = false;
  requested_ = false;
  if (damage_) {
    XDamageDestroy(dpy_, damage_);
    damage_ = 0;
  }
  if (xfixesEvent_ >= 0) XFixesSelectCursorInput(dpy_, root_, 0);
  pollTimer_.stop();
  // The next start polls (and so reads the screen) before its first update.
  polling_ = false;
  updateTimer_.stop();
  cursorTimer_.stop();
  if (injector_) injector_->releaseAll();
  changed_.clear();
  forgetGrabbedAhead();
  moves_->reset();
}

void Agent::applyCaptureMethod() {
  int method = AgentParams::instance().captureMethod;
  bool wantDamage = method != 1 && damageEvent_ >= 0;
  bool wasPolling = polling_;
  polling_ = !wantDamage;
  if (wantDamage && !damage_) {
    damage_ = XDamageCreate(dpy_, root_, XDamageReportRawRectangles);
  } else if (!wantDamage && damage_) {
    XDamageDestroy(dpy_, damage_);
    damage_ = 0;
  }
  if (polling_) {
    moves_->reset();
    // Changes count from now: the first poll must not take what is drawn
    // until then as the unchanged state.
    if (!wasPolling) poll();
    pollTimer_.start(AgentParams::instance().pollInterval);
  } else {
    pollTimer_.stop();
  }
  // Polling because DAMAGE is missing is worth a warning on the server.
  rdr::FramedOutStream& os = msg("captureBroken");
  os.writeU8(method != 1 && damageEvent_ < 0 ? 1 : 0);
  os.endMsg(true);
}

void Agent::applyRandrModes() {
  std::vector<std::string> bad;
  std::vector<ModeSize> sizes = parseModeList(AgentParams::instance().randr.c_str(), &bad);
  for (const std::string& entry : bad)
    vlog.error("RandR: ignoring '%s', not a geometry WxH of 1 to %d", entry.c_str(), kMaxModeSide);
  if (displayModes_) {
    std::vector<std::string> refused;
    int added = addModes(dpy_, root_, sizes, &refused);
    for (const std::string& why : refused) vlog.info("RandR: mode %s", why.c_str());
    vlog.info("RandR: %d modes added, %zu refused", added, refused.size());
  } else if (!sizes.empty()) {
    vlog.info("RandR: the display cannot change modes, no modes added");
  }
  // Settled either way: nothing more comes of this list.
  msg("displayModesUpdated").endMsg(true);
}

// ---- framebuffer and updates ----

void Agent::newFrameBuffer() {
  // The old segment stays valid until the server has been told of the new.
  auto fb = std::make_unique<XFrameBuffer>(dpy_, AgentParams::instance().useXShm, capture_.area());
  fb->grabAll();
  fb_.swap(fb);
  shadow_.clear();
  // Changes to the old framebuffer mean nothing here (it may have shown
  // another monitor); callers mark the new one changed.
  changed_.clear();
  forgetGrabbedAhead();
  if (moves_) moves_->reset();
  sendPixelBuffer();
  fb.reset();
}

void Agent::sendPixelBuffer() {
  rdr::FramedOutStream& os = msg("setPixelBuffer");
  fb_->pixelFormat().write(os);
  writeRect(os, fb_->rect());
  os.writeU32(uint32_t(fb_->stride()));
  os.writeU8(1);
  rfb::writeSharedMemHandle(os, fb_->mem());
  os.endMsg(true);
}

void Agent::addChange(const rfb::Region& r) {
  const rfb::Region c = r.intersected(fb_->rect());
  changed_.unionWith(c);
  grabbed_.subtract(c);
  scheduleUpdate();
}

void Agent::scheduleUpdate() {
  if (!started_ || !requested_ || changed_.isEmpty() || updateTimer_.isArmed()) return;
  AgentParams& params = AgentParams::instance();
  int64_t sincePrevious = nowMs() - lastUpdateMs_;
  int64_t delay = std::max<int64_t>(params.updateBatchDelay, params.updatePeriod - sincePrevious);
  updateTimer_.start(int(std::max<int64_t>(delay, 0)));
}

void Agent::grabAhead() {
  // A recorded move needs the framebuffer as the viewers last got it.
  if (!started_ || !requested_ || polling_ || !updateTimer_.isArmed() || moves_->moving()) return;
  // Only in the batch delay before an update that is due: while the update
  // period holds it back, what changes would be grabbed again and again.
  AgentParams& params = AgentParams::instance();
  if (params.updatePeriod - (nowMs() - lastUpdateMs_) > params.updateBatchDelay) return;
  rfb::Region todo = changed_.subtracted(grabbed_);
  if (todo.isEmpty()) return;
  try {
    fb_->grab(todo, params.maxGrabRects);
  } catch (plat::Exception& e) {
    // The update grabs it.
    vlog.error("%s", e.str());
    return;
  }
  grabbed_.unionWith(todo);
  grabbedAhead_ = true;
}

void Agent::forgetGrabbedAhead() {
  grabbed_.clear();
  grabbedAhead_ = false;
}

void Agent::sendUpdate() {
  if (!started_ || !requested_ || changed_.isEmpty()) return;
  if (grabbedAhead_) {
    // What changed while it grabbed ahead belongs in this update, as it
    // would have without.
    handleQueuedEvents();
    updateTimer_.stop();
  }
  // Polling has just read the pixels; DAMAGE only said where they changed.
  // The grab's replies carry the pixels: no sync is needed after it.
  rfb::Region copied;
  rfb::Point delta;
  if (!polling_) {
    rfb::Region moved = moves_->prepare(*fb_);
    changed_.unionWith(moved);
    grabbed_.subtract(moved);
    // What was grabbed ahead and has not changed since is current.
    fb_->grab(changed_.subtracted(grabbed_), AgentParams::instance().maxGrabRects);
    // Pixels grabbed ahead may be newer than the viewers' picture of a
    // move's source: the move goes as changed pixels.
    if (grabbedAhead_)
      moves_->reset();
    else
      copied = moves_->verify(*fb_, &delta);
    changed_.subtract(copied);
  }
  forgetGrabbedAhead();
  if (AgentParams::instance().debugUpdates) {
    plat::DString text = changed_.debugText();
    plat::DString copyText = copied.debugText();
    vlog.debug("fbUpdate %s copied %s by %d,%d", text.c_str(), copyText.c_str(), delta.x, delta.y);
  }
  rdr::FramedOutStream& os = msg("fbUpdate");
  copied.write(os);
  os.writeS32(delta.x);
  os.writeS32(delta.y);
  changed_.write(os);
  os.endMsg(true);
  changed_.clear();
  requested_ = false;
  lastUpdateMs_ = nowMs();
}

void Agent::syncUpdates(uint32_t id) {
  // A sync asks for an update too.
  requested_ = true;
  if (started_) {
    try {
      // The DAMAGE events of what was drawn until now come with this round
      // trip.
      XSync(dpy_, False);
      handleQueuedEvents();
      if (polling_) poll();
      updateTimer_.stop();
      sendUpdate();
      // Pointer motion raises no event that says where it went.
      checkCursorPos();
    } catch (plat::Exception& e) {
      // The answer still comes: the server need not wait for it in vain.
      vlog.error("%s", e.str());
    }
  }
  rdr::FramedOutStream& os = msg("fbSynced");
  os.writeU32(id);
  os.endMsg(true);
}

void Agent::poll() {
  fb_->grabAll();
  int bytesPP = fb_->pixelFormat().bpp / 8;
  size_t rowBytes = size_t(fb_->stride()) * bytesPP;
  size_t total = rowBytes * size_t(fb_->height());
  const uint8_t* cur = fb_->data();
  if (shadow_.size() != total) {
    shadow_.assign(cur, cur + total);
    addChange(fb_->rect());
    return;
  }
  rfb::Region changed;
  for (int ty = 0; ty < fb_->height(); ty += kPollTile) {
    int th = std::min(kPollTile, fb_->height() - ty);
    for (int tx = 0; tx < fb_->width(); tx += kPollTile) {
      int tw = std::min(kPollTile, fb_->width() - tx);
      size_t off = size_t(ty) * rowBytes + size_t(tx) * bytesPP;
      size_t len = size_t(tw) * bytesPP;
      for (int y = 0; y < th; y++, off += rowBytes) {
        if (std::memcmp(cur + off, shadow_.data() + off, len) == 0) continue;
        changed.unionWith(rfb::Rect(tx, ty, tx + tw, ty + th));
        for (int yy = y; yy < th; yy++)
          std::memcpy(shadow_.data() + off + (yy - y) * rowBytes, cur + off + (yy - y) * rowBytes,
                      len);
        break;
      }
    }
  }
  if (!changed.isEmpty()) addChange(changed);
}

bool Agent::handleTimeout(plat::Timer* timer) {
  try {
    if (timer == &updateTimer_) {
      sendUpdate();
    } else if (timer == &pollTimer_) {
      poll();
      if (started_ && polling_) pollTimer_.start(AgentParams::instance().pollInterval);
    } else if (timer == &cursorTimer_) {
      if (xfixesEvent_ < 0 || !AgentParams::instance().useXFixes) sendCursor();
      checkCursorPos();
      if (started_) startCursorPolling();
    }
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
  afterX();
  return false;
}

// ---- cursor ----

void Agent::sendCursor() {
  if (!started_) return;
  XFixesCursorImage* img =
      xfixesEvent_ >= 0 && AgentParams::instance().useXFixes ? XFixesGetCursorImage(dpy_) : nullptr;
  rdr::FramedOutStream& os = msg("setCursorImage");
  if (!img) {
    os.writeU8(0);
    os.endMsg(true);
    return;
  }
  int w = img->width, h = img->height;
  os.writeU8(1);
  rfb::pixelFormatArgb8888Native().write(os);
  writeRect(os, rfb::Rect(-img->xhot, -img->yhot, w - img->xhot, h - img->yhot));
  os.writeU32(128);
  os.writeU32(uint32_t(w * h * 4));
  const rfb::PixelFormat& pf = rfb::pixelFormatArgb8888Native();
  for (int i = 0; i < w * h; i++) {
    // XFixes gives premultiplied colour; the alpha form wants it straight.
    unsigned long p = img->pixels[i];
    uint32_t a = (p >> 24) & 0xff;
    uint32_t rgba[4] = {uint32_t((p >> 16) & 0xff), uint32_t((p >> 8) & 0xff), uint32_t(p & 0xff),
                        a};
    if (a && a < 255)
      for (int c = 0; c < 3; c++) rgba[c] = std::min<uint32_t>(255, (rgba[c] * 255 + a / 2) / a);
    uint32_t v = rfb::PixelFormat::pixelFromRGBA(pf, rgba, nullptr);
    os.writeBytes(&v, 4);
  }
  os.endMsg(true);
  XFree(img);
}

void Agent::checkCursorPos() {
  cursorMoved_ = false;
  if (!started_) return;
  Window rootRet, child;
  int x, y, wx, wy;
  unsigned int mask;
  if (!XQueryPointer(dpy_, root_, &rootRet, &child, &x, &y, &wx, &wy, &mask)) return;
  // Off the captured monitor the position is off the framebuffer too, so
  // that no cursor is drawn into its picture.
  rfb::Point pos = fb_->fromScreen(rfb::Point(x, y));
  if (pos == cursorPos_) return;
  cursorPos_ = pos;
  rdr::FramedOutStream& os = msg("setCursorPos");
  os.writeS32(pos.x);
  os.writeS32(pos.y);
  os.endMsg(true);
}

// ---- X events ----

void Agent::setupXi() {
  int event, error;
  int major = 2, minor = 0;
  if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error) ||
      XIQueryVersion(dpy_, &major, &minor) != Success) {
    xiOpcode_ = -1;
    vlog.info("No XInput 2: local input is not reported");
    return;
  }
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &n);
  for (int i = 0; i < n; i++)
    if (std::strstr(devices[i].name, "XTEST")) xtestDevices_.insert(devices[i].deviceid);
  XIFreeDeviceInfo(devices);

  unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(rawBits, XI_RawKeyPress);
  XISetMask(rawBits, XI_RawButtonPress);
  XISetMask(rawBits, XI_RawMotion);
  unsigned char motionBits[XIMaskLen(XI_LASTEVENT)] = {};
  // Warped pointers make no raw events, only motion.
  XISetMask(motionBits, XI_Motion);
  XIEventMask masks[2] = {{XIAllDevices, int(sizeof(rawBits)), rawBits},
                          {XIAllMasterDevices, int(sizeof(motionBits)), motionBits}};
  XISelectEvents(dpy_, root_, masks, 2);
}

void Agent::readable() {
  try {
    handleQueuedEvents();
    if (cursorMoved_) checkCursorPos();
    grabAhead();
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
  afterX();
}

void Agent::handleQueuedEvents() {
  while (dpy_ && XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    handleEvent(ev);
  }
}

void Agent::afterX() {
  if (!dpy_) return;
  XFlush(dpy_);
  if (XEventsQueued(dpy_, QueuedAlready)) {
    if (io::FdManager* mgr = io::FdManager::current()) mgr->markReadable(this);
  }
}

void Agent::handleEvent(XEvent& ev) {
  if (selection_ && selection_->handleEvent(ev)) return;
  // Moves are recorded only where the pixels are grabbed at update time.
  if (moves_->handleEvent(ev, started_ && !polling_)) return;
  if (damageEvent_ >= 0 && ev.type == damageEvent_ + XDamageNotify) {
    auto& de = reinterpret_cast<XDamageNotifyEvent&>(ev);
    if (started_ && damage_ && de.damage == damage_)
      addChange(fb_->fromScreen(
          rfb::Rect(de.area.x, de.area.y, de.area.x + de.area.width, de.area.y + de.area.height)));
    return;
  }
  if (xfixesEvent_ >= 0 && ev.type == xfixesEvent_ + XFixesCursorNotify) {
    sendCursor();
    return;
  }
  if (xkbEvent_ >= 0 && ev.type == xkbEvent_) {
    auto& xe = reinterpret_cast<XkbEvent&>(ev);
    if (xe.any.xkb_type == XkbBellNotify && started_) msg("bell").endMsg(true);
    return;
  }
  if (randrEvent_ >= 0 && ev.type == randrEvent_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&ev);
    sendMonitors(false);
    return;
  }
  if (randrEvent_ >= 0 && ev.type == randrEvent_ + RRNotify) {
    sendMonitors(false);
    return;
  }
  switch (ev.type) {
    case GenericEvent:
      handleXiEvent(ev);
      break;
    case ConfigureNotify:
      if (ev.xconfigure.window == root_ && (ev.xconfigure.width != fb_->screen().width() ||
                                            ev.xconfigure.height != fb_->screen().height())) {
        vlog.info("Screen resized to %dx%d", ev.xconfigure.width, ev.xconfigure.height);
        // The monitors may have moved with it; the capture follows them.
        sendMonitors(false);
      }
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      if (injector_ && ev.xmapping.request != MappingPointer) injector_->keymapChanged();
      break;
    default:
      break;
  }
}

void Agent::handleXiEvent(XEvent& ev) {
  if (ev.xcookie.extension != xiOpcode_ || !XGetEventData(dpy_, &ev.xcookie)) return;
  int source = -1;
  switch (ev.xcookie.evtype) {
    case XI_RawKeyPress:
    case XI_RawButtonPress:
    case XI_RawMotion:
      source = static_cast<XIRawEvent*>(ev.xcookie.data)->sourceid;
      break;
    case XI_Motion:
      source = static_cast<XIDeviceEvent*>(ev.xcookie.data)->sourceid;
      break;
    default:
      break;
  }
  if (ev.xcookie.evtype == XI_RawMotion || ev.xcookie.evtype == XI_Motion) cursorMoved_ = true;
  XFreeEventData(dpy_, &ev.xcookie);
  if (source >= 0) noteLocalInput(source);
}

void Agent::noteLocalInput(int sourceId) {
  int64_t now = nowMs();
  if (xtestDevices_.count(sourceId) && now - lastInjectMs_ < kOwnInputMs) return;
  if (!started_ || now - lastLocalInputMs_ < kLocalInputMs) return;
  lastLocalInputMs_ = now;
  msg("localInput").endMsg(true);
}

}  // namespace xagent
