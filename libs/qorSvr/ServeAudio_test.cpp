// Desktop audio through the server program: the real server in virtual
// mode on a private Xvfb display captures the null sink of a sound server
// that this test starts as an account of its own, and the reference viewer
// program hears it at 6.0 over UDP. Every process is started here and
// stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/libs/aud/unix/PulseDaemon_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/AudioTestSupport_test.h"
#include "tools/refviewer/WavWriter.h"

namespace qorSvr {
namespace {

namespace at = refviewer::audiotest;

constexpr int kToneRate = 48000;
constexpr double kToneHz = 1000;

// One received packet as the viewer's -audiolog has it.
struct Packet {
  long ms = 0;
  unsigned seq = 0;
  unsigned long timestamp = 0;
  bool marker = false;
  std::string encoding;
};

std::vector<Packet> readAudioLog(const std::string& path) {
  std::vector<Packet> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    Packet p;
    int marker = 0;
    if (s >> p.ms >> p.seq >> p.timestamp >> marker >> p.encoding) {
      p.marker = marker != 0;
      out.push_back(p);
    }
  }
  return out;
}

// The longest time between two packets in a row, and the index of the
// packet after it.
std::pair<long, size_t> longestGap(const std::vector<Packet>& log) {
  std::pair<long, size_t> best{0, 0};
  for (size_t i = 1; i < log.size(); i++)
    if (log[i].ms - log[i - 1].ms > best.first) best = {log[i].ms - log[i - 1].ms, i};
  return best;
}

// The frequency of the left channel over the last `seconds` of a WAV file
// the viewer wrote, the median of its quarter seconds: a capture that a
// starved machine let overrun drops a few milliseconds, which would bend a
// count over the whole stretch. 0 when there is not that much.
double toneAtEnd(const std::string& path, double seconds) {
  at::WavFile w = at::readWav(path);
  if (!w.ok || w.channels == 0) return 0;
  const size_t window = size_t(w.rate / 4) * w.channels;
  const size_t windows = size_t(seconds * 4);
  if (windows == 0 || w.samples.size() < window * windows) return 0;
  std::vector<double> found;
  for (size_t i = 0; i < windows; i++) {
    auto end = w.samples.end() - long(i * window);
    std::vector<int32_t> part(end - long(window), end);
    found.push_back(at::estimateFrequency(part, w.channels, 0, int(w.rate)));
  }
  std::nth_element(found.begin(), found.begin() + long(windows / 2), found.end());
  return found[windows / 2];
}

// What the file holds, for a failure's message.
std::string wavInfo(const std::string& path) {
  at::WavFile w = at::readWav(path);
  return path + ": " + (w.ok ? "" : "unreadable, ") + std::to_string(w.samples.size()) +
         " samples at " + std::to_string(w.rate) + " Hz, level " +
         std::to_string(at::rmsLevel(w.samples));
}

class ServeAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (!pulse.why().empty()) GTEST_SKIP() << pulse.why();
    if (access("/usr/bin/paplay", X_OK) != 0) GTEST_SKIP() << "paplay is not installed";
  }

  void TearDown() override {
    for (auto& p : players) p->signal(SIGTERM);
  }

  // The server with 6.0 on the suites; its own PulseAudio defaults lead to
  // the test's sound server. The audio logs say when captures start and
  // restart and when senders come and go.
  std::unique_ptr<Server> start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> security = {
        "SecurityTypes=None", "Encryption=RA4_128", "Authentication=None",
        "RsaPrivateKeyFile=" + keys.dir() + "/private.key",
        "Log=*:stderr:30,AudioCaptureRetryer:stderr:100,AudioSender:stderr:100"};
    security.insert(security.end(), more.begin(), more.end());
    auto s = std::make_unique<Server>(
        x, std::vector<std::string>{"StartUI=0"}, freePort(), security, std::string(),
        std::vector<std::pair<std::string, std::string>>{{"PULSE_SERVER", pulse.server()},
                                                         {"PULSE_COOKIE", pulse.cookiePath()}});
    EXPECT_TRUE(s->run.waitForStderr("agent connected")) << s->run.err();
    return s;
  }

  // A WAV file of the tone for `toneSeconds`, then `quietSeconds` of
  // silence, then the tone again for `againSeconds`.
  std::string toneFile(double toneSeconds, double quietSeconds = 0, double againSeconds = 0) {
    std::string path = files.dir() + "/tone" + std::to_string(tones++) + ".wav";
    refviewer::WavWriter w(path, kToneRate, 2, 16);
    size_t frames = 0;
    auto add = [&](double seconds, bool sound) {
      size_t n = size_t(seconds * kToneRate);
      std::vector<int32_t> s = at::sine(kToneHz, kToneRate, n, 2, sound ? 0.5 : 0.0, frames);
      w.write(s);
      frames += n;
    };
    add(toneSeconds, true);
    if (quietSeconds > 0) add(quietSeconds, false);
    if (againSeconds > 0) add(againSeconds, true);
    w.close();
    // The player runs as the sound server's account.
    chmod(files.dir().c_str(), 0755);
    chmod(path.c_str(), 0644);
    return path;
  }

  // Plays the file into the null sink as the sound server's account.
  void play(const std::string& wav) {
    auto p = std::make_unique<RunProgram>();
    p->asUser = pulse.uid();
    p->env = {{"HOME", pulse.home()},
              {"XDG_RUNTIME_DIR", pulse.runtimeDir()},
              {"PULSE_SERVER", pulse.server()}};
    p->start("/usr/bin/paplay", {"-d", aud::PulseDaemon::kSink, wav});
    players.push_back(std::move(p));
  }

  struct ViewerRun {
    int code = -1;
    std::string out, err;
    std::vector<Packet> log;
    std::string wav, wav2;
  };

  // The viewer at 6.0 with an audio line of `codecs` for `forMs` after its
  // first frame, its packets logged and its sound written.
  ViewerRun listen(const Server& server, const std::string& codecs, int forMs,
                   const std::vector<std::string>& extra = {}) {
    RunProgram viewer;
    ViewerRun r;
    r.wav = viewer.dir() + "/first.wav";
    r.wav2 = viewer.dir() + "/second.wav";
    std::string log = viewer.dir() + "/audio.log";
    std::vector<std::string> args = {
        "-proto",    "6.0",     "-transport", "sctp",
        "-suite",    "RA4_128", "-timeout",   std::to_string(forMs + 60000),
        "-audio",    codecs,    "-audiowav",  r.wav,
        "-audiolog", log,       "-audiofor",  std::to_string(forMs)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The sound after a renegotiation goes to a file of its own.
    if (std::find(extra.begin(), extra.end(), "-renegotiate") != extra.end())
      args.insert(args.end(), {"-audiowav2", r.wav2});
    args.push_back("127.0.0.1:" + std::to_string(server.port()));
    viewer.start(REFVIEWER_PATH, args);
    r.code = viewer.wait(forMs / 1000 + 120);
    r.out = viewer.out();
    r.err = viewer.err();
    r.log = readAudioLog(log);
    // The files stay for the checks after the run.
    std::string keep = files.dir() + "/run" + std::to_string(runs++);
    std::rename(viewer.dir().c_str(), keep.c_str());
    r.wav = keep + "/first.wav";
    r.wav2 = keep + "/second.wav";
    return r;
  }

  // The viewer's arguments for a run of `forMs` with its packets logged.
  std::vector<std::string> viewerArgs(const Server& server, const std::string& log, int forMs,
                                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-proto",     "6.0",
                                     "-transport", "sctp",
                                     "-suite",     "RA4_128",
                                     "-timeout",   std::to_string(forMs + 60000),
                                     "-audio",     "opus",
                                     "-audiolog",  log,
                                     "-audiofor",  std::to_string(forMs)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1:" + std::to_string(server.port()));
    return args;
  }

  // Until the viewer's log, written as the packets come, has `count` of
  // them.
  static bool waitForPackets(const std::string& log, size_t count) {
    for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end; sleepMs(100))
      if (readAudioLog(log).size() >= count) return true;
    return false;
  }

  // The streams of a kind at the sound server ("source-outputs" are the
  // recordings, "sink-inputs" the players); -1 when pactl fails.
  int streams(const char* kind = "source-outputs") {
    RunProgram p;
    p.asUser = pulse.uid();
    p.env = {{"HOME", pulse.home()},
             {"XDG_RUNTIME_DIR", pulse.runtimeDir()},
             {"PULSE_SERVER", pulse.server()}};
    p.start("/usr/bin/pactl", {"list", "short", kind});
    if (p.wait(30) != 0) return -1;
    std::istringstream lines(p.out());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    return n;
  }
  int recordings() { return streams(); }

  // Until the sound server has `count` streams of the kind, or the limit.
  bool waitForStreams(int count, int seconds, const char* kind = "source-outputs") {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200))
      if (streams(kind) == count) return true;
    return false;
  }

  Xvfb x;
  aud::PulseDaemon pulse;
  RunProgram keys;
  RunProgram files;
  std::vector<std::unique_ptr<RunProgram>> players;
  int tones = 0;
  int runs = 0;
};

