// The audio packetizer on a thread of its own, "AudioPacketizerThread",
// whose event loop runs the capture and the encoder. The owner's thread
// sends commands over a socket pair; scalar settings cross as atomic values
// with an empty message as notice, the formats and the packets under the
// packetizer's mutex. Batches come back by a wake-up of the owner's loop.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Kicker.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/libs/rtpenc/AudioPacketizer.h"

namespace rtp {

class AudioPacketizerImpl;

class AudioPacketizerThreaded : public AudioPacketizer,
                                public io::MsgIpc::Callback,
                                public io::MsgIpc::Reader,
                                public plat::Kickee,
                                public plat::ThreadRunner {
 public:
  // Returns once the worker's capture has reported its format; when the
  // worker cannot tell it, the default format stands and the callback's
  // formatChanged is called.
  AudioPacketizerThreaded(AudioPacketizer::Callback* callback, aud::AudioSource* source,
                          uint32_t maxPayload, const char* peerAddress);
  // Closes the channel, which ends the worker's loop, and joins the thread.
  ~AudioPacketizerThreaded() override;
  AudioPacketizerThreaded(const AudioPacketizerThreaded&) = delete;
  AudioPacketizerThreaded& operator=(const AudioPacketizerThreaded&) = delete;

  void pauseCapture(bool paused) override;
  void releaseCapture() override;
  void updateDesc(uint32_t ssrc) override;
  void setMediaFormat(const MediaFormat& format) override;
  void setMaxPayload(uint32_t bytes) override;
  void setLossRate(float loss) override;
  aud::AudioFormat getFormat() override { return format_; }

  class Worker;

 private:
  void sendEmpty(const char* name);
  void ipcClosed(io::MsgIpc* ipc) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void kicked(plat::Kicker* kicker) override;
  void run(plat::Thread* thread) override;

  AudioPacketizer::Callback* callback_;
  aud::AudioSource* source_;
  plat::String peerAddress_;
  // The worker's end until the thread takes it.
  io::Io* workerEnd_ = nullptr;
  std::unique_ptr<plat::Kicker> kicker_;

  // Shared with the worker.
  std::atomic<uint32_t> maxPayload_;
  std::atomic<float> lossRate_{0};
  std::atomic<uint32_t> ssrc_{0};
  plat::Mutex mutex_;
  MediaFormat sharedMediaFormat_;
  aud::AudioFormat workerFormat_;
  std::vector<AudioPacket> workerPackets_;

  std::unique_ptr<plat::Thread> thread_;
  io::MsgIpc ipc_;
  // The owner's thread only.
  aud::AudioFormat format_;
  std::vector<AudioPacket> packets_;
};

}  // namespace rtp
