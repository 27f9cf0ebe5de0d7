// The update side of SConn: what the viewer asked for, when an update can be
// written, the pixels in the viewer's format, the cursor, colour maps and
// desktop resizing.
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/CursorOverlayPixelBuffer.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rtp/VideoSender.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"

namespace svr {

namespace {

plat::LogSrc vlog("SConn");

const char* const kPreferredOptions[] = {"Viewer",  "JPEG", "ZRLE", "ZRLE2", "TRLE",
                                         "Hextile", "Raw",  "JRLE", nullptr};

plat::BoolParameter& debugUpdates() {
  static plat::BoolParameter p("_SConnDebugUpdates", "debug logging of the update path", false,
                               false, nullptr, "hidden");
  return p;
}
plat::BoolParameter& earlyFburHack() {
  static plat::BoolParameter p("_EarlyFburHack",
                               "ask the desktop for the next update before writing the current one",
                               false, false, nullptr, "hidden");
  return p;
}
plat::IntParameter& flushLostRegionTimeout() {
  static plat::IntParameter p("_FlushLostRegionTimeout",
                              "delay before lost video regions are sent again", 33, true, nullptr,
                              0, 2147483647, "hidden");
  return p;
}

[[maybe_unused]] const bool paramsDeclared =
    (debugUpdates(), earlyFburHack(), flushLostRegionTimeout(), true);

rfb::Rect clamp16(const rfb::Rect& r) {
  return r.intersect(rfb::Rect(-32768, -32768, 32767, 32767));
}

// "%dx%d at %d,%d"
const char* rectText(const rfb::Rect& r, char (&buf)[64]) {
  snprintf(buf, sizeof buf, "%dx%d at %d,%d", r.width(), r.height(), r.tl.x, r.tl.y);
  return buf;
}

}  // namespace

plat::EnumParameter& SConn::serverPreferredEncoding() {
  static plat::EnumParameter p("ServerPreferredEncoding",
                               plat::LocDesc("svr_param_sconn_serverpreferredencoding"), "Viewer",
                               kPreferredOptions);
  return p;
}

void SConn::framebufferUpdateRequest(rfb::SConnection*, const rfb::Rect& rect, bool incremental,
                                     bool remove) {
  if (!server || version.major >= 6) return;
  rfb::Rect r = clamp16(rect);
  if (remove) {
    requested.subtract(rfb::Region(r));
    return;
  }
  if (getState() != kNormal) return;
  // A request without SetEncodings first: the viewer knows Raw only.
  encodingsAwaited = false;
  if (resizeDeferred) {
    resizeDeferred = false;
    resizeOrClose();
    if (getState() != kNormal) return;
  }
  if (debugUpdates()) vlog.debug("framebufferUpdateRequest inc %d", incremental ? 1 : 0);
  rfb::Rect clipped = r.intersect(lastFbRect);
  // Nothing of it exists (a zero-area request, or an area the desktop no
  // longer has): there is nothing to send, and no reason to hang up.
  if (clipped.isEmpty()) {
    vlog.debug("ignoring update request outside the framebuffer");
    return;
  }
  requested.unionWith(rfb::Region(clipped));
  // Scattered requests pile up while nothing changes, and each union costs
  // the boxes already there: past the bound the area is their bounding box.
  if (requested.numRects() > kMaxRequestedBoxes)
    requested = rfb::Region(requested.getBoundingRect());
  // A picture the desktop has not brought up to date may be long stale
  // (nobody asked while it changed): ask, then write.
  if (!incremental || !requestSeen) {
    uint32_t id = server->syncDesktop();
    if (id) syncAwaited = id;
  }
  requestSeen = true;
  if (!incremental) {
    copyAllowed = false;
    tracker.addChanged(rfb::Region(clipped));
    server->addPendingChanged(rfb::Region(clipped));
  }
  tryUpdate();
}

bool SConn::ownCursorRule() const {
  if (!supportsLocalCursor || relativePointer) return false;
  return server->getCursorPos() == lastPointerPos ||
         (pointerActivityTimer.isArmed() && !server->localInputHasPriority());
}

bool SConn::needsRenderedCursor() const {
  return server && getState() == kNormal && viewAllowed && !ownCursorRule();
}

bool SConn::decideCursorPending() {
  bool marked = cursorPending;
  if (!needsRenderedCursor()) return false;
  cursorRect = server->renderedCursorRect().intersect(requested.getBoundingRect());
  if (cursorRect.isEmpty()) return false;
  if (marked) return true;
  rfb::Region r(cursorRect);
  return !r.intersected(tracker.getChanged()).isEmpty() ||
         !r.intersected(tracker.getCopied()).isEmpty();
}

void SConn::tryUpdate() {
  guarded([&] {
    if (!server || getState() != kNormal || requested.isEmpty()) return;
    // A viewer that has not taken what it was sent gets nothing more until
    // it has: its output stays bounded and the loop never waits for it.
    if (io && io->outputBlocked()) {
      updateHeld = true;
      return;
    }
    if (syncAwaited) {
      if (!server->desktopSynced(syncAwaited)) return;
      syncAwaited = 0;
    }
    rfb::SMsgWriter* w = getSWriter();
    if (!w) return;
    if (debugUpdates()) vlog.debug("tryUpdate");
    // Banded, the first changed band of the desktop's change goes out while
    // writeUpdate compares the rest; what this update does not take is
    // compared before the loop runs again.
    struct RemainingBands {
      SServerRfb* s;
      ~RemainingBands() {
        try {
          s->compareRemainingBands();
        } catch (plat::Exception& e) {
          vlog.error("%s", e.str());
        }
      }
    } remaining{server};
    server->prepareUpdate(version.major < 6 && w->writesBands());
    // A band this viewer did not ask for is no update for it.
    if (server->bandsLeft() && tracker.getChanged().intersected(requested).isEmpty())
      server->compareRemainingBands();
    tracker.flushPendingCopy();
    if (!tracker.getCopied().isEmpty() && !cursorRect.isEmpty()) {
      // A copy must not carry an old rendered cursor along.
      rfb::Rect moved = cursorRect.translate(tracker.getCopyDelta()).intersect(framebuffer);
      if (!rfb::Region(moved).intersected(tracker.getCopied()).isEmpty())
        tracker.addChanged(rfb::Region(moved));
    }
    if (cursorChanged) {
      if (!cursorRect.isEmpty()) tracker.addChanged(rfb::Region(cursorRect));
      cursorRect = rfb::Rect();
      cursorChanged = false;
    }
    if (update.isEmpty() && !w->needsPseudoRects() && !cursorPending &&
        tracker.getChanged().isEmpty() && tracker.getCopied().isEmpty())
      return;
    if (!lostRegion.isEmpty()) tracker.addChanged(lostRegion);
    lostRegion.clear();
    lostRegionTimer.stop();
    cursorPending = decideCursorPending();
    prepareUpdateInfo();
    if (update.isEmpty() && !w->needsPseudoRects() && !cursorPending) return;
    if (earlyFburHack()) server->getDesktop()->fbUpdateRequest();
    if (debugUpdates()) {
      char buf[64];
      vlog.debug("writing update %s",
                 rectText(update.copied.united(update.changed).getBoundingRect(), buf));
    }
    if (version.major >= 6)
      writeVideoFrame();
    else
      writeUpdate();
    if (debugUpdates()) vlog.debug("wrote update, complete %d", update.isEmpty() ? 1 : 0);
  });
}

void SConn::prepareUpdateInfo() {
  update.clip(requested);
  if (!update.isEmpty()) return;
  tracker.getUpdateInfo(update, requested);
  if ((!supportsCopyRect || !copyAllowed) && !update.copied.isEmpty()) update.copiesToChanged();
  copyAllowed = true;
  getSWriter()->alignRegion(update.changed, lastFbRect.tl);
  update.changed.intersectWith(requested);
}

void SConn::writeUpdate() {
  rfb::SMsgWriter* w = getSWriter();
  bool resized = w->isDesktopSizePending();
  w->writeFramebufferUpdateStart();
  rfb::PixelBuffer* src = viewAllowed ? server->getUpdateSource() : server->getBlankBuffer();
  translator.setSource(src);
  // What goes out leaves update; false when only part of it did.
  auto writeRects = [&] {
    rfb::Region written;
    bool all = w->writeUpdateRects(update, &translator, src, &written);
    update.copied.clear();
    update.copyDelta = rfb::Point();
    if (all)
      update.changed.clear();
    else
      update.changed.subtract(written);
    return all;
  };
  bool complete = writeRects();
  // The rest of a banded comparison, each band sent once compared.
  while (complete && server->compareNextBand()) {
    if (!cursorPending) cursorPending = decideCursorPending();
    prepareUpdateInfo();
    // Copies go before every other rectangle of an update.
    if (!update.copied.isEmpty()) update.copiesToChanged();
    if (!update.changed.isEmpty()) complete = writeRects();
  }
  if (cursorPending) {
    if (debugUpdates()) {
      char buf[64];
      vlog.debug("writing rendered cursor %s", rectText(cursorRect, buf));
    }
    rfb::ManagedPixelBuffer& rc = server->getRenderedCursor();
    translator.setSource(&rc);
    w->writeRect(cursorRect, &translator, &rc);
    translator.setSource(src);
    cursorPending = false;
  }
  w->writeFramebufferUpdateEnd();
  lastFbRect = framebuffer;
  requested.clear();
  if (!complete) copyAllowed = false;
  // The size change is the update's last rectangle: what came before it
  // was drawn at the old size, so the viewer's picture at the new size
  // starts with the next update, which carries all of it.
  if (resized) {
    tracker.addChanged(rfb::Region(framebuffer));
    copyAllowed = false;
  }
}

void SConn::writeVideoFrame() {
  rfb::SMsgWriter* w = getSWriter();
  rfb::PixelBuffer* src = viewAllowed ? server->getUpdateSource() : server->getBlankBuffer();
  rfb::CursorOverlayPixelBuffer overlay(src, &overlayScratch);
  rfb::PixelBuffer* frame = src;
  if (cursorPending) {
    update.changed.unionWith(rfb::Region(cursorRect));
    cursorPending = false;
    overlay.setCursor(&server->getCursor(), server->getCursorPos(),
                      server->renderedCursorRect().intersect(src->getRect()));
    frame = &overlay;
  }
  translator.setSource(frame);
  lastFbRect = framebuffer;
  requested.clear();
  rtp::VideoChanges changes;
  changes.copied = update.copied;
  changes.dx = update.copyDelta.x;
  changes.dy = update.copyDelta.y;
  changes.changed = update.changed;
  update = rfb::UpdateInfo();
  // The video stream carries size changes itself; what the old size
  // showed is all new.
  if (w->needsPseudoRects()) {
    w->setDesktopSizePending(false);
    changes.changed.unionWith(rfb::Region(framebuffer));
    changes.copied.clear();
  }
  rtp::VideoSender* sender = rtpSender;
  rtpSender = nullptr;
  struct Restore {
    rfb::TransPixelBuffer& t;
    rfb::PixelBuffer* s;
    ~Restore() { t.setSource(s); }
  } restore{translator, src};
  if (sender) sender->frameReady(&translator, frame, changes);
}

void SConn::markCursorPos() {
  if (getState() != kNormal) return;
  cursorChanged = true;
  if (viewAllowed && !ownCursorRule()) cursorPending = true;
}

void SConn::cursorShapeChanged() {
  if (!supportsLocalCursor || getState() != kNormal || !viewAllowed) return;
  rfb::SMsgWriter* w = getSWriter();
  w->setCursorCallback(this);
  if (w->needsPseudoRects()) tryUpdate();
}

void SConn::cursorSupportChanged(rfb::SConnection*) {
  if (!supportsLocalCursor || !server) return;
  cursorChanged = true;
  if (getState() != kNormal || !viewAllowed) {
    cursorPending = false;
    return;
  }
  cursorPending = relativePointer || !ownCursorRule();
  rfb::SMsgWriter* w = getSWriter();
  w->setCursorCallback(this);
  if (w->needsPseudoRects()) tryUpdate();
}

void SConn::writeSetCursorCallback(rfb::SMsgWriter* writer) {
  const rfb::Cursor& c = server->getCursor();
  if (debugUpdates()) {
    char buf[64];
    vlog.debug("writing SetCursor %s", rectText(c.getRect(), buf));
  }
  writer->writeSetCursor(c, c.getPF(), translator.getColourMap());
}

void SConn::pixelBufferChanged() {
  guarded([&] {
    State st = getState();
    rfb::PixelBuffer* pb = server ? server->getPixelBuffer() : nullptr;
    if (!pb || st < kInitialisation || st > kNormal) return;
    translator.setSource(pb);
    if (!pixelFormat.trueColour) refreshColourMap(0, 0);
    rfb::Rect nr = pb->getRect();
    if (nr == framebuffer) return;
    char buf[64];
    vlog.info("Pixel buffer %s depth %d", rectText(nr, buf), pb->getPF().depth);
    rfb::Point shift = nr.tl.subtract(framebuffer.tl);
    framebuffer = nr;
    if (version.major < 4) {
      tracker = rfb::SimpleUpdateTracker();
      tracker.addChanged(rfb::Region(nr));
    } else {
      rfb::UpdateInfo kept = tracker.getUpdateInfo(rfb::Region(nr));
      tracker = rfb::SimpleUpdateTracker();
      if (!kept.changed.isEmpty()) tracker.addChanged(kept.changed);
      if (!kept.copied.isEmpty()) tracker.addCopied(kept.copied, kept.copyDelta);
    }
    lostRegion.intersectWith(rfb::Region(nr));
    cursorRect = cursorRect.intersect(nr);
    lastFbRect = lastFbRect.translate(shift).intersect(nr);
    if (!requested.isEmpty()) {
      requested.translate(shift);
      requested.intersectWith(rfb::Region(lastFbRect));
      // The viewer waits for an answer to a request whose area went: it
      // gets the new framebuffer.
      if (requested.isEmpty()) requested = rfb::Region(nr);
    }
    if (lastFbRect.isEmpty()) lastFbRect = nr;
    if (st != kNormal) return;
    if (encodingsAwaited && !supportsDesktopResize)
      resizeDeferred = true;
    else
      resizeOrClose();
  });
}

void SConn::resizeOrClose() {
  if (supportsDesktopResize)
    getSWriter()->setDesktopSizePending(true);
  else
    close(rfb::ConnClose("Client does not support desktop resize", "NoDesktopResize",
                         rfb::ConnClose::kError));
}

void SConn::encodingsSet(rfb::SConnection*) {
  encodingsAwaited = false;
  if (!resizeDeferred || getState() != kNormal) return;
  resizeDeferred = false;
  guarded([&] { resizeOrClose(); });
}

void SConn::refreshColourMap(uint32_t first, uint32_t count) {
  if (pixelFormat.trueColour || !pixelFormatSet || getState() != kNormal) return;
  const rfb::ColourMap* cm = translator.getColourMap();
  if (!cm) return;
  uint32_t size = uint32_t(cm->size());
  if (count == 0) count = (1u << pixelFormat.depth) > first ? (1u << pixelFormat.depth) - first : 0;
  if (first >= size) return;
  if (count > size - first) count = size - first;
  if (count > 0) getSProto()->writeSetColourMapEntries(int(first), int(count), *cm);
}

void SConn::setColourMapEntries(uint32_t first, uint32_t count) {
  guarded([&] {
    State st = getState();
    rfb::PixelBuffer* pb = server ? server->getPixelBuffer() : nullptr;
    if (!pb || st < kInitialisation || st > kNormal || !viewAllowed) return;
    if (!pb->getPF().trueColour && pixelFormat.trueColour) {
      translator.chooseTranslation();
      tracker.addChanged(rfb::Region(framebuffer));
    }
    refreshColourMap(first, count);
  });
}

void SConn::initialColourMapNeeded(rfb::SConnection*) {
  refreshColourMap(0, 0);
}

void SConn::setPixelFormat(const rfb::PixelFormat& pf) {
  SConnection::setPixelFormat(pf);
}

void SConn::pixelFormatChanged(rfb::SConnection*, const rfb::PixelFormat& pf) {
  char text[128] = "";
  pf.print(text);
  vlog.info("Client pixel format %s", text);
  translator.setPF(pf);
  refreshColourMap(0, 0);
  if (getState() == kNormal && viewAllowed && supportsLocalCursor) {
    rfb::SMsgWriter* w = getSWriter();
    w->setCursorCallback(this);
    if (w->needsPseudoRects()) tryUpdate();
  }
}

void SConn::serverCutText(uint32_t length, const char* text) {
  guarded([&] {
    if (getState() != kNormal || !SServerRfb::sendCutText() || !granted('c')) return;
    getSWriter()->writeServerCutText(text, int(length));
  });
}

void SConn::bell() {
  guarded([&] {
    if (getState() == kNormal) getSWriter()->writeBell();
  });
}

void SConn::setDesktopName(const char* newName) {
  guarded([&] {
    if (strcmp(name.c_str(), newName ? newName : "") == 0) return;
    name = plat::String(newName ? newName : "");
    if (getState() == kNormal) getSWriter()->writeDesktopName();
  });
}

void SConn::mediaChanged() {
  // Only 6.0 connections carry media; their protocol object re-evaluates it.
  guarded([&] {
    if (getSProto()) getSProto()->viewPermissionChanged();
  });
}

int SConn::preferredEncoding(rfb::SConnection*, int count, const int* encodings) {
  plat::String choice = serverPreferredEncoding().getValueStr();
  int wanted = rfb::encodingFromName(choice.c_str());
  if (wanted < 0) return -1;
  for (int i = 0; i < count; i++)
    if (encodings[i] == wanted) return wanted;
  return -1;
}

// Video source of a 6.0 connection: the frames go to the RTP sender.
void SConn::startVideo(rtp::VideoSender* sender) {
  PLAT_ASSERT_THROW(!rtpSender);
  bool wanted = server && server->clientsWantUpdates();
  if (!pixelFormatSet) {
    pixelFormatSet = true;
    refreshColourMap(0, 0);
  }
  requested = rfb::Region(framebuffer);
  rtpSender = sender;
  if (server && !wanted && getState() != kClosed && !requested.isEmpty())
    server->getDesktop()->fbUpdateRequest();
  tryUpdate();
}

void SConn::regionLost(const rfb::Region& region, bool refreshDesktop, bool disableCopy) {
  rfb::Region lost = region.intersected(rfb::Region(framebuffer));
  lostRegion.unionWith(lost);
  if (refreshDesktop && server) server->addPendingChanged(lost);
  if (disableCopy) copyAllowed = false;
  if (!lostRegionTimer.isArmed()) lostRegionTimer.start(flushLostRegionTimeout());
}

void SConn::stopVideo() {
  rtpSender = nullptr;
  requested.clear();
}

}  // namespace svr
