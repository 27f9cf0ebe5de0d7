/*
 * Turns calls for shapes, clears and text into messages on the overlay's channel, and counts for
 * each viewer the shapes that may still wait there. launched takes the channel from the launcher,
 * and ipcDestroyed gives it up and queues the next start; in between channel_ is set, otherwise it
 * is null and messages are not sent. Shapes must pass admit before send writes them, while clears
 * and text go straight to send. The text alone is remembered and sent again to a new overlay.
 */
#include "libs/annotation/server/IPCAnnotator.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/annotation/server/AnnotationParams.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"
#include "libs/score/MissingHelper.h"
#include "libs/score/SModuleMgr.h"

namespace annotation {

namespace {

// High half first: owner 0x100000002 goes out as 1, then 2, and the overlay has to join them in
// that order.
void writeOwner(rdr::OutStream& os, uint64_t owner) {
  os.writeU32(uint32_t(owner >> 32));
  os.writeU32(uint32_t(owner));
}

}  // namespace

IPCAnnotator::IPCAnnotator(score::SModuleMgr* core, score::MissingHelper* missing)
    : core_(core), missing_(missing) {}

// A message broken off leaves the framing in the middle of it, so every
// later one would fail too: the channel goes at once (the overlay is
// started again when it has gone), and the messages with it.
template <class Body>
void IPCAnnotator::send(Body body) {
  // Callers test channel_ for null beforehand. A channel that exists but is not connected drops
  // the message silently.
  io::MsgIpc* channel = channel_;
  if (!channel->isConnected()) return;
  try {
    rdr::FramedOutStream& os = channel->writeMsg(kChannelMsg);
    body(os);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    ipcAnnotatorLog().error("Unable to write to the annotator, closing the channel: %s", e.str());
    inFlight_.clear();
    channel->close(true);
  }
}

bool IPCAnnotator::isDrained() {
  // A missing channel, Io or output stream counts as drained, so nobody is held back for an
  // overlay that is not there.
  io::Io* io = channel_ ? channel_->getIo() : nullptr;
  return !io || !io->out || io->out->bytesBuffered() == 0;
}

bool IPCAnnotator::mustWait(uint64_t owner) {
  // Uses find rather than [], so that asking adds no entry. With 511 shapes counted the viewer may
  // go on; with 512 it waits as long as bytes are buffered.
  auto it = inFlight_.find(owner);
  return it != inFlight_.end() && it->second >= kHoldAt && !isDrained();
}

bool IPCAnnotator::admit(uint64_t owner) {
  // Counts are not lowered shape by shape; they are all forgotten once the buffer is empty. A
  // viewer at 1023 gets one more shape in and reaches 1024, and its next is refused until the
  // buffer drains or its annotations are removed.
  if (isDrained()) inFlight_.clear();
  size_t& n = inFlight_[owner];
  if (n >= kMaxInFlightPerViewer) {
    // insert reports true only for a viewer not yet in the set, which keeps the log to one line
    // per viewer until removeAnnotations takes it out.
    if (throttled_.insert(owner).second)
      ipcAnnotatorLog().info("The annotator is behind: dropping shapes of viewer %llx",
                             static_cast<unsigned long long>(owner));
    return false;
  }
  n++;
  return true;
}

IPCAnnotator::~IPCAnnotator() {
  // Cleared before stop(), which destroys the channel: ipcDestroyed would otherwise queue a new
  // launch from within the destructor.
  relaunch_ = false;
  launcher_.stop();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

score::UserHelper* IPCAnnotator::getUserHelper() {
  return core_ ? core_->getUserHelper() : nullptr;
}

void IPCAnnotator::addAnnotation(uint64_t owner, uint32_t shapeType, const ShapePtr& shape,
                                 const Timing& timing, uint32_t colour) {
  if (!channel_) {
    ipcAnnotatorLog().error("Unable to add annotation - no ipc connection available");
    return;
  }
  if (!admit(owner)) return;
  // The order and widths are the wire format: 1 + 8 + 4 + 4 + 4 + 1 = 22 bytes come before the
  // shape's own data.
  send([&](rdr::OutStream& os) {
    os.writeU8(kChanAdd);
    writeOwner(os, owner);
    os.writeU32(colour);
    os.writeS32(timing.fadeDelayMs);
    os.writeS32(timing.fadeDurationMs);
    os.writeU8(uint8_t(shapeType));
    shape->write(os);
  });
}

void IPCAnnotator::removeAnnotations(uint64_t owner, bool fade) {
  if (!channel_) {
    ipcAnnotatorLog().error("Unable to remove annotation - no ipc connection available");
    return;
  }
  inFlight_.erase(owner);
  throttled_.erase(owner);
  send([&](rdr::OutStream& os) {
    os.writeU8(kChanRemove);
    writeOwner(os, owner);
    os.writeU8(fade ? 1 : 0);
  });
}

void IPCAnnotator::removeAll(bool fade) {
  if (!channel_) {
    ipcAnnotatorLog().error("Unable to remove annotations - no ipc connection available");
    return;
  }
  send([&](rdr::OutStream& os) {
    os.writeU8(kChanRemoveAll);
    os.writeU8(fade ? 1 : 0);
  });
}

void IPCAnnotator::desktopSizeChanged() {
  if (!channel_) {
    ipcAnnotatorLog().info(
        "Unable to inform annotator of desktop size change - no ipc connection available");
    return;
  }
  send([](rdr::OutStream& os) { os.writeU8(kChanDesktopSize); });
}

bool IPCAnnotator::isAvailable() {
  // A connected overlay does not count until it has itself reported being available.
  return channel_ && channel_->isConnected() && available_;
}

void IPCAnnotator::setText(const std::optional<std::string>& text) {
  // Kept even without a channel, for launched to send later. launched passes text_ itself, so the
  // text is sent even when it has not changed.
  if (text != text_) text_ = text;
  if (!channel_) return;
  send([&](rdr::OutStream& os) {
    if (text_) {
      os.writeU8(kChanText);
      os.writeString32(text_->c_str(), kMaxTextLength);
    } else {
      os.writeU8(kChanNoText);
    }
  });
}

bool IPCAnnotator::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  uint8_t type = in.readU8();
  if (type == kChanAvailable) {
    bool available = in.readU8() != 0;
    // Only a change reaches the callback; a repeated report is ignored, as are messages of another
    // type.
    if (available != available_) {
      ipcAnnotatorLog().info("Availability updated to %s", available ? "true" : "false");
      available_ = available;
      if (callback()) callback()->availabilityChanged(available);
    }
  }
  in.setCheckpoint();
  return true;
}

void IPCAnnotator::ipcDestroyed(io::MsgIpc* m) {
  io::MsgIpc::Reader::ipcDestroyed(m);
  if (m != channel_) return;
  // Cleared before the callback runs, so that calls made from there find no channel instead of one
  // being destroyed.
  channel_ = nullptr;
  if (available_) {
    ipcAnnotatorLog().info("Availability updated to %s", "false");
    available_ = false;
    if (callback()) callback()->availabilityChanged(false);
  }
  // The positive delay only arms a timer, so no new launch begins while the old channel is still
  // being destroyed.
  if (relaunch_) launcher_.launch(AnnotationLauncher::kRetryMs);
}

void IPCAnnotator::launchFailed(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  if (missing_) missing_->failed(text);
  // Viewers learn that annotation is off rather than waiting for it; once,
  // not at every retry.
  if (toldOff_) return;
  // launched resets this, so a failure after a successful start is told again.
  toldOff_ = true;
  if (callback()) callback()->availabilityChanged(false);
}

void IPCAnnotator::channelDrained() {
  if (callback() && isDrained()) callback()->drained();
}

void IPCAnnotator::launched() {
  if (missing_) missing_->started();
  toldOff_ = false;
  channel_ = launcher_.channel();
  // The old counts belonged to the previous channel's buffer.
  inFlight_.clear();
  ipcAnnotatorLog().verbose("Registering ipc messages");
  ipc = channel_;
  channel_->addReader(kChannelMsg, this);
  setText(text_);
}

}  // namespace annotation
