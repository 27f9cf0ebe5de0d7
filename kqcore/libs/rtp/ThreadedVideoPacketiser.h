// The packetiser that encodes on a worker thread "VideoPacketiserThread",
// started at the first frame. The owner's thread copies the frame's pixels
// under the worker's mutex and then sends "packetise"; the worker encodes
// the whole frame and answers "packetiseResult" every 20 packets and at the
// end. Packets cross over only through the worker's list; the messages
// carry none.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/libs/rtp/VideoPacketiser.h"

namespace rtp {

class ThreadedVideoPacketiser : public VideoPacketiser,
                                private io::MsgIpc::Callback,
                                private io::MsgIpc::Reader {
 public:
  explicit ThreadedVideoPacketiser(VideoPacketiser::Callback* callback);
  // Closes the channel, which ends the worker's loop, and joins the thread.
  ~ThreadedVideoPacketiser() override;

  VideoEncoder* getEncoder(const MediaFormat& format, VideoEncoderFactory* factory) override;
  void alignRegion(rfb::Region& region, const rfb::Point& origin) override;
  void packetise(const VideoFrame& frame, uint32_t ssrc) override;
  void getStats(uint64_t& pixels, uint64_t& rawBytes, uint64_t& encodedBytes) override;

  uint32_t timestampOffset() const;
  // How many exist in the process.
  static int liveCount();

  class Runner;

 private:
  void startThread();
  // The worker sees its channel end.
  void closeChannel();
  // Stops the worker for good; a frame it had is abandoned.
  void stopThread();
  // Hands over what the worker numbered, then reports the failure.
  void failFrame(const char* text);

  void ipcClosed(io::MsgIpc* ipc) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  VideoPacketiser::Callback* callback_;
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<plat::Thread> thread_;
  io::MsgIpc ipc_;
  bool connected_ = false;
  // A frame was handed over and has not ended.
  bool framePending_ = false;
  std::vector<VideoPacket> batch_;
};

}  // namespace rtp
