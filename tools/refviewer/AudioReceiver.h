// The viewer's end of the server's RTP audio: packets of the negotiated
// SSRC and payload types put in sequence order, decoded, and the gaps the
// timestamps show (losses, suppressed silence) filled, so that the samples
// keep the sender's timing; receiver reports for the audio SSRC, and its
// PAUSE and RESUME on request (PauseRequester).
//
// A gap in the sequence is waited for while fewer than kReorderPackets
// later packets are held and for at most kReorderMs, then counted lost.
// Time is the caller's monotonic milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/refviewer/AudioDecoder.h"
#include "tools/refviewer/PauseRequester.h"
#include "tools/refviewer/RtpReceiver.h"
#include "tools/refviewer/ViewerAudioSdp.h"
#include "tools/refviewer/ViewerRtcp.h"

namespace refviewer {

struct AudioStats : PauseStats {
  // RTP packets of the negotiated stream, and their bytes (header included).
  int packets = 0;
  int64_t bytes = 0;
  // Sequence numbers given up on.
  int lost = 0;
  // Packets with the marker bit: the first of each talkspurt.
  int markers = 0;
  // Late packets (behind what was played) and duplicates, dropped.
  int late = 0;
  // Timestamp steps too large or backwards to fill: the samples go on
  // without a fill.
  int timestampJumps = 0;
  int reportsSent = 0;
  // Frames given to the sink, decoded and filled.
  int64_t frames = 0;
  int64_t filledFrames = 0;
};

class AudioReceiver {
 public:
  using Send = std::function<void(const std::string& datagram)>;
  // Interleaved stereo frames at 48 kHz, full-range 32-bit samples.
  using Sink = std::function<void(const std::vector<int32_t>& samples)>;
  // Each packet of the stream as it arrives, before it is put in order,
  // with the codec its payload type was negotiated for.
  using Arrival = std::function<void(const RtpHeader& h, AudioCodec codec, int64_t nowMs)>;

  AudioReceiver(uint32_t ownSsrc, Send send, Sink sink);

  // The audio line of the server's answer (again after each renegotiation).
  void negotiated(const ViewerAudioAnswer& answer);
  // An RTP datagram of the audio stream, taken (true), or anything else,
  // left to the caller (false). RTCP is read for the audio SSRC's SR, BYE
  // and pause notices and also left to the caller. Throws ViewerError (Protocol) for a
  // packet of the stream that no sender writes.
  bool received(const std::string& datagram, int64_t nowMs);
  // Plays what is due by now; returns when something is next due (-1 for
  // nothing).
  int64_t service(int64_t nowMs);
  // Plays everything held (at the end of the run).
  void flush(int64_t nowMs);
  // A BYE for the own SSRC.
  void bye();

  void setSink(Sink sink) { sink_ = std::move(sink); }
  void setArrival(Arrival arrival) { arrival_ = std::move(arrival); }
  // PAUSE or RESUME of the server's audio stream, repeated until it took
  // effect.
  void requestPause(int64_t nowMs);
  void requestResume(int64_t nowMs);
  bool serverPaused() const noexcept { return pause_.serverPaused(); }

  const AudioStats& stats() const noexcept { return stats_; }

  static constexpr size_t kReorderPackets = 16;
  static constexpr int64_t kReorderMs = 60;
  static constexpr int kReportPackets = 50;
  static constexpr int64_t kReportDelayMs = 250;
  // A receiver reports at least this often, heard or not, so that the
  // server knows it is there (RTP's regular report interval).
  static constexpr int64_t kQuietReportMs = 5000;
  // Timestamp gaps up to this are filled (5 s); a larger step is a jump.
  static constexpr uint32_t kMaxFillFrames = 5 * AudioDecoder::kRate;

 private:
  struct Held {
    int payloadType;
    uint32_t timestamp;
    std::string payload;
  };
  void restart();
  void play(int64_t nowMs, bool force);
  void playPacket(const Held& p);
  void sendReport(int64_t nowMs);
  // The server's stream PAUSE and RESUME go to (0 before there is one).
  uint32_t target() const;

  uint32_t ssrc_;
  Send send_;
  Sink sink_;
  Arrival arrival_;
  RtpReceiver receiver_;
  AudioStats stats_;
  PauseRequester pause_;
  ViewerAudioAnswer answer_;
  std::unique_ptr<AudioDecoder> decoder_;
  std::vector<int32_t> samples_;

  uint32_t source_ = 0;
  std::map<int64_t, Held> held_;
  bool started_ = false;
  int64_t next_ = 0;
  int64_t gapSince_ = -1;
  // The timestamp the next packet continues at, once one was played.
  bool timed_ = false;
  uint32_t nextTimestamp_ = 0;

  int unreported_ = 0;
  int64_t reportDue_ = -1;
  int64_t lastReportMs_ = -1;  // when the last report went, -1 before one
  LastSr lastSr_;
};

}  // namespace refviewer
