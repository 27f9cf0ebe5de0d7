/*
 * Runs the plain packetizer on a worker thread and relays between it and the owner's thread.
 * Settings are stored first and then announced by a message, on which the worker loads and applies
 * them. Packets return through a list under the mutex and a kick, after which the owner's loop
 * hands them to the callback. A capture format is stored under the same mutex and announced by a
 * message, and the constructor waits for the first one. The owner has to run its loop for packets
 * and later format changes to arrive.
 */
#include "kqcore/libs/rtpenc/AudioPacketizerThreaded.h"

#include <exception>
#include <string_view>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/rtp/IoPair.h"
#include "kqcore/libs/rtpenc/AudioPacketizerImpl.h"

namespace rtp {

namespace {

plat::LogSrc threadLog("AudioPacketizerThreaded");

constexpr int kChannelTimeoutMs = 5000;

// Moves a batch as a whole into an empty list, else appends it.
void takeOver(std::vector<AudioPacket>& to, std::vector<AudioPacket>& from) {
  // The swap copies no packets and leaves the sender the other list's empty buffer to fill again.
  // Appending keeps the order: 2 waiting packets and 3 new ones give 5, the new ones last.
  if (to.empty())
    to.swap(from);
  else
    to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

void logException(const char* what, const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  threadLog.info("%s: %s", what, text);
}

}  // namespace

// Lives on the worker thread: runs the plain packetizer there and passes
// its results to the owner.
class AudioPacketizerThreaded::Worker : public AudioPacketizer::Callback,
                                        public io::MsgIpc::Reader {
 public:
  Worker(AudioPacketizerThreaded* owner, io::MsgIpc* channel) : owner_(owner), channel_(channel) {
    // The capture reports its format while this runs, before impl_ is assigned; formatChanged then
    // only sets the flag, and publishFormat() below does the sending.
    impl_ = std::make_unique<AudioPacketizerImpl>(this, owner->source_, owner->maxPayload_.load(),
                                                  owner->peerAddress_.c_str());
    PLAT_ASSERT(calledFormatChanged_);
    publishFormat();
    ipc = channel_;
    for (const char* name : {"pauseCapture", "releaseCapture", "updateDesc", "setMediaFormat",
                             "setMaxPayload", "setLossRate"})
      channel_->addReader(name, this);
  }
  ~Worker() override {
    // The reader goes first, so that no command can arrive for a packetizer that is being
    // destroyed.
    if (ipc) ipc->removeReader(this);
    ipc = nullptr;
    impl_.reset();
  }

  void formatChanged() override {
    calledFormatChanged_ = true;
    // During the packetizer's construction the format is published once it
    // exists.
    if (impl_) publishFormat();
  }

  void packetsReady(std::vector<AudioPacket>& packets) override {
    plat::Lock l(owner_->mutex_);
    takeOver(owner_->workerPackets_, packets);
    // An empty batch, as with an SSRC of 0, does not wake the owner.
    if (!owner_->workerPackets_.empty()) owner_->kicker_->kick();
  }

 private:
  // Stores the format before sending the notice, so the owner finds this format or a newer one
  // when it reads the message. The lock ends before the write, so a slow channel does not keep the
  // owner waiting for the mutex.
  void publishFormat() {
    {
      plat::Lock l(owner_->mutex_);
      owner_->workerFormat_ = impl_->getFormat();
    }
    channel_->writeMsg("formatChanged");
    channel_->getOutStream().endMsg(true);
  }

  // Only pauseCapture carries its value in the message. The other settings are loaded from the
  // shared members, so after updateDesc(5) and updateDesc(7) in quick succession the worker may
  // apply 7 twice, which does no harm.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string_view n(name);
    if (n == "pauseCapture") {
      impl_->pauseCapture(in.readU8() != 0);
    } else if (n == "releaseCapture") {
      impl_->releaseCapture();
    } else if (n == "updateDesc") {
      impl_->updateDesc(owner_->ssrc_.load());
    } else if (n == "setMaxPayload") {
      impl_->setMaxPayload(owner_->maxPayload_.load());
    } else if (n == "setLossRate") {
      impl_->setLossRate(owner_->lossRate_.load());
    } else if (n == "setMediaFormat") {
      MediaFormat f(-1, nullptr, -1, nullptr, nullptr);
      {
        // Copied out, so that the lock is not held while the packetizer drops its encoder.
        plat::Lock l(owner_->mutex_);
        f = owner_->sharedMediaFormat_;
      }
      impl_->setMediaFormat(f);
    }
    return true;
  }

