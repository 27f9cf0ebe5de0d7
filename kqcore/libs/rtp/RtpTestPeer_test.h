// Test fixture of the RTP session: a fake datagram transport, a fake clock
// for the timers and the reports, an owner that attaches fake senders, a
// viewer's offer, and parameters set for one test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/libs/rtp/RtcpReader.h"
#include "kqcore/libs/rtp/RtcpWriter.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"
#include "kqcore/libs/rtp/SdpSession.h"
#include "kqcore/libs/rtp/Track.h"

namespace rtp {
namespace test {

using Bytes = std::vector<uint8_t>;

// The viewer's audio source in viewerOffer.
constexpr uint32_t kViewerAudio = 5001;

// Sets a parameter for one test.
class ParamOverride {
 public:
  // The destructor unsets with the same 10 that was set here, so the override ends with the scope;
  // copying is deleted because a copy would unset it a second time. The parameter is held by
  // reference and must outlive this object.
  ParamOverride(plat::ConfigParameter& p, const char* value) : p_(p) { p_.setParam(value, 10); }
  ~ParamOverride() { p_.unsetParam(10, true); }
  ParamOverride(const ParamOverride&) = delete;
  ParamOverride& operator=(const ParamOverride&) = delete;

 private:
  plat::ConfigParameter& p_;
};

// A static inside an inline function is one object for the whole program, so the timers, the peer
// and the transport share this time. It is returned by reference so that a test can assign to it.
inline plat::Time& fakeNow() {
  static plat::Time now = 0;
  return now;
}
// A plain function returning a value, so that its address can be given to setClock.
inline plat::Time readFakeNow() {
  return fakeNow();
}

class FakeDgram : public io::Dgram {
 public:
  // Joins the pieces into one datagram stamped with the fake time. The failure is thrown before
  // anything is recorded, so a failed send leaves no trace in `sent`; every send fails until
  // failText is cleared.
  void send(int count, const rdr::Bytes* r) override {
    if (!failText.empty()) throw plat::Exception(failText.c_str());
    Bytes d;
    for (int i = 0; i < count; i++) d.insert(d.end(), r[i].data, r[i].data + r[i].length);
    sent.push_back({d, fakeNow()});
  }
  // The returned bytes point into `current`, not into the queue entry that is popped, so they stay
  // valid until the next call that yields a datagram. An empty queue gives nullopt and leaves
  // `current` alone.
  std::optional<rdr::Bytes> receive() override {
    if (incoming.empty()) return std::nullopt;
    current = incoming.front();
    incoming.pop_front();
    return rdr::Bytes{int(current.size()), current.data()};
  }
  void setHandler(io::DgramHandler* h) override { handler = h; }
  const char* displayName() override { return "fake"; }
  const char* myEndpoint() override { return "fake"; }
  int mtu() override { return mtuValue; }
  int maxRecvSize() override { return maxRecvValue; }
  plat::Time lastReceived() override { return heard; }

  struct Sent {
    Bytes bytes;
    plat::Time at;
  };
  // The records of every RTCP datagram sent, in order.
  std::vector<RtcpReader::Record> sentRecords() const {
    // Each datagram gets a fresh reader, and one datagram may add several records.
    std::vector<RtcpReader::Record> all;
    for (const Sent& s : sent) {
      RtcpReader r;
      r.read(int(s.bytes.size()), s.bytes.data());
      all.insert(all.end(), r.records().begin(), r.records().end());
    }
    return all;
  }

  std::vector<Sent> sent;
  // Filled by the test; receive() takes from the front.
  std::deque<Bytes> incoming;
  Bytes current;
  // Stored by setHandler and not called by this class, so a test that queues a datagram has to
  // invoke it itself.
  io::DgramHandler* handler = nullptr;
  std::string failText;
  int mtuValue = 1400;
  int maxRecvValue = 0;
  // The path's last arrival; 0: the path does not tell.
  plat::Time heard = 0;
};

// A sender whose formats are one named encoding; it records what it hears.
class FakeSender : public Sender {
 public:
  // Kept outside the sender so that the counts, `destroyed` among them, can still be read once the
  // sender is gone. It must outlive every sender that refers to it, and senders sharing one log
  // add to the same counts.
  struct Log {
    int negotiated = 0;
    int pauseChanges = 0;
    std::vector<std::vector<uint16_t>> nacks;
    std::vector<std::vector<uint32_t>> firs;
    std::vector<plat::Time> rtts;
    int destroyed = 0;
    // A NACK throws this text when set.
    std::string nackFailure;
  };
  FakeSender(Log& log, const char* name, int clockRate) : log(log), name(name), rate(clockRate) {}
  ~FakeSender() override { log.destroyed++; }

