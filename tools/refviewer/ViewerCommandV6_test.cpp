// The refviewer program's 6.0 run against a server scripted here: the RFB
// stream over one socket pair, the media datagram over a packet socket
// pair.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "tools/refviewer/AudioTestSupport_test.h"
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
  ViewerCommand audio;
  ASSERT_TRUE(parse(
      {"-proto", "6.0", "-transport", "sctp", "-audio", "l24,opus", "-audiowav", "a.wav", "h:1"},
      &audio, &error))
      << error;
  EXPECT_EQ(audio.audioCodecs, (std::vector<AudioCodec>{AudioCodec::L24, AudioCodec::Opus}));
  EXPECT_EQ(audio.audioWavFile, "a.wav");
  EXPECT_FALSE(audio.reaudioCodecs);
  ViewerCommand steps;
  ASSERT_TRUE(parse({"-proto",      "6.0",     "-transport",   "sctp",  "-audio",       "opus",
                     "-audiopause", "10",      "-audioresume", "20",    "-renegotiate", "30",
                     "-reaudio",    "l16,l24", "-audiowav2",   "b.wav", "-audiolog",    "a.log",
                     "-audiofor",   "40",      "h:1"},
                    &steps, &error))
      << error;
  EXPECT_EQ(steps.audioPauseMs, 10);
  EXPECT_EQ(steps.audioResumeMs, 20);
  EXPECT_EQ(steps.reaudioCodecs, (std::vector<AudioCodec>{AudioCodec::L16, AudioCodec::L24}));
  EXPECT_EQ(steps.audioWav2File, "b.wav");
  EXPECT_EQ(steps.audioLogFile, "a.log");
  EXPECT_EQ(steps.audioForMs, 40);

  const std::vector<std::vector<const char*>> bad = {
      {"-proto", "6.0", "h:1"},
      {"-proto", "6.0", "-transport", "tcp", "h:1"},
      {"-proto", "6.1", "-transport", "sctp", "h:1"},
      {"-fir", "10", "h:1"},
      {"-mediarate", "r.txt", "-proto", "5.0", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-pause", "-1", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-resume", "soon", "h:1"},
      {"-audio", "l16", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audiowav", "a.wav", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "mp3", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus,opus", "h:1"},
      // The audio steps and files need the audio line, -reaudio and
      // -audiowav2 a renegotiation, -audiofor the 6.0 run.
      {"-proto", "6.0", "-transport", "sctp", "-audiopause", "10", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audioresume", "10", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audiolog", "a.log", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus", "-reaudio", "l16", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus", "-audiowav2", "b.wav", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-renegotiate", "0", "-reaudio", "l16", "h:1"},
      {"-audiofor", "100", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus", "-audiopause", "-5", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audiofor", "later", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus", "-renegotiate", "0", "-reaudio",
       "mp3", "h:1"},
      {"-proto", "6.0", "-transport", "sctp", "-audio", "opus", "-audiolog", "", "h:1"},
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
constexpr uint32_t kAudioSsrc = 0x61616161;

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

// The answer with an audio line of one payload type ("112 L16/48000/2")
// from the server's audio SSRC.
std::string withAudio(std::string answer, const std::string& format, uint32_t ssrc) {
  answer.replace(answer.find("BUNDLE 0"), 8, "BUNDLE 0 1");
  std::string pt = format.substr(0, format.find(' '));
  return answer + "m=audio 9 RTP/AVPF " + pt + "\r\na=mid:1\r\na=rtpmap:" + format +
         "\r\na=ssrc:" + std::to_string(ssrc) + " cname:server\r\na=sendonly\r\na=rtcp-mux\r\n";
}

// The viewer's SSRC on the audio line of an offer (0 for none).
uint32_t audioSsrcOf(const std::string& sdp) {
  size_t at = sdp.find("a=ssrc:", sdp.find("m=audio "));
  return at == std::string::npos ? 0 : uint32_t(std::stoul(sdp.substr(at + 7)));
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

// One run of the command on a thread against the scripted server, the 5.0
// layer left plain, up to the SDP offer of its ClientInit.
struct ScriptedRun {
  ViewerCommand c;
  ScriptedServer server;
  int media[2] = {-1, -1};
  // "EXIT-CODE SUMMARY-LINE".
  std::future<std::string> run;
  std::unique_ptr<ScriptedV6> s;
  std::string offer;

  // Parses the arguments and starts the run; false (with a test failure)
  // when that or the ClientInit went wrong.
  bool start(std::vector<const char*> args) {
    std::string error;
    if (!parse(std::move(args), &c, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    c.layerFactory = [](const ViewerCommand&) { return std::make_shared<PlainLayerV6>(); };
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, media) != 0) {
      ADD_FAILURE() << "socketpair";
      return false;
    }
    run = std::async(std::launch::async, [this] {
      char* outBuf = nullptr;
      size_t outLen = 0;
      FILE* out = open_memstream(&outBuf, &outLen);
      int code = c.run(server.release(), media[0], out, stderr);
      fclose(out);
      std::string text = outBuf;
      free(outBuf);
      return std::to_string(code) + " " + text;
    });
    s = std::make_unique<ScriptedV6>(server);
    auto [type, init] = s->next();
    EXPECT_EQ(type, 16);
    if (init.size() <= 5 || init[0] != 1) {
      ADD_FAILURE() << "no 6.0 ClientInit";
      return false;
    }
    offer = init.substr(5);
    return true;
  }
  void sendMedia(const std::string& d) {
    ASSERT_EQ(::send(media[1], d.data(), d.size(), 0), ssize_t(d.size()));
  }
  // What the viewer has sent on the media path so far.
  std::vector<std::string> mediaSent() {
    std::vector<std::string> all;
    char buf[2048];
    for (ssize_t n; (n = ::recv(media[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      all.emplace_back(buf, size_t(n));
    return all;
  }
  // Waits until the viewer has read all that was sent on the RFB stream: it
  // takes a message whole once read, so media sent after this comes after
  // the message.
  void waitStreamRead() {
    for (int tries = 0; tries < 20000; tries++) {
      int queued = 0;
      if (ioctl(server.serverFd(), SIOCOUTQ, &queued) != 0) {
        ADD_FAILURE() << "SIOCOUTQ";
        return;
      }
      if (queued == 0) return;
      poll(nullptr, 0, 1);
    }
    ADD_FAILURE() << "the viewer does not read the stream";
  }
  ~ScriptedRun() {
    if (run.valid()) run.wait();
    for (int fd : media)
      if (fd >= 0) ::close(fd);
  }
};

TEST(ViewerCommandV6, ScriptedRunAnswersOffersRenegotiatesAndReportsTheMedia) {
  char dir[] = "/tmp/refviewer-v6-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string rates = std::string(dir) + "/rates.txt";
  ScriptedRun r;
  ASSERT_TRUE(r.start({"-proto", "6.0", "-transport", "sctp", "-pointer", "3,1,1", "-renegotiate",
                       "0", "-mediarate", rates.c_str(), "-timeout", "20000", "h:1"}));
  ScriptedV6& s = *r.s;
  const std::string& offer = r.offer;
  int* media = r.media;
  std::future<std::string>& run = r.run;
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
  std::remove(rates.c_str());
  rmdir(dir);
}

// With -audio the offer carries an audio line; the answered audio stream
// is played in order into the WAV file beside the video, a lost packet's
// time filled, and the summary counts it.
TEST(ViewerCommandV6, ScriptedRunTakesTheAudioIntoAWavFile) {
  char dir[] = "/tmp/refviewer-v6a-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string wavPath = std::string(dir) + "/a.wav";
  ScriptedRun r;
  ASSERT_TRUE(r.start({"-proto", "6.0", "-transport", "sctp", "-audio", "opus,l16", "-audiowav",
                       wavPath.c_str(), "-timeout", "20000", "h:1"}));
  ScriptedV6& s = *r.s;
  const std::string& offer = r.offer;
  EXPECT_NE(offer.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("m=audio 9 RTP/AVPF 111 112\r\na=mid:1\r\n"), std::string::npos) << offer;
  std::string answer =
      withAudio(answerSdp(originOf(offer), kServerSsrc), "112 L16/48000/2", kAudioSsrc);
  s.send(Wire().u16(16).str8("six").u8(0).str32(answer));
  EXPECT_EQ(s.next().first, 2);  // SetEncodings

  // Ten 10 ms packets of a 1 kHz tone, the fourth lost, then the frame.
  for (int n = 0; n < 10; n++) {
    if (n == 3) continue;
    std::string p = audiotest::rtpPacket(
        kAudioSsrc, 112, uint16_t(500 + n), uint32_t(n) * 480, n == 0,
        audiotest::pcmPayload(audiotest::sine(1000, 48000, 480, 2, 0.5, size_t(n) * 480), 16));
    r.sendMedia(p);
  }
  std::string frame = rtpPacket(1, kServerSsrc, 96, 0x00FF00);
  r.sendMedia(frame);

  EXPECT_EQ(r.run.get(),
            "0 protocol 6.0, desktop \"six\", 4x2, rtp packets 1, lost 0, nacks 0, frames 1, "
            "audio packets 9, audio lost 1, audio markers 1\n");
  audiotest::WavFile wav = audiotest::readWav(wavPath);
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.bits, 16);
  ASSERT_EQ(wav.samples.size(), 10u * 480 * 2);
  // The tone on both sides of the lost packet's silence.
  std::vector<int32_t> after(wav.samples.begin() + 4 * 480 * 2, wav.samples.end());
  EXPECT_NEAR(audiotest::estimateFrequency(after, 2, 0, 48000), 1000, 10);
  for (size_t i = 3 * 480 * 2; i < 4 * 480 * 2; i++) ASSERT_EQ(wav.samples[i], 0) << i;
  std::remove(wavPath.c_str());
  rmdir(dir);
}

// One L16 packet of the 1 kHz test tone: 480 frames from frame n x 480.
std::string l16Packet(uint16_t seq, uint32_t timestamp, int n, bool marker) {
  return audiotest::rtpPacket(
      kAudioSsrc, 112, seq, timestamp, marker,
      audiotest::pcmPayload(audiotest::sine(1000, 48000, 480, 2, 0.5, size_t(n) * 480), 16));
}

// The lines of the -audiolog file without their time, which is checked to
// be a count of ms that never goes back.
std::vector<std::string> audioLogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  long long last = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long ms = -1;
    fields >> ms;
    EXPECT_GE(ms, last) << line;
    last = ms;
    std::string rest;
    std::getline(fields, rest);
    out.push_back(rest);
  }
  return out;
}

// The PAUSE and RESUME requests among datagrams: {type, target SSRC,
// sender SSRC}.
std::vector<std::vector<uint32_t>> pauseRequests(const std::vector<std::string>& datagrams) {
  auto be32 = [](const std::string& d, size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
           uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
  };
  std::vector<std::vector<uint32_t>> out;
  for (const std::string& d : datagrams)
    if (d.size() >= 20 && uint8_t(d[0]) == 0x89 && uint8_t(d[1]) == 205)
      out.push_back({uint32_t(uint8_t(d[16]) >> 4), be32(d, 12), be32(d, 4)});
  return out;
}

// -audiopause and -audioresume ask the server's audio SSRC, from the
// viewer's audio SSRC, not the video's; -audiofor 0 ends the run cleanly
// once they are sent though -updates wants more frames; -audiolog has a
// line per audio packet.
TEST(ViewerCommandV6, ScriptedRunPausesAndResumesTheAudioAndLogsIt) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string logPath = dir / "a.log";
  ScriptedRun r;
  ASSERT_TRUE(r.start({"-proto", "6.0", "-transport", "sctp", "-audio", "opus,l16", "-audiopause",
                       "0", "-audioresume", "0", "-audiolog", logPath.c_str(), "-audiofor", "0",
                       "-updates", "5", "-timeout", "20000", "h:1"}));
  uint32_t viewerAudio = audioSsrcOf(r.offer);
  ASSERT_NE(viewerAudio, 0u);
  std::string answer =
      withAudio(answerSdp(originOf(r.offer), kServerSsrc), "112 L16/48000/2", kAudioSsrc);
  // The pause feedback offered on the audio line, and taken.
  std::string fb = "a=rtcp-fb:* ccm pause nowait\r\n";
  EXPECT_NE(r.offer.find(fb + "a=ssrc:" + std::to_string(viewerAudio)), std::string::npos)
      << r.offer;
  answer.insert(answer.find("a=ssrc:" + std::to_string(kAudioSsrc)), fb);
  r.s->send(Wire().u16(16).str8("six").u8(0).str32(answer));
  EXPECT_EQ(r.s->next().first, 2);  // SetEncodings
  for (int n = 0; n < 3; n++)
    r.sendMedia(l16Packet(uint16_t(500 + n), uint32_t(n) * 480, n, n == 0));
  r.sendMedia(rtpPacket(1, kServerSsrc, 96, 0x00FF00));

  EXPECT_EQ(r.run.get(),
            "0 protocol 6.0, desktop \"six\", 4x2, rtp packets 1, lost 0, nacks 0, frames 1, "
            "audio packets 3, audio lost 0, audio markers 1\n");
  std::vector<std::vector<uint32_t>> requests = pauseRequests(r.mediaSent());
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], (std::vector<uint32_t>{0, kAudioSsrc, viewerAudio}));
  // The RESUME, repeated while unacknowledged.
  for (size_t i = 1; i < requests.size(); i++)
    EXPECT_EQ(requests[i], (std::vector<uint32_t>{1, kAudioSsrc, viewerAudio})) << i;
  EXPECT_EQ(audioLogLines(logPath),
            (std::vector<std::string>{" 500 0 1 L16", " 501 480 0 L16", " 502 960 0 L16"}));
}

// -reaudio gives the renegotiation's offer its own audio codecs, Opus
// keeping its payload type out of L16's way; once the answer is taken the
// audio goes to the -audiowav2 file, and the log names each packet's codec.
TEST(ViewerCommandV6, ScriptedRunSwitchesTheAudioCodecIntoASecondWav) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string first = dir / "1.wav", second = dir / "2.wav", logPath = dir / "a.log";
  ScriptedRun r;
  ASSERT_TRUE(r.start({"-proto",       "6.0",
                       "-transport",   "sctp",
                       "-audio",       "opus",
                       "-renegotiate", "0",
                       "-reaudio",     "l16",
                       "-audiowav",    first.c_str(),
                       "-audiowav2",   second.c_str(),
                       "-audiolog",    logPath.c_str(),
                       "-updates",     "2",
                       "-timeout",     "20000",
                       "h:1"}));
  EXPECT_NE(r.offer.find("m=audio 9 RTP/AVPF 111\r\n"), std::string::npos) << r.offer;
  r.s->send(Wire().u16(16).str8("six").u8(0).str32(
      withAudio(answerSdp(originOf(r.offer), kServerSsrc), "111 opus/48000/2", kAudioSsrc)));
  EXPECT_EQ(r.s->next().first, 2);  // SetEncodings
  std::vector<std::string> opus = audiotest::opusTone(960, 5);
  ASSERT_EQ(opus.size(), 5u);
  for (uint16_t n = 0; n < 5; n++)
    r.sendMedia(audiotest::rtpPacket(kAudioSsrc, 111, uint16_t(10 + n), n * 960u, n == 0, opus[n]));
  r.sendMedia(rtpPacket(1, kServerSsrc, 96, 0x00FF00));

  auto [type, reoffer] = r.s->next();
  ASSERT_EQ(type, 25);
  std::string audioLine = reoffer.substr(reoffer.find("m=audio "));
  EXPECT_EQ(audioLine.find("m=audio 9 RTP/AVPF 112\r\na=mid:1\r\na=rtpmap:112 L16/48000/2\r\n"), 0u)
      << audioLine;
  EXPECT_EQ(audioLine.find(":111 "), std::string::npos) << audioLine;
  EXPECT_EQ(audioSsrcOf(reoffer), audioSsrcOf(r.offer));
  r.s->send(Wire().u16(25).u8(0).u8(0).str32(
      withAudio(answerSdp(originOf(reoffer), kServerSsrc), "112 L16/48000/2", kAudioSsrc)));
  r.waitStreamRead();
  // The same stream goes on in L16, then the second frame ends the run.
  for (int n = 0; n < 3; n++)
    r.sendMedia(l16Packet(uint16_t(15 + n), 4800 + uint32_t(n) * 480, n, false));
  r.sendMedia(rtpPacket(2, kServerSsrc, 96, 0x0000FF));

  EXPECT_EQ(r.run.get(),
            "0 protocol 6.0, desktop \"six\", 4x2, rtp packets 2, lost 0, nacks 0, frames 2, "
            "audio packets 8, audio lost 0, audio markers 1, renegotiated 1\n");
  audiotest::WavFile before = audiotest::readWav(first);
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.samples.size(), 5u * 960 * 2);
  audiotest::WavFile after = audiotest::readWav(second);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.bits, 16);
  std::vector<int32_t> tone = audiotest::sine(1000, 48000, 3 * 480, 2);
  ASSERT_EQ(after.samples.size(), tone.size());
  for (size_t i = 0; i < tone.size(); i++)
    ASSERT_EQ(after.samples[i], tone[i] & int32_t(0xFFFF0000)) << i;
  EXPECT_EQ(audioLogLines(logPath),
            (std::vector<std::string>{" 10 0 1 opus", " 11 960 0 opus", " 12 1920 0 opus",
                                      " 13 2880 0 opus", " 14 3840 0 opus", " 15 4800 0 L16",
                                      " 16 5280 0 L16", " 17 5760 0 L16"}));
}

// An audio file that cannot be written fails the run before any media,
// with no summary.
TEST(ViewerCommandV6, UnwritableAudioFilesFailTheRun) {
  const std::vector<const char*> cases[] = {
      {"-audiolog", "/nonexistent-refviewer-dir/a.log"},
      {"-renegotiate", "0", "-audiowav2", "/nonexistent-refviewer-dir/b.wav"},
  };
  for (const auto& files : cases) {
    std::vector<const char*> args = {"-proto", "6.0", "-transport", "sctp",
                                     "-audio", "l16", "-timeout",   "20000"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("h:1");
    ScriptedRun r;
    ASSERT_TRUE(r.start(args));
    r.s->send(Wire().u16(16).str8("six").u8(0).str32(
        withAudio(answerSdp(originOf(r.offer), kServerSsrc), "111 L16/48000/2", kAudioSsrc)));
    EXPECT_EQ(r.run.get(), "1 ") << files.back();
  }
}

}  // namespace
}  // namespace refviewer