  AudioPacketizerThreaded* owner_;
  io::MsgIpc* channel_;
  bool calledFormatChanged_ = false;
  std::unique_ptr<AudioPacketizerImpl> impl_;
};

AudioPacketizerThreaded::AudioPacketizerThreaded(AudioPacketizer::Callback* callback,
                                                 aud::AudioSource* source, uint32_t maxPayload,
                                                 const char* peerAddress)
    : callback_(callback),
      source_(source),
      peerAddress_(peerAddress ? peerAddress : ""),
      kicker_(std::make_unique<plat::Kicker>(this)),
      maxPayload_(maxPayload),
      sharedMediaFormat_(-1, nullptr, -1, nullptr, nullptr),
      ipc_(this, "AudioPacketizerWorker"),
      format_(aud::AudioFormat::defaultFormat()) {
  // Must be set before the thread starts, since run() takes this end from workerEnd_.
  workerEnd_ = attachIoPair(ipc_, kChannelTimeoutMs);
  ipc = &ipc_;
  ipc_.addReader("formatChanged", this);
  thread_ = std::make_unique<plat::Thread>("AudioPacketizerThread", this);
  try {
    thread_->start();
    // Blocking mode is for this wait only; both paths below switch it off again, as the owner's
    // loop serves the channel from then on.
    ipc_.setBlocking(true);
    ipc_.waitForMsg("formatChanged");
    ipc_.setBlocking(false);
  } catch (plat::Exception& e) {
    ipc_.setBlocking(false);
    logException("Error getting initial format", e);
    // Runs before the constructor has returned, so the owner may not yet hold a pointer to this
    // object.
    callback_->formatChanged();
  }
}

AudioPacketizerThreaded::~AudioPacketizerThreaded() {
  // From here on no format change from the worker reaches the callback.
  ipc_.removeReader(this);
  ipc = nullptr;
  // Closed at once rather than at the next pass of this loop, which may not
  // come before the worker is joined.
  delete ipc_.releaseIo();
  // Joining has to come after the close: the worker waits in processEvents(-1), without a timeout,
  // and the closed channel is what ends its loop.
  thread_.reset();
  plat::Lock l(mutex_);
  // An end the thread never took was never registered with a loop.
  if (workerEnd_) workerEnd_->shutdown(false, false);
  workerEnd_ = nullptr;
}

void AudioPacketizerThreaded::run(plat::Thread*) {
  try {
    io::FdSelectManager loop;
    io::MsgIpc channel(nullptr, "AudioPacketizerMain");
    if (!attachWorkerEnd(channel, mutex_, workerEnd_, kChannelTimeoutMs)) return;
    try {
      // Declared after the loop and the channel, so it is destroyed while both still exist. An
      // exception from its constructor also lands in the handlers below; the channel then closes
      // as run() returns, which ends the owner's wait for the first format.
      Worker worker(this, &channel);
      while (channel.isConnected()) loop.processEvents(-1);
    } catch (plat::Exception& e) {
      threadLog.error("AudioPacketizerThread: %s", e.str());
    } catch (std::exception& e) {
      // Whatever the capture or the encoder threw ends this thread only: the
      // owner is told when the channel closes.
      threadLog.error("AudioPacketizerThread: %s", e.what());
    }
  } catch (plat::Exception& e) {
    threadLog.error("AudioPacketizerThread: %s", e.str());
  }
}

// A failed write is logged and goes no further, so callers need not handle a worker that has
// ended.
void AudioPacketizerThreaded::sendEmpty(const char* name) {
  try {
    ipc_.writeMsg(name);
    ipc_.getOutStream().endMsg(true);
  } catch (plat::Exception& e) {
    logException("Error sending to packetizer thread", e);
  }
}

void AudioPacketizerThreaded::pauseCapture(bool paused) {
  try {
    rdr::OutStream& out = ipc_.writeMsg("pauseCapture");
    out.writeU8(paused ? 1 : 0);
    ipc_.getOutStream().endMsg(true);
  } catch (plat::Exception& e) {
    logException("Error sending to packetizer thread", e);
  }
}

void AudioPacketizerThreaded::releaseCapture() {
  sendEmpty("releaseCapture");
}

void AudioPacketizerThreaded::updateDesc(uint32_t ssrc) {
  // Stored before the notice is sent; the other way round, the worker could read the message and
  // load the old value.
  ssrc_ = ssrc;
  sendEmpty("updateDesc");
}

void AudioPacketizerThreaded::setMediaFormat(const MediaFormat& format) {
  {
    plat::Lock l(mutex_);
    sharedMediaFormat_ = format;
  }
  sendEmpty("setMediaFormat");
}

void AudioPacketizerThreaded::setMaxPayload(uint32_t bytes) {
  maxPayload_ = bytes;
  sendEmpty("setMaxPayload");
}

void AudioPacketizerThreaded::setLossRate(float loss) {
  lossRate_ = loss;
  sendEmpty("setLossRate");
}

// Registered for "formatChanged" alone, so the name is not checked. format_ belongs to the owner's
// thread, which lets getFormat() do without the lock. The lock ends before the callback because an
// owner that renegotiates there may call setMediaFormat, which takes the same mutex.
bool AudioPacketizerThreaded::readMsg(const char*, rdr::InStream&, io::MsgIpc*) {
  {
    plat::Lock l(mutex_);
    format_ = workerFormat_;
  }
  callback_->formatChanged();
  return true;
}

void AudioPacketizerThreaded::kicked(plat::Kicker*) {
  {
    plat::Lock l(mutex_);
    takeOver(packets_, workerPackets_);
  }
  // One call may take several batches at once, and a later kick then finds nothing left.
  if (packets_.empty()) return;
  callback_->packetsReady(packets_);
  packets_.clear();
}

void AudioPacketizerThreaded::ipcClosed(io::MsgIpc*) {
  threadLog.error("Packetizer thread died");
}

}  // namespace rtp
