// The refviewer program's 6.0 run against a server scripted here: the RFB
// stream over one socket pair, the media datagram over a packet socket
// pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/PlainLayerV6_test.h"
#include "tools/refviewer/RfbPayload_test.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerCommand.h"

namespace refviewer {
namespace {

using namespace payload;

bool parse(std::vector<const char*> args, ViewerCommand* command, std::string* error) {
  args.insert(args.begin(), "refviewer");
  return command->parse(int(args.size()), args.data(), error);
}

TEST(ViewerCommandV6, ParsesItsOptionsAndOffersLosslessEncodings) {
  ViewerCommand c;
  std::string error;
  ASSERT_TRUE(parse({"-proto", "6.0", "-transport", "sctp", "-fir", "100", "-pause", "200",
                     "-resume", "300", "-renegotiate", "0", "-mediarate", "rates.txt", "h:1"},
                    &c, &error))
      << error;
  EXPECT_TRUE(c.proto6);
  EXPECT_TRUE(c.proto5);
  EXPECT_EQ(c.firMs, 100);
  EXPECT_EQ(c.pauseMs, 200);
  EXPECT_EQ(c.resumeMs, 300);
  EXPECT_EQ(c.renegotiateMs, 0);
  EXPECT_EQ(c.mediaRateFile, "rates.txt");
  EXPECT_EQ(c.mediaEncodings(), (std::vector<int>{encoding::kZRLE, encoding::kCopyRect,
                                                  encoding::kHextile, encoding::kRaw}));
  // A list given keeps its order, without the pseudo-encodings.
  ViewerCommand listed;
  ASSERT_TRUE(parse({"-encodings", "hextile,cursor,raw,desktopsize", "h:1"}, &listed, &error))
      << error;
  EXPECT_EQ(listed.mediaEncodings(), (std::vector<int>{encoding::kHextile, encoding::kRaw}));

  const std::vector<std::vector<const char*>> bad = {
      {"-proto", "6.0", "h:1"},
      {"-proto", "6.0", "-transport", "tcp", "h:1"},
      {"-proto", "6.1", "-transport", "sctp", "h:1"},
      {"-fir", "10", "h:1"},
      {"-mediarate", "r.txt", "-proto", "5.0", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-pause", "-1", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-resume", "soon", "h:1"},
  };
  for (const auto& args : bad) {
    ViewerCommand b;
    EXPECT_FALSE(parse(args, &b, &error)) << args[1];
    EXPECT_FALSE(error.empty());
  }
  ViewerCommand tcp;
  parse({"-proto", "6.0", "h:1"}, &tcp, &error);
  EXPECT_NE(error.find("needs -transport sctp"), std::string::npos) << error;
}

constexpr uint32_t kServerSsrc = 0x51515151;
constexpr uint32_t kOfferedSsrc = 0x52525252;
constexpr uint32_t kRenegotiatedSsrc = 0x53535353;

std::string answerSdp(const std::string& origin, uint32_t ssrc) {
  std::string s;
  for (const std::string& l :
       {std::string("v=0"), "o=- " + origin + " IN IP4 0.0.0.0", std::string("s=-"),
        std::string("c=IN IP4 0.0.0.0"), std::string("t=0 0"), std::string("a=group:BUNDLE 0"),
        std::string("m=video 9 RTP/AVPF 96"), std::string("a=mid:0"),
        std::string("a=rtpmap:96 RFB/100000"),
        std::string("a=fmtp:96 sprop-enc=0,16;sprop-pf=24/32,le,255,16,255,8,255,0;"
                    "sprop-init-size=4,2"),
        std::string("a=rtcp-fb:* nack"), "a=ssrc:" + std::to_string(ssrc) + " cname:server",
        std::string("a=sendonly"), std::string("a=rtcp-mux")})
    s += l + "\r\n";
  return s;
}

// "ID VERSION" of the o= line.
std::string originOf(const std::string& sdp) {
  size_t at = sdp.find("o=- ");
  size_t end = sdp.find(" IN IP4", at);
  return at == std::string::npos || end == std::string::npos ? ""
                                                             : sdp.substr(at + 4, end - at - 4);
}

std::string rtpPacket(uint16_t seq, uint32_t ssrc, int pt, uint32_t rgb) {
  std::string p = {char(0x80), char(0x80 | pt), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) p += char(ssrc >> shift & 0xFF);
  return p + payloadStart(1, true) +
         fragment(record(encoding::kRaw, 0, 0, 4, 2,
                         rawPixels({rgb, rgb, rgb, rgb, rgb, rgb, rgb, rgb})));
}

// The server's ends: framed messages in and out, datagrams on the media
// socket.
class ScriptedV6 {
 public:
  explicit ScriptedV6(ScriptedServer& s) : server(s), in(s.serverFd()), msgIn(&in) {
    in.setRewindable(false);
    in.setTimeoutMs(20000);
    msgIn.setRewindable(false);
  }
  // The next message: its type and body.
  std::pair<int, std::string> next() {
    msgIn.startMsg(true);
    int type = msgIn.readU16();
    std::string body;
    while (!msgIn.atEnd()) body.push_back(char(msgIn.readU8()));
    msgIn.endMsg();
    return {type, body};
  }
  void send(const Wire& body) { server.send(Wire().frame(body)); }

