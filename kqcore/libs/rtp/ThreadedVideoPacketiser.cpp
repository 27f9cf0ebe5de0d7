/*
 * Encodes video frames on a worker thread and hands the packets back to the owner's thread. The
 * two share the Runner, whose mutex guards the packet list, the frame state and the error text,
 * while a message channel only wakes the other side. packetise sets the frame up and signals; the
 * worker's readMsg runs the encode steps and queues packets; the owner's readMsg takes the list
 * and calls back. A failure on either side ends in failFrame, which delivers finished packets
 * before the error.
 */
#include "kqcore/libs/rtp/ThreadedVideoPacketiser.h"

#include <atomic>
#include <exception>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/WindowedFilter.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/libs/rtp/IoPair.h"
#include "kqcore/libs/rtp/VideoPacketiserBase.h"

namespace rtp {

namespace {

plat::LogSrc packetiserLog("VideoPacketiser");

constexpr int kChannelTimeoutMs = 5000;
// The worker hands a batch over once its list holds this many packets.
constexpr size_t kBatchPackets = 20;
// Counted in batches, not in time: batches_ serves as the clock of sizeFilter_.
constexpr uint32_t kBatchWindow = 50;

std::atomic<int> liveThreaded{0};

}  // namespace

class ThreadedVideoPacketiser::Runner : public plat::ThreadRunner,
                                        public VideoPacketiserBase,
                                        private io::MsgIpc::Reader {
 public:
  Runner() = default;
  ~Runner() override {
    // An end the thread never took was never registered with a loop.
    if (workerEnd_) workerEnd_->shutdown(false, false);
  }

  void setWorkerEnd(io::Io* end) {
    plat::Lock l(mutex_);
    workerEnd_ = end;
  }

  void run(plat::Thread* thread) override;

  // The owner's packetise sets the frame up here, then wakes the worker.
  void packetise(const VideoFrame& frame, uint32_t ssrc) override { startFrame(frame, ssrc); }

  void startFrame(const VideoFrame& frame, uint32_t ssrc) override {
    plat::Lock l(mutex_);
    PLAT_ASSERT(!inProgress_);
    // Set before the base class starts the frame, so that a setError during the start can clear it
    // again and the worker then skips the encoding.
    inProgress_ = true;
    error_ = plat::String();
    VideoPacketiserBase::startFrame(frame, ssrc);
  }

  VideoEncoder* getEncoder(const MediaFormat& format, VideoEncoderFactory* factory) override {
    plat::Lock l(mutex_);
    PLAT_ASSERT(!inProgress_);
    return VideoPacketiserBase::getEncoder(format, factory);
  }

  void getStats(uint64_t& pixels, uint64_t& rawBytes, uint64_t& encodedBytes) override {
    plat::Lock l(mutex_);
    VideoPacketiserBase::getStats(pixels, rawBytes, encodedBytes);
  }

  // Moves the list out (main thread); returns the SSRC to report.
  uint32_t takePackets(std::vector<VideoPacket>& out) {
    plat::Lock l(mutex_);
    if (!packets_.empty()) {
      batches_++;
      // The filtered size of recent batches decides how much room the fresh list reserves, which
      // saves regrowing it packet by packet under the lock.
      size_t expected = sizeFilter_.update(packets_.size(), batches_);
      out = std::move(packets_);
      packets_ = std::vector<VideoPacket>();
      packets_.reserve(expected + 16);
    }
    return reportSsrc_;
  }

  // After the worker has gone: nothing will finish the frame it had.
  void abandonFrame() {
    plat::Lock l(mutex_);
    inProgress_ = false;
    packetising_ = false;
  }

 private:
  void queuePacket(const Payload& payload) override {
    plat::Lock l(mutex_);
    addPacket(packets_, payload);
    reportSsrc_ = payload.ssrc;
    // The marker packet only ends the frame, because readMsg then sends the final result. The test
    // for equality signals once as the list reaches 20; if the owner is slow and the list grows to
    // 35, no further message goes out and one takePackets gets all 35. sendResult locks mutex_
    // again, so the mutex has to be recursive.
    if (payload.marker)
      inProgress_ = false;
    else if (packets_.size() == kBatchPackets)
      sendResult(false, false);
  }

  // Keeps the packets queued so far; they go over with the next batch.
  void setError(const char* text) override {
    plat::Lock l(mutex_);
    inProgress_ = false;
    error_ = plat::String(text);
  }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  bool frameInProgress() {
    plat::Lock l(mutex_);
    return inProgress_;
  }

  void endFrame() {
    plat::Lock l(mutex_);
    inProgress_ = false;
  }

  void sendResult(bool complete, bool withError) {
    plat::Lock l(mutex_);
    // Null once the worker's loop has ended, when there is no channel left to write to.
    if (!workerIpc_) return;
    bool failed = withError && !error_.isNull();
    try {
      rdr::OutStream& out = workerIpc_->writeMsg("packetiseResult");
      out.writeU8(complete ? 1 : 0);
      out.writeU8(failed ? 1 : 0);
      if (failed) out.writeString8(error_.c_str());
      workerIpc_->getOutStream().endMsg(true);
    } catch (plat::Exception& e) {
      packetiserLog.debug("Error sending result: %s", e.str());
    }
  }

  plat::Mutex mutex_;
  io::Io* workerEnd_ = nullptr;
  io::MsgIpc* workerIpc_ = nullptr;
  bool inProgress_ = false;
  std::vector<VideoPacket> packets_;
  uint32_t reportSsrc_ = 0;
  uint32_t batches_ = 0;
  io::WindowedFilter<size_t, uint32_t, true> sizeFilter_{kBatchWindow};
  plat::String error_;
};

// Body of the worker thread. The channel lives on this stack, while the Runner outlives it, so
// both pointers to it are cleared before it goes out of scope. The frame is abandoned last, since
// nobody will encode it any more.
void ThreadedVideoPacketiser::Runner::run(plat::Thread*) {
  try {
    io::FdSelectManager loop;
    io::MsgIpc channel(nullptr, "PacketiseIpcThread");
    if (!attachWorkerEnd(channel, mutex_, workerEnd_, kChannelTimeoutMs)) return;
    ipc = &channel;
    channel.addReader("packetise", this);
    {
      plat::Lock l(mutex_);
      workerIpc_ = &channel;
    }
    try {
      while (channel.isConnected()) loop.processEvents(-1);
    } catch (plat::Exception& e) {
      packetiserLog.error("VideoPacketiserThread: %s", e.str());
    } catch (std::exception& e) {
      // Whatever the encoder threw ends this thread only: the owner is told
      // the thread died when the channel closes below.
      packetiserLog.error("VideoPacketiserThread: %s", e.what());
    }
    {
      plat::Lock l(mutex_);
      workerIpc_ = nullptr;
    }
    channel.removeReader(this);
    ipc = nullptr;
    abandonFrame();
  } catch (plat::Exception& e) {
    packetiserLog.error("VideoPacketiserThread: %s", e.str());
  }
}

bool ThreadedVideoPacketiser::Runner::readMsg(const char*, rdr::InStream&, io::MsgIpc*) {
  // The whole frame is encoded within this one call, without returning to the event loop, so a
  // join in stopThread waits until these steps end. The mutex is not held across encodeStep, which
  // lets the owner take packets meanwhile.
  while (frameInProgress()) {
    if (encodeStep()) endFrame();
  }
  sendResult(true, true);
  return true;
}

ThreadedVideoPacketiser::ThreadedVideoPacketiser(VideoPacketiser::Callback* callback)
    : callback_(callback), runner_(std::make_unique<Runner>()), ipc_(this, "EncodeIpcMain") {
  liveThreaded++;
}

// The channel is closed before the thread goes, or the worker would wait in its loop for ever. The
// Runner is destroyed last because the thread runs inside it.
ThreadedVideoPacketiser::~ThreadedVideoPacketiser() {
  ipc_.removeReader(this);
  ipc = nullptr;
  closeChannel();
  thread_.reset();
  runner_.reset();
  liveThreaded--;
}

int ThreadedVideoPacketiser::liveCount() {
  return liveThreaded;
}

uint32_t ThreadedVideoPacketiser::timestampOffset() const {
  return runner_->timestampOffset();
}

VideoEncoder* ThreadedVideoPacketiser::getEncoder(const MediaFormat& format,
                                                  VideoEncoderFactory* factory) {
  return runner_->getEncoder(format, factory);
}

void ThreadedVideoPacketiser::alignRegion(rfb::Region& region, const rfb::Point& origin) {
  runner_->alignRegion(region, origin);
}

void ThreadedVideoPacketiser::getStats(uint64_t& pixels, uint64_t& rawBytes,
                                       uint64_t& encodedBytes) {
  runner_->getStats(pixels, rawBytes, encodedBytes);
}

void ThreadedVideoPacketiser::startThread() {
  // Set before anything here can throw and never cleared, so only one start is attempted. Once the
  // worker is gone, later frames fail at the isConnected test in packetise.
  connected_ = true;
  io::Io* workerEnd = attachIoPair(ipc_, kChannelTimeoutMs);
  ipc = &ipc_;
  ipc_.addReader("packetiseResult", this);
  runner_->setWorkerEnd(workerEnd);
  thread_ = std::make_unique<plat::Thread>("VideoPacketiserThread", runner_.get());
  thread_->start();
}

void ThreadedVideoPacketiser::closeChannel() {
  // Closed at once rather than at the next pass of this loop, which may not
  // come before the worker is joined.
  delete ipc_.releaseIo();
}

// Closing comes first because the worker waits for events without a timeout, and only the closed
// channel ends that wait. The frame state is reset after the join, when the worker can no longer
// change it.
void ThreadedVideoPacketiser::stopThread() {
  closeChannel();
  if (thread_) thread_->join();
  runner_->abandonFrame();
}

void ThreadedVideoPacketiser::packetise(const VideoFrame& frame, uint32_t ssrc) {
  try {
    if (!connected_) startThread();
    if (!ipc_.isConnected()) {
      callback_->packetiseFailed("Not connected to packetiser thread");
      return;
    }
    framePending_ = true;
    // The frame must be in place before the message goes: a worker woken earlier would find none
    // in progress and report completion at once.
    runner_->startFrame(frame, ssrc);
    ipc_.writeMsg("packetise");
    ipc_.getOutStream().endMsg(true);
  } catch (plat::Exception& e) {
    stopThread();
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof(text));
    failFrame(text);
  }
}

