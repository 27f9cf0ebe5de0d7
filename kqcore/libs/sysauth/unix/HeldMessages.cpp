/*
 * Delays batches of messages by giving each batch its own timer object, kept in the owner's list
 * until it fires. On time-out the batch is written to its channel and the object removes itself
 * from the list. Destroying the owner destroys the waiting batches unsent.
 */
#include "kqcore/libs/sysauth/unix/HeldMessages.h"

#include <utility>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/FramedOutStream.h"

namespace sysauth {

namespace {
plat::LogSrc heldLog("HeldMessages");
}

class HeldMessages::Held : public plat::Timer::Callback {
 public:
  Held(HeldMessages* owner, io::MsgIpc* channel, std::vector<Message> messages, int ms)
      : owner_(owner), channel_(channel), messages_(std::move(messages)) {
    timer_.start(ms);
  }
  bool handleTimeout(plat::Timer*) override {
    try {
      // A failed send is caught and logged so that the removal below still happens; the batch is
      // not tried again.
      send(channel_, messages_);
    } catch (const plat::Exception& e) {
      heldLog.error("held message not sent: %s", e.str());
    }
    // Last: this object goes with it.
    owner_->held_.remove_if([this](const std::unique_ptr<Held>& h) { return h.get() == this; });
    return false;
  }

 private:
  HeldMessages* owner_;
  io::MsgIpc* channel_;
  std::vector<Message> messages_;
  plat::Timer timer_{this};
};

HeldMessages::Message::Message(const char* n, const uint8_t* data, int length)
    : name(n), body(0, true) {
  body.assign(data, length);
}

// Defaulted here because the list's unique_ptr needs the complete Held type to delete it.
HeldMessages::HeldMessages() = default;
HeldMessages::~HeldMessages() = default;

void HeldMessages::hold(io::MsgIpc* channel, std::vector<Message> messages, int ms) {
  held_.push_back(std::make_unique<Held>(this, channel, std::move(messages), ms));
}

void HeldMessages::send(io::MsgIpc* channel, const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    rdr::FramedOutStream& out = channel->writeMsg(m.name.c_str());
    out.writeBytes(m.body.data(), m.body.length());
    out.endMsg(true);
  }
}

}  // namespace sysauth