  void negotiated() override { log.negotiated++; }
  void pauseStateChanged() override { log.pauseChanges++; }
  // Takes the next free payload type and advances the counter: with next at 96 the format gets 96
  // and the following sender starts at 97.
  void addFormats(SdpMedia& m, int& next) override {
    m.formats.emplace_back(next++, name.c_str(), rate, nullptr, nullptr);
  }
  // The null check comes first because comparing a std::string with a null pointer is undefined.
  // The match is case-sensitive, and the second format is left as the caller passed it.
  bool acceptFormat(const MediaFormat& offered, MediaFormat&) override {
    return offered.encodingName.get() && name == offered.encodingName.get();
  }
  void receiverReport(plat::Time, plat::Time rtt, uint32_t, int32_t) override {
    log.rtts.push_back(rtt);
  }
  // The throw precedes the logging, so a NACK that fails is not among `nacks`.
  void nack(int count, const uint16_t* seqs) override {
    if (!log.nackFailure.empty()) throw plat::Exception(log.nackFailure.c_str());
    log.nacks.emplace_back(seqs, seqs + count);
  }
  void fir(int count, const uint32_t* ssrcs) override {
    log.firs.emplace_back(ssrcs, ssrcs + count);
  }
  // Fixed packet and octet counts, so that a test can look for exactly 7 and 700 in a sender
  // report.
  bool senderInfo(int& clockRate, uint32_t& packets, uint32_t& octets, RtcpWriter&) override {
    clockRate = rate;
    packets = 7;
    octets = 700;
    return true;
  }

  Log& log;
  std::string name;
  int rate;
};

// The owner: attaches a sender to every offered track of a named media.
class FakeOwner : public RtpPeerConnectionCallback {
 public:
  // Records isNew for every offered track, even one that gets no sender. Tracks of the same media
  // share one log.
  void trackOffered(Track* t, const SdpMedia& m, SdpSession&, bool isNew) override {
    offered.push_back(isNew);
    if (m.media.get() == std::string("video") && attachVideo)
      t->setSender(new FakeSender(video, "VP8", 90000));
    if (m.media.get() == std::string("audio") && attachAudio)
      t->setSender(new FakeSender(audio, "opus", 48000));
  }
  // The pointer is kept for comparison only; the track may no longer exist when the test looks at
  // it.
  void trackDestroyed(Track* t) override { destroyed.push_back(t); }
  void sendOffer(const char* text) override { offers.emplace_back(text); }
  void trackNegotiated(Track* t) override { negotiated.push_back(t); }

  // By default only video gets a sender, so an audio track stays without one unless a test sets
  // attachAudio before the offer.
  bool attachVideo = true;
  bool attachAudio = false;
  FakeSender::Log video, audio;
  std::vector<bool> offered;
  std::vector<Track*> destroyed;
  std::vector<std::string> offers;
  std::vector<Track*> negotiated;
};

// Separators go between the lines and none after the last, so a caller that adds a line must put
// the CR LF before it.
inline std::string crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& l : lines) text += (text.empty() ? "" : "\r\n") + l;
  return text;
}

// The viewer's offer: it receives video (VP8) and sends and receives audio.
inline std::string viewerOffer(uint64_t version = 2, const std::string& videoSsrcLine = "") {
  // The session id stays 77 while the version is the caller's choice, so a second offer can be
  // made as a later version of the same session.
  std::string o = "o=- 77 " + std::to_string(version) + " IN IP4 127.0.0.1";
  std::initializer_list<std::string> lines = {"v=0",
                                              o,
                                              "s=-",
                                              "t=0 0",
                                              "a=group:BUNDLE a0 v1",
                                              "m=audio 9 RTP/AVPF 111",
                                              "a=mid:a0",
                                              "a=rtpmap:111 opus/48000/2",
                                              "a=rtcp-fb:* ccm pause nowait",
                                              "a=ssrc:5001 cname:viewer",
                                              "a=sendrecv",
                                              "a=rtcp-mux",
                                              "m=video 9 RTP/AVPF 96 97",
                                              "a=mid:v1",
                                              "a=rtpmap:96 VP8/90000",
                                              "a=rtpmap:97 H264/90000",
                                              "a=rtcp-fb:* nack",
                                              "a=rtcp-fb:* ccm fir",
                                              "a=rtcp-fb:* ccm pause nowait",
                                              "a=rtcp-fb:96 goog-remb",
                                              "a=recvonly",
                                              "a=rtcp-mux"};
  std::string text = crlf(lines);
  // The video section comes last, so a line added at the end belongs to video.
  if (!videoSsrcLine.empty()) text += "\r\n" + videoSsrcLine;
  return text;
}