void ThreadedVideoPacketiser::failFrame(const char* text) {
  framePending_ = false;
  uint32_t ssrc = runner_->takePackets(batch_);
  if (!batch_.empty()) {
    callback_->packetsReady(batch_, ssrc, false);
    batch_.clear();
  }
  callback_->packetiseFailed(text);
}

void ThreadedVideoPacketiser::ipcClosed(io::MsgIpc*) {
  // The worker has gone; a frame it had cannot finish.
  stopThread();
  // If the worker dies between frames nothing is reported here; the next packetise reports it.
  if (framePending_) failFrame("Packetiser thread died");
}

bool ThreadedVideoPacketiser::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  bool complete = in.readU8() != 0;
  bool failed = in.readU8() != 0;
  // Tested before the completion flag, because the final result of a failed frame carries both.
  if (failed) {
    plat::String text = in.readString8(true);
    failFrame(text.c_str());
    return true;
  }
  uint32_t ssrc = runner_->takePackets(batch_);
  // Cleared before the callback, so that a frame started from inside it keeps its own pending
  // mark. The batch may be empty here when an earlier message already took the last packets.
  if (complete) framePending_ = false;
  callback_->packetsReady(batch_, ssrc, complete);
  batch_.clear();
  return true;
}

}  // namespace rtp