  ScriptedServer& server;
  rdr::FdInStream in;
  rdr::InStreamV4 msgIn;
};

TEST(ViewerCommandV6, ScriptedRunAnswersOffersRenegotiatesAndReportsTheMedia) {
  char dir[] = "/tmp/refviewer-v6-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string rates = std::string(dir) + "/rates.txt";
  ViewerCommand c;
  std::string error;
  ASSERT_TRUE(parse({"-proto", "6.0", "-transport", "sctp", "-pointer", "3,1,1", "-renegotiate",
                     "0", "-mediarate", rates.c_str(), "-timeout", "20000", "h:1"},
                    &c, &error))
      << error;
  c.layerFactory = [](const ViewerCommand&) { return std::make_shared<PlainLayerV6>(); };
  ScriptedServer server;
  int media[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, media), 0);
  auto run = std::async(std::launch::async, [&] {
    char* outBuf = nullptr;
    size_t outLen = 0;
    FILE* out = open_memstream(&outBuf, &outLen);
    int code = c.run(server.release(), media[0], out, stderr);
    fclose(out);
    std::string text = outBuf;
    free(outBuf);
    return std::to_string(code) + " " + text;
  });

  ScriptedV6 s(server);
  auto [type, init] = s.next();
  ASSERT_EQ(type, 16);
  ASSERT_GT(init.size(), 5u);
  EXPECT_EQ(init[0], 1);
  std::string offer = init.substr(5);
  EXPECT_NE(offer.find("a=fmtp:96 enc=16,1,5,0\r\n"), std::string::npos) << offer;
  s.send(Wire().u16(16).str8("six").u8(0).str32(answerSdp(originOf(offer), kServerSsrc)));
  EXPECT_EQ(s.next().first, 2);  // SetEncodings

  // The server's own offer, for payload type 97 from another SSRC.
  std::string serverOffer =
      "v=0\r\no=- 77 3 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVPF 97\r\na=mid:v\r\n"
      "a=rtpmap:97 RFB/100000\r\na=ssrc:" +
      std::to_string(kOfferedSsrc) + " cname:x\r\na=sendonly\r\n";
  s.send(Wire().u16(25).u8(1).str32(serverOffer));
  auto [answerType, answer] = s.next();
  ASSERT_EQ(answerType, 25);
  EXPECT_EQ(answer.substr(0, 2), std::string("\0\0", 2));  // an answer, not provisional
  EXPECT_EQ(originOf(answer), "77 3");
  EXPECT_NE(answer.find("m=video 9 RTP/AVPF 97\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=mid:v\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=recvonly\r\n"), std::string::npos) << answer;

  // The old stream is not drawn; the offered one is.
  std::string old = rtpPacket(1, kServerSsrc, 96, 0x0000FF);
  std::string frame = rtpPacket(9, kOfferedSsrc, 97, 0x00FF00);
  ASSERT_EQ(::send(media[1], old.data(), old.size(), 0), ssize_t(old.size()));
  ASSERT_EQ(::send(media[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));
  // After the first frame: the 6.0 pointer, then the viewer's new offer.
  EXPECT_EQ(s.next(),
            (std::pair<int, std::string>{5, std::string("\0\0\0\3\0\0\0\1\0\0\0\1\0", 13)}));
  auto [reofferType, reoffer] = s.next();
  ASSERT_EQ(reofferType, 25);
  ASSERT_EQ(reoffer[0], 1);
  // The same session, its next version.
  std::string first = originOf(offer);
  size_t space = first.find(' ');
  std::string origin = originOf(reoffer);
  EXPECT_EQ(origin, first.substr(0, space) + " " +
                        std::to_string(std::stoull(first.substr(space + 1)) + 1));
  s.send(Wire().u16(25).u8(0).u8(0).str32(answerSdp(origin, kRenegotiatedSsrc)));

  EXPECT_EQ(run.get(),
            "0 protocol 6.0, desktop \"six\", 4x2, rtp packets 1, lost 0, nacks 0, "
            "frames 1, renegotiated 1\n");
  // The viewer's last datagram is its BYE.
  std::string last;
  char buf[2048];
  for (ssize_t n; (n = ::recv(media[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    last.assign(buf, size_t(n));
  ASSERT_GE(last.size(), 8u);
  EXPECT_EQ(uint8_t(last[1]), 203);
  std::ifstream in(rates);
  long bytes = -1;
  in >> bytes;
  EXPECT_EQ(bytes, long(frame.size()));
  ::close(media[0]);
  ::close(media[1]);
  std::remove(rates.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace refviewer