// The viewer's answer to `offerText`: same origin values, each section
// answered with its first format, the directions turned round.
inline std::string viewerAnswer(const std::string& offerText, uint32_t audioSsrc = 5001) {
  // Each section starts as a copy of the offered one, which keeps media, protocol, port, MID and
  // feedback within what checkAnswer accepts; only formats, direction and sources are then
  // changed.
  SdpSession offer;
  offer.parse(offerText.c_str());
  SdpSession answer("-", offer.sessionId, offer.sessionVersion);
  answer.bundleGroup() = offer.bundleGroup();
  for (const SdpMedia& m : offer.media) {
    SdpMedia a = m;
    if (a.formats.size() > 1) a.formats.erase(a.formats.begin() + 1, a.formats.end());
    // Swaps the send and receive bits: sendonly (1) becomes recvonly (2) and the reverse, while
    // inactive (0) and sendrecv (3) stay as they are.
    a.direction = ((m.direction & 1) << 1) | ((m.direction >> 1) & 1);
    // The copied sources are the offerer's; the answer may name only the viewer's own.
    a.ssrcs.clear();
    // A source is listed only when the answer sends audio. It needs a cname, as SdpMedia::parse
    // throws for an SSRC without one.
    if (a.media.get() == std::string("audio") && (a.direction & 1)) {
      SdpSsrc& s = a.ssrcs.emplace_back();
      s.ssrc = audioSsrc;
      s.cname = plat::String("viewer");
    }
    answer.media.push_back(std::move(a));
  }
  return answer.toText().get();
}

// The record is filled in directly instead of being read from bytes. The pause id is the track's
// at the time of this call, so build the request after any step that changes the id.
inline  // The viewer's PAUSE for the track's current pause id.
    RtcpReader::Record
    pauseRequest(const Track& track) {
  RtcpReader::Record r;
  r.packetType = kRtcpRtpfb;
  r.count = kRtcpFmtPauseResume;
  r.senderSsrc = kViewerAudio;
  r.targetSsrc = track.ssrc();
  r.pauseResume = RtcpReader::PAUSE;
  r.pauseId = track.pauseId();
  return r;
}

// A peer connection on the fake clock with a fake transport.
class RtpPeerTest : public testing::Test {
 protected:
  RtpPeerTest() {
    timers.setClock(&readFakeNow);
    // The clock is static and keeps its value between tests, so each test sets it back to the same
    // 1000 seconds.
    fakeNow() = 1000 * plat::kTimeUnitsPerSec;
    dgram = new FakeDgram;
    // From here `shared` owns the transport; the raw `dgram` remains for reaching the fake's own
    // members.
    shared.reset(dgram);
    peer = std::make_unique<RtpPeerConnection>(&owner, shared, "127.0.0.1");
    peer->setClock(&readFakeNow);
  }
  // The peer goes first, while the owner, timers and transport it was given still exist.
  ~RtpPeerTest() override { peer.reset(); }

  // Moves the clock in 1-ms steps, running the timers due.
  void advanceMs(int ms) {
    // Timers already due run before the clock moves, so advanceMs(0) does the same as runDue. The
    // small steps let a timer due after 5 ms see that time instead of the end of the whole span,
    // and let one that is set again within the span run again.
    timers.processTimers();
    for (int i = 0; i < ms; i++) {
      fakeNow() += plat::kTimeUnitsPerMs;
      timers.processTimers();
    }
  }
  void runDue() { timers.processTimers(); }

  // The viewer's first offer, answered.
  SdpSession answerFirstOffer(const std::string& offer = viewerOffer()) {
    // The offer has to be handled before the answer is taken. EXPECT_TRUE does not stop the test,
    // so a refused offer still goes on to the parse below.
    EXPECT_TRUE(peer->handleRemoteOffer(offer.c_str(), true));
    SdpSession answer;
    answer.parse(peer->takeLocalAnswer(false));
    return answer;
  }
  // Gives the first track of that media type, or null; the peer keeps the ownership.
  Track* trackOf(const char* media) {
    for (const plat::SharedPtr<Track>& t : peer->tracks())
      if (std::string(mediaTypeName(t->mediaType())) == media) return t.get();
    return nullptr;
  }
  // The records of the datagrams sent since the last call.
  std::vector<RtcpReader::Record> takeSent() {
    // The records are gathered before the datagrams are cleared, so a second call with no send in
    // between returns an empty list.
    std::vector<RtcpReader::Record> r = dgram->sentRecords();
    dgram->sent.clear();
    return r;
  }

  plat::TimerManager timers;
  FakeOwner owner;
  FakeDgram* dgram;
  plat::SharedPtr<io::Dgram> shared;
  std::unique_ptr<RtpPeerConnection> peer;
};

}  // namespace test
}  // namespace rtp
