// Datagrams per second through the receive routing of one RTP session, as a
// viewer sends them over loopback UDP: RTP of its audio source (a mapped
// SSRC) and compound receiver reports (RR and SDES CNAME) about our video,
// three RTP to one report. Beside it, in the same run and in alternating
// order, a plain recvmmsg loop over a socket that gets the same datagrams.
// Only the receiving is timed; the routing is called as the event loop
// would on readiness. "routing/plain" is the ratio of the two rates; the
// goal is at least 0.5. "allocs/dgram" counts the heap allocations of the
// routing once warm; the goal is none.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/AllocationCount_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtp/RtcpWriter.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"
#include "kqcore/libs/rtp/SdpMedia.h"
#include "kqcore/libs/rtp/Track.h"

namespace {

constexpr uint32_t kViewerAudio = 5001;
constexpr uint32_t kViewerVideo = 5002;
// One pass: this many groups of three RTP and one report.
constexpr int kGroups = 8;
constexpr int kPass = kGroups * 4;
constexpr int kRtpPayload = 160;

// The viewer receives video and sends and receives audio; both its sources
// are announced.
const char kViewerOffer[] =
    "v=0\r\n"
    "o=- 77 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE a0 v1\r\n"
    "m=audio 9 RTP/AVPF 111\r\n"
    "a=mid:a0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=ssrc:5001 cname:viewer\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "m=video 9 RTP/AVPF 96\r\n"
    "a=mid:v1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=ssrc:5002 cname:viewer\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux";

// A sender that only counts the reports about its stream.
class CountingSender : public rtp::Sender {
 public:
  CountingSender(const char* name, int rate, int64_t* reports)
      : name_(name), rate_(rate), reports_(reports) {}
  void negotiated() override {}
  void pauseStateChanged() override {}
  void addFormats(rtp::SdpMedia& m, int& next) override {
    m.formats.emplace_back(next++, name_.c_str(), rate_, nullptr, nullptr);
  }
  bool acceptFormat(const rtp::MediaFormat& offered, rtp::MediaFormat&) override {
    return offered.encodingName.get() && name_ == offered.encodingName.get();
  }
  void receiverReport(plat::Time, plat::Time, uint32_t, int32_t) override { ++*reports_; }
  void nack(int, const uint16_t*) override {}
  void fir(int, const uint32_t*) override {}
  bool senderInfo(int&, uint32_t&, uint32_t&, rtp::RtcpWriter&) override { return false; }

 private:
  std::string name_;
  int rate_;
  int64_t* reports_;
};

class Owner : public rtp::RtpPeerConnectionCallback {
 public:
  void trackOffered(rtp::Track* t, const rtp::SdpMedia& m, rtp::SdpSession&, bool) override {
    bool video = std::string(m.media.get()) == "video";
    t->setSender(video ? new CountingSender("VP8", 90000, &reports)
                       : new CountingSender("opus", 48000, &reports));
  }
  void trackDestroyed(rtp::Track*) override {}
  void sendOffer(const char*) override {}
  void trackNegotiated(rtp::Track*) override {}
  int64_t reports = 0;
};

// The datagrams of one pass, in sending order.
class ViewerTraffic {
 public:
  explicit ViewerTraffic(uint32_t videoSsrc) {
    uint8_t buf[1500];
    rtp::RtcpWriter w(buf, sizeof buf);
    rtp::RtcpReportBlock block;
    block.ssrc = videoSsrc;
    block.lsr = 0x12345678;
    block.dlsr = 0x100;
    w.writeRr(kViewerVideo, 1, &block);
    w.writeSdesCname(kViewerVideo, "viewer");
    report_.assign(buf, buf + w.length());
  }

  // Fills `out` with the next pass: RTP numbered on from the last pass.
  void nextPass(std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    for (int g = 0; g < kGroups; g++) {
      for (int i = 0; i < 3; i++) out.push_back(rtp(seq_++));
      out.push_back(report_);
    }
  }
  uint16_t nextSeq() const { return seq_; }

 private:
  static std::vector<uint8_t> rtp(uint16_t seq) {
    std::vector<uint8_t> b(12 + kRtpPayload, 0);
    b[0] = 0x80;
    b[1] = 111;
    b[2] = uint8_t(seq >> 8);
    b[3] = uint8_t(seq);
    b[4] = uint8_t(seq >> 4);  // the timestamp moves on with the packets
    for (int i = 0; i < 4; i++) b[8 + size_t(i)] = uint8_t(kViewerAudio >> (24 - 8 * i));
    return b;
  }
  std::vector<uint8_t> report_;
  uint16_t seq_ = 1;
};

// One send each: a batch would let the kernel pass runs of equal size to
// the session's socket as one (UDP_GRO), which the plain socket does not
// ask for.
void sendPass(io::UdpDgram& from, const std::vector<std::vector<uint8_t>>& pass) {
  for (const std::vector<uint8_t>& d : pass) from.sendBytes(d.data(), int(d.size()));
}

// A bare UDP socket on loopback.
class PlainSocket {
 public:
  PlainSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0) throw plat::SystemException("socket", errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int err = errno;
      ::close(fd);
      throw plat::SystemException("bind", err);
    }
    port = ntohs(a.sin_port);
  }
  ~PlainSocket() { ::close(fd); }
  int fd;
  int port;
};