int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

int countOf(const std::vector<Packet>& log, const std::string& encoding) {
  int n = 0;
  for (const Packet& p : log) n += p.encoding == encoding;
  return n;
}

TEST_F(ServeAudioTest, ToneArrivesAsOpusThenAsL16AfterRenegotiation) {
  std::unique_ptr<Server> server = start();
  play(toneFile(120));
  ViewerRun r = listen(*server, "opus", 14000, {"-renegotiate", "6000", "-reaudio", "l16"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << server->run.err();
  EXPECT_GT(countOf(r.log, "opus"), 50) << r.out;
  EXPECT_GT(countOf(r.log, "L16"), 50) << r.out;
  EXPECT_NEAR(toneAtEnd(r.wav, 2.0), kToneHz, kToneHz / 100) << wavInfo(r.wav) << "\n"
                                                             << r.out << players[0]->err();
  EXPECT_NEAR(toneAtEnd(r.wav2, 2.0), kToneHz, kToneHz / 100) << wavInfo(r.wav2) << "\n"
                                                              << r.out << players[0]->err();
}

TEST_F(ServeAudioTest, SilenceAndPauseStopThePacketsUntilSoundAndResume) {
  std::unique_ptr<Server> server = start();
  // Sound, six seconds of silence, sound again: the sender goes quiet two
  // seconds into the silence and marks the first packet of the sound after
  // it.
  // The sound starts once the viewer is in: one slow to start under load
  // would otherwise come in during the silence and see only its end.
  RunProgram viewer;
  std::string log = viewer.dir() + "/audio.log";
  const std::string in = "Connections: authenticated";
  int before = countLines(server->run.err(), in);
  viewer.start(REFVIEWER_PATH, viewerArgs(*server, log, 18000));
  for (auto end = Clock::now() + std::chrono::seconds(120);
       countLines(server->run.err(), in) == before && Clock::now() < end;)
    sleepMs(50);
  play(toneFile(8, 6, 60));
  // The sound back after the silence: the viewer ends its listening (18 s
  // at most) once it has heard a second of it.
  for (auto end = Clock::now() + std::chrono::seconds(18 + 60); Clock::now() < end; sleepMs(100)) {
    std::vector<Packet> heard = readAudioLog(log);
    auto [gap, after] = longestGap(heard);
    if (gap >= 2500 && heard.size() - after > 60) {
      viewer.signal(SIGUSR1);
      break;
    }
  }
  ViewerRun quiet;
  quiet.code = viewer.wait(18 + 120);
  quiet.out = viewer.out();
  quiet.log = readAudioLog(log);
  ASSERT_EQ(quiet.code, 0) << quiet.out << viewer.err() << server->run.err();
  auto [gap, after] = longestGap(quiet.log);
  EXPECT_GE(gap, 2500) << quiet.out;
  ASSERT_GT(after, 0u);
  EXPECT_TRUE(quiet.log[after].marker) << "packet " << after << " of " << quiet.log.size();
  EXPECT_GT(quiet.log.size() - after, 50u);

  // The tone goes on; the viewer pauses the track and resumes it.
  ViewerRun paused =
      listen(*server, "opus", 13000, {"-audiopause", "3000", "-audioresume", "8000"});
  ASSERT_EQ(paused.code, 0) << paused.out << paused.err << server->run.err();
  auto [pauseGap, resumed] = longestGap(paused.log);
  EXPECT_GE(pauseGap, 3000) << paused.out;
  ASSERT_GT(resumed, 0u);
  EXPECT_GT(resumed, 20u);
  EXPECT_GT(paused.log.size() - resumed, 20u);
}

TEST_F(ServeAudioTest, ARestartedSoundServerBringsTheToneBackToTheSameViewer) {
  std::unique_ptr<Server> server = start();
  play(toneFile(120));
  RunProgram viewer;
  std::string wav = viewer.dir() + "/audio.wav", log = viewer.dir() + "/audio.log";
  viewer.start(REFVIEWER_PATH, viewerArgs(*server, log, 60000, {"-audiowav", wav}));
  ASSERT_TRUE(waitForPackets(log, 100)) << viewer.err() << server->run.err();
  pulse.stop(SIGKILL);
  ASSERT_TRUE(server->run.waitForStderr("AudioCaptureRetryer: Restarting")) << server->run.err();
  size_t beforeRestart = readAudioLog(log).size();
  ASSERT_TRUE(pulse.restart()) << pulse.why();
  play(toneFile(120));
  // The server records again and the tone plays: packets before then may
  // be silence (in a busy run the player takes seconds to start).
  ASSERT_TRUE(waitForStreams(1, 60)) << server->run.err();
  ASSERT_TRUE(waitForStreams(1, 60, "sink-inputs"));
  size_t toneFrom = readAudioLog(log).size();
  ASSERT_TRUE(waitForPackets(log, beforeRestart + 100)) << viewer.err() << server->run.err();
  // Enough has come, and the last two seconds, where the tone is measured,
  // lie well past the restart and the tone's start: the viewer ends its
  // listening (60 s at most).
  ASSERT_TRUE(waitForPackets(log, std::max(beforeRestart + 250, toneFrom + 200)))
      << viewer.err() << server->run.err();
  viewer.signal(SIGUSR1);
  ASSERT_EQ(viewer.wait(300), 0) << viewer.out() << viewer.err() << server->run.err();
  std::vector<Packet> packets = readAudioLog(log);
  auto [gap, after] = longestGap(packets);
  EXPECT_GE(gap, 500) << viewer.out() << server->run.err();
  EXPECT_GE(after, 100u);
  EXPECT_NEAR(toneAtEnd(wav, 2.0), kToneHz, kToneHz / 100) << wavInfo(wav) << "\n" << viewer.out();
  // One connection throughout.
  EXPECT_EQ(countLines(server->run.err(), "Connections: connected: "), 1) << server->run.err();
}

TEST_F(ServeAudioTest, AudioEnableTakesTheSourceAwayAndBringsItBack) {
  std::unique_ptr<Server> server = start();
  play(toneFile(120));
  RunProgram viewer;
  std::string log = viewer.dir() + "/audio.log";
  viewer.start(REFVIEWER_PATH, viewerArgs(*server, log, 40000));
  ASSERT_TRUE(waitForPackets(log, 100)) << viewer.err() << server->run.err();
  auto setConfig = [&](const std::string& line) {
    std::string file = files.dir() + "/set.conf";
    std::ofstream(file) << line << "\n";
    RunProgram cmd;
    cmd.env = {{"DISPLAY", x.name()}};
    cmd.start(serverProgram(), {"-virtual", "-setconfig", file});
    EXPECT_EQ(cmd.wait(60), 0) << cmd.err();
  };
  setConfig("AudioEnable=0");
  // The sender goes with the source.
  ASSERT_TRUE(server->run.waitForStderr("AudioSender: Sent ")) << server->run.err();
  size_t withoutSource = readAudioLog(log).size();
  setConfig("AudioEnable=1");
  ASSERT_TRUE(waitForPackets(log, withoutSource + 100)) << viewer.err() << server->run.err();
  viewer.signal(SIGUSR1);
  ASSERT_EQ(viewer.wait(300), 0) << viewer.out() << viewer.err() << server->run.err();
  auto [gap, after] = longestGap(readAudioLog(log));
  EXPECT_GE(gap, 500) << viewer.out();
  EXPECT_GE(after, 100u) << viewer.out();
  EXPECT_EQ(countLines(server->run.err(), "Connections: connected: "), 1) << server->run.err();
}

TEST_F(ServeAudioTest, AViewerThatVanishesLosesItsMediaAndCaptureUntilItIsBack) {
  std::unique_ptr<Server> server = start();
  play(toneFile(300));
  RunProgram viewer;
  std::string log = viewer.dir() + "/audio.log";
  viewer.start(REFVIEWER_PATH, viewerArgs(*server, log, 300000));
  ASSERT_TRUE(waitForPackets(log, 50)) << viewer.err() << server->run.err();
  EXPECT_EQ(recordings(), 1);

  // Stopped, the viewer sends nothing at all: its media stops and the
  // capture goes from the sound server, while its session stays.
  viewer.signal(SIGSTOP);
  auto stopped = Clock::now();
  ASSERT_TRUE(server->run.waitForStderr("media stopped", 90)) << server->run.err();
  RecordProperty("seconds_to_stop",
                 int(std::chrono::duration<double>(Clock::now() - stopped).count()));
  EXPECT_TRUE(waitForStreams(0, 30)) << recordings();

  // Back, it gets both again: sound paced as it is played, not the backlog
  // its socket held.
  viewer.signal(SIGCONT);
  ASSERT_TRUE(server->run.waitForStderr("media resumed", 60)) << server->run.err();
  size_t back = readAudioLog(log).size();
  bool paced = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); !paced && Clock::now() < end;
       sleepMs(100)) {
    std::vector<Packet> now = readAudioLog(log);
    if (now.size() < back + 50) continue;
    // The last 50 packets took, as they arrived, most of the sound they
    // carry (Opus's RTP clock is 48 kHz), however long their frames.
    const Packet &a = now[now.size() - 50], &b = now.back();
    long soundMs = long(uint32_t(b.timestamp - a.timestamp) / 48);
    paced = soundMs > 0 && (b.ms - a.ms) * 10 >= soundMs * 7;
  }
  std::vector<Packet> last = readAudioLog(log);
  std::string span;
  if (last.size() >= 50) {
    const Packet &a = last[last.size() - 50], &b = last.back();
    span = "the last 50: " + std::to_string(b.ms - a.ms) + " ms, sequence " +
           std::to_string(a.seq) + " to " + std::to_string(b.seq) + ", timestamps " +
           std::to_string(a.timestamp) + " to " + std::to_string(b.timestamp);
  }
  EXPECT_TRUE(paced) << last.size() << " packets, " << back << " when resumed; " << span << "\n"
                     << server->run.err();
  EXPECT_TRUE(waitForStreams(1, 30)) << recordings();
  EXPECT_EQ(countLines(server->run.err(), "Connections: connected: "), 1) << server->run.err();
  viewer.signal(SIGTERM);
  viewer.wait(60);
}

}  // namespace
}  // namespace qorSvr