void BM_RtpRouting(benchmark::State& state) {
  io::initSocketUtil();
  io::FdSelectManager loop;
  // Two viewer sockets: one sends to the session's socket, the other to the
  // plain one.
  auto* sessionSocket = new io::UdpDgram(io::IpInfo("127.0.0.1", 0));
  plat::SharedPtr<io::Dgram> shared(sessionSocket);
  io::UdpDgram& session = *sessionSocket;
  PlainSocket plain;
  io::UdpDgram viewer(io::IpInfo("127.0.0.1", 0));
  io::UdpDgram viewerToPlain(io::IpInfo("127.0.0.1", 0));
  session.connectTo(viewer.localAddress());
  viewer.connectTo(session.localAddress());
  viewerToPlain.connectTo(io::IpInfo("127.0.0.1", plain.port));

  Owner owner;
  rtp::RtpPeerConnection peer(&owner, shared, "127.0.0.1");
  if (!peer.handleRemoteOffer(kViewerOffer, true)) {
    state.SkipWithError("offer refused");
    return;
  }
  peer.takeLocalAnswer(false);
  rtp::Track* audio = nullptr;
  rtp::Track* video = nullptr;
  for (const plat::SharedPtr<rtp::Track>& t : peer.tracks())
    (t->mediaType() == rtp::kVideo ? video : audio) = t.get();
  if (!audio || !video || !video->ssrc()) {
    state.SkipWithError("no tracks");
    return;
  }
  // The routing is called here as the loop would call it on readiness; the
  // loop itself never runs.

  ViewerTraffic traffic(video->ssrc());
  std::vector<std::vector<uint8_t>> pass;
  std::vector<unsigned char> slots(size_t(io::UdpDgram::kRecvBatch) * 2048);
  std::vector<struct iovec> iov(io::UdpDgram::kRecvBatch);
  std::vector<struct mmsghdr> msgs(io::UdpDgram::kRecvBatch);
  std::vector<struct sockaddr_storage> names(io::UdpDgram::kRecvBatch);

  int64_t routed = 0, plainCount = 0;
  bool lost = false;
  // Until the pass's last RTP and all its reports are in.
  auto viaRouting = [&] {
    int64_t reportsBefore = owner.reports;
    uint16_t lastSeq = uint16_t(traffic.nextSeq() - 1);
    auto done = [&] {
      return owner.reports - reportsBefore == kGroups &&
             uint16_t(audio->stats().extHighestSeq) == lastSeq;
    };
    for (int i = 0; i < kPass && !done(); i++) peer.dgramReadable(&session);
    lost = lost || !done() || peer.heldPacketCount() != 0;
    routed += kPass;
  };
  auto viaPlain = [&] {
    int got = 0;
    while (got < kPass) {
      for (size_t i = 0; i < msgs.size(); i++) {
        iov[i] = {slots.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(plain.fd, msgs.data(), unsigned(msgs.size()), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      got += n;
    }
    plainCount += got;
  };

  // Warm: the session's buffers and the tracks' state are set up.
  for (int i = 0; i < 4; i++) {
    traffic.nextPass(pass);
    sendPass(viewer, pass);
    viaRouting();
  }
  routed = 0;

  plat::test::AllocationCount allocations;
  auto prepare = [&] {
    traffic.nextPass(pass);
    sendPass(viewer, pass);
    sendPass(viewerToPlain, pass);
  };
  auto countedRouting = [&] {
    allocations.start();
    viaRouting();
    allocations.stop();
  };
  AlternatingTimes t = runAlternating(state, prepare, countedRouting, viaPlain);

  if (lost || plainCount != routed) {
    state.SkipWithError("datagrams lost or held back");
    return;
  }
  double routingRate = double(routed) / t.firstSeconds();
  double plainRate = double(plainCount) / t.secondSeconds();
  state.counters["routing dgrams/s"] = routingRate;
  state.counters["plain dgrams/s"] = plainRate;
  state.counters["routing/plain"] = routingRate / plainRate;
  state.counters["allocs/dgram"] = double(allocations.total()) / double(routed);
}
BENCHMARK(BM_RtpRouting);

}  // namespace
