// Captures from a real sound server of a test account: what is played into
// its sink comes out of the capture, from the device the settings name, as
// the desktop user's or as this process's own server, and a lost server is
// reported and, behind the restart wrapper, comes back.
#include "kqcore/libs/aud/unix/AudioCapturePulse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/aud/AudioCaptureRetryer.h"
#include "kqcore/libs/aud/unix/AudioSourcePulse.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseTone_test.h"

namespace aud {
namespace {

using namespace pulselib;
using P = ChannelPosition;

TEST(FormatFromPulseTest, PositionsChannelsAndSampleFormats) {
  struct Case {
    const char* name;
    SampleFormat sample;
    std::vector<int> map;
    AudioFormat expect;
    int requested;  // the sample format the stream then asks for
  };
  auto fmt = [](uint32_t rate, std::vector<P> positions, uint32_t depth, SampleCoding coding) {
    AudioFormat f;
    f.sampleRate = rate;
    f.channels = uint32_t(positions.size());
    for (size_t i = 0; i < positions.size(); i++) f.positions[i] = positions[i];
    f.depth = depth;
    f.coding = coding;
    return f;
  };
  const auto LE = SampleCoding::IntLittleEndian, BE = SampleCoding::IntBigEndian;
  std::vector<int> fourteen = {kPositionFrontLeft,
                               kPositionFrontRight,
                               kPositionFrontCenter,
                               kPositionLfe,
                               kPositionRearLeft,
                               kPositionRearRight,
                               kPositionSideLeft,
                               kPositionSideRight,
                               12,
                               13,
                               14,
                               15,
                               16,
                               17};
  std::vector<P> twelve = {P::FrontLeft, P::FrontRight, P::FrontCentre, P::None,
                           P::RearLeft,  P::RearRight,  P::SideLeft,    P::SideRight,
                           P::None,      P::None,       P::None,        P::None};
  Case cases[] = {
      {"mono s16le",
       {kSampleS16le, 48000, 1},
       {kPositionMono},
       fmt(48000, {P::FrontCentre}, 16, LE),
       kSampleS16le},
      {"stereo s16be",
       {kSampleS16be, 44100, 2},
       {kPositionFrontLeft, kPositionFrontRight},
       fmt(44100, {P::FrontLeft, P::FrontRight}, 16, BE),
       kSampleS16be},
      {"float32le",
       {kSampleFloat32le, 48000, 2},
       {kPositionSideLeft, kPositionSideRight},
       fmt(48000, {P::SideLeft, P::SideRight}, 32, SampleCoding::Float),
       kSampleFloat32le},
      {"s24le centre pair",
       {kSampleS24le, 96000, 2},
       {kPositionFrontLeftOfCenter, kPositionFrontRightOfCenter},
       fmt(96000, {P::FrontLeftCentre, P::FrontRightCentre}, 24, LE),
       kSampleS24le},
      {"s24be rear",
       {kSampleS24be, 32000, 3},
       {kPositionRearLeft, kPositionRearCenter, kPositionRearRight},
       fmt(32000, {P::RearLeft, P::RearCentre, P::RearRight}, 24, BE),
       kSampleS24be},
      // Formats without a block format of their own: the server converts.
      {"float32be",
       {kSampleFloat32be, 48000, 1},
       {kPositionMono},
       fmt(48000, {P::FrontCentre}, 16, LE),
       kSampleS16le},
      {"s32le",
       {kSampleS32le, 48000, 1},
       {kPositionMono},
       fmt(48000, {P::FrontCentre}, 16, LE),
       kSampleS16le},
      {"u8",
       {kSampleU8, 8000, 1},
       {kPositionMono},
       fmt(8000, {P::FrontCentre}, 16, LE),
       kSampleS16le},
      {"24 in 32",
       {kSampleS24in32le, 48000, 1},
       {kPositionMono},
       fmt(48000, {P::FrontCentre}, 16, LE),
       kSampleS16le},
      // Low frequency and auxiliary channels have no position; at most 12.
      {"14 channels",
       {kSampleS16le, 48000, 14},
       fourteen,
       fmt(48000, twelve, 16, LE),
       kSampleS16le},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SampleFormat sample = k.sample;
    ChannelMap map{};
    map.channels = uint8_t(k.map.size());
    for (size_t i = 0; i < k.map.size(); i++) map.map[i] = k.map[i];
    AudioFormat got = formatFromPulse(sample, map);
    EXPECT_EQ(got, k.expect);
    EXPECT_TRUE(got.isValid());
    EXPECT_EQ(sample.format, k.requested);
    // The stream is asked for what the format describes.
    EXPECT_EQ(sample.channels, got.channels);
    EXPECT_EQ(map.channels, got.channels);
    EXPECT_EQ(sample.rate, k.sample.rate);
  }
}

class AudioCapturePulseTest : public PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped()) return;
    // The captures' own waits: generous, for a loaded machine.
    pulseWaitTimeParam().setParam(60000, 50);
  }
  void TearDown() override {
    stopChild(player_);
    pulseWaitTimeParam().unsetParam(50, true);
    audioCaptureDeviceParam().unsetParam(10, true);
    audioCaptureOutputParam().unsetParam(10, true);
  }

  // The desktop user is the daemon's account; its environment has only the
  // runtime directory, and a HOME that the account's own replaces.
  void serviceMode(AudioSourcePulse& source) {
    plat::StringMap env;
    env[plat::String("XDG_RUNTIME_DIR")] = plat::String(daemon_.runtimeDir().c_str());
    env[plat::String("HOME")] = plat::String("/nonexistent");
    source.setDesktopUser(int(daemon_.uid()), env);
  }

  // Event-loop passes until `done`; false when it never happens.
  bool runUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      manager_.processEvents(1000);
    }
    return true;
  }

  // A 1 kHz tone into the default sink, played by the account.
  void play() {
    if (tone_.empty()) {
      tone_ = daemon_.home() + "/tone.wav";
      ASSERT_TRUE(writeToneWav(tone_, 1000, 48000, 30));
      ASSERT_EQ(chown(tone_.c_str(), daemon_.uid(), daemon_.gid()), 0);
    }
    player_ = startAsAccount(daemon_, {"/usr/bin/paplay", tone_});
    ASSERT_GT(player_, 0);
  }

  // Half a second of the tone arrives, and it is the tone.
  void expectTone(CaptureLog& log) {
    ASSERT_FALSE(log.formats.empty());
    int rate = int(log.formats.back().sampleRate);
    size_t from = log.audible.size();
    ASSERT_TRUE(runUntil([&] { return log.audible.size() >= from + size_t(rate); }))
        << daemon_.log();
    std::vector<float> tail(log.audible.end() - rate / 2, log.audible.end());
    EXPECT_NEAR(toneFrequency(tail, rate), 1000, 10);
  }

  std::string tone_;
  pid_t player_ = -1;
};

TEST_F(AudioCapturePulseTest, DesktopUsersToneIsCaptured) {
  os::TestLogCapture::Route route("AudioCapturePulse:oscap:100");
  AudioSourcePulse source("ktvqserver48x48", true);
  serviceMode(source);
  CaptureLog log;
  std::unique_ptr<AudioCapture> cap = source.createCapture(&log, 10, 500, "kqtest");
  // Told its format before it returned, and paused.
  ASSERT_EQ(log.formats.size(), 1u);
  EXPECT_TRUE(log.formats[0].isValid());
  EXPECT_EQ(log.blocks, 0);
  std::string home = daemon_.home();
  EXPECT_EQ(os::TestLogCapture::instance().count(
                "AudioCapturePulse: User " + std::to_string(daemon_.uid()) + ", connecting to '" +
                daemon_.socketPath() + "' with cookie '" + daemon_.cookiePath() + "'"),
            1);
  EXPECT_EQ(os::TestLogCapture::instance().count("(kqsink.monitor)"), 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("AudioCapturePulse: Format stereo 16-bit int "),
            1);

  cap->setPaused(false);
  cap->setPaused(false);
  ASSERT_NO_FATAL_FAILURE(play());
  ASSERT_NO_FATAL_FAILURE(expectTone(log));
  // Block positions follow on from each other.
  EXPECT_EQ(log.gaps, 0);
  EXPECT_EQ(log.failures, 0);
}

// The monitor of an idle output may run at a latency of seconds; every frame
// of a short tone still arrives, none lost to the record buffer.
TEST_F(AudioCapturePulseTest, EveryFrameOfAShortToneArrives) {
  AudioSourcePulse source("ktvqserver48x48", true);
  serviceMode(source);
  CaptureLog log;
  std::unique_ptr<AudioCapture> cap = source.createCapture(&log, 10, 500, "kqtest");
  cap->setPaused(false);
  std::string tone = daemon_.home() + "/short.wav";
  ASSERT_TRUE(writeToneWav(tone, 1000, 48000, 2));
  ASSERT_EQ(chown(tone.c_str(), daemon_.uid(), daemon_.gid()), 0);
  pid_t player = startAsAccount(daemon_, {"/usr/bin/paplay", tone});
  ASSERT_GT(player, 0);
  int status = 0;
  ASSERT_TRUE(runUntil([&] { return waitpid(player, &status, WNOHANG) == player; }));
  // The player ends when the sink has taken the whole tone; the monitor
  // hands on the rest within its latency.
  size_t expected = 2 * size_t(log.formats.back().sampleRate);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  runUntil(
      [&] { return log.audible.size() >= expected || std::chrono::steady_clock::now() > end; });
  EXPECT_NEAR(double(log.audible.size()), double(expected), double(expected) * 0.05);
}

// Without a desktop user the library's own defaults apply: here the test's
// environment, set before any thread exists.
TEST_F(AudioCapturePulseTest, OwnServerIsCapturedWithoutADesktopUser) {
  setenv("PULSE_SERVER", daemon_.server().c_str(), 1);
  setenv("PULSE_COOKIE", daemon_.cookiePath().c_str(), 1);
  // Left to the program's start: the capture never changes the environment.
  setenv("DISPLAY", ":kqnone", 1);
  AudioSourcePulse source("ktvqserver48x48", true);
  CaptureLog log;
  std::unique_ptr<AudioCapture> cap;
  std::string error = failureOf([&] { cap = source.createCapture(&log, 10, 500, "kqtest"); });
  const char* display = getenv("DISPLAY");
  EXPECT_STREQ(display, ":kqnone");
  unsetenv("PULSE_SERVER");
  unsetenv("PULSE_COOKIE");
  unsetenv("DISPLAY");
  ASSERT_EQ(error, "");
  cap->setPaused(false);
  ASSERT_NO_FATAL_FAILURE(play());
  ASSERT_NO_FATAL_FAILURE(expectTone(log));
}

TEST_F(AudioCapturePulseTest, DeviceIsChosenByNameIndexOrDefault) {
  // A source of its own, made the default input.
  ASSERT_TRUE(runAsAccount(
      daemon_, {"/usr/bin/pactl", "load-module", "module-null-source", "source_name=kqsource"}));
  ASSERT_TRUE(runAsAccount(daemon_, {"/usr/bin/pactl", "set-default-source", "kqsource"}));
  PulseOwner owner{daemon_.uid(), daemon_.gid()};
  PulseProplist props = makePulseProplist(nullptr);
  std::unique_ptr<PulseContext> c =
      PulseContext::connect(*loop_, props.get(), nullptr, daemon_.server().c_str(),
                            daemon_.cookiePath().c_str(), true, &owner);
  PulseSinkInfo sink = c->getSinkInfo(PulseDaemon::kSink);
  std::string sinkIndex = std::to_string(sink.index);
  std::string monitorIndex = std::to_string(sink.monitorSourceIndex);
  c.reset();

  struct Case {
    std::string device;
    bool output;
    std::string expect;  // the source recorded, or the error
  } cases[] = {
      {"", true, "kqsink.monitor"},
      {"", false, "kqsource"},
      {"kqsink", true, "kqsink.monitor"},
      {"+" + sinkIndex, true, "kqsink.monitor"},
      {" " + monitorIndex, false, "kqsink.monitor"},
      {"+" + monitorIndex, false, "kqsink.monitor"},
      {monitorIndex, false, "kqsink.monitor"},
      {"kqsource", false, "kqsource"},
      // Not numbers: looked up by name.
      {monitorIndex + "a", false, "error: PulseAudio source not found: " + monitorIndex + "a"},
      {"-" + sinkIndex, true, "error: PulseAudio sink not found: -" + sinkIndex},
      {"kqsource", true, "error: PulseAudio sink not found: kqsource"},
  };
  AudioSourcePulse source("ktvqserver48x48", true);
  serviceMode(source);
  for (const Case& k : cases) {
    SCOPED_TRACE("device '" + k.device + "' output " + std::to_string(k.output));
    os::TestLogCapture::Route route("AudioCapturePulse:oscap:100");
    audioCaptureDeviceParam().setParam(k.device.c_str(), 10);
    audioCaptureOutputParam().setParam(k.output, 10);
    EXPECT_EQ(source.captureParams().device, plat::String(k.device.c_str()));
    CaptureLog log;
    std::unique_ptr<AudioCapture> cap;
    std::string error = failureOf([&] { cap = source.createCapture(&log, 10, 500, "kqtest"); });
    if (!error.empty()) {
      EXPECT_EQ("error: " + error, k.expect);
      EXPECT_TRUE(log.formats.empty());
      continue;
    }
    EXPECT_EQ(os::TestLogCapture::instance().count("AudioCapturePulse: Started capture from "), 1);
    EXPECT_EQ(os::TestLogCapture::instance().count("(" + k.expect + ")"), 1) << k.expect;
    EXPECT_EQ(log.formats.size(), 1u);
  }
}

// A device of 14 channels in big-endian float, with a low-frequency one.
TEST_F(AudioCapturePulseTest, WideDeviceIsRecordedAsTwelveSixteenBitChannels) {
  ASSERT_TRUE(runAsAccount(
      daemon_, {"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=kqwide",
                "format=float32be", "rate=48000", "channels=14",
                "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,"
                "side-left,side-right,aux0,aux1,aux2,aux3,aux4,aux5"}));
  AudioSourcePulse source("ktvqserver48x48", true);
  serviceMode(source);
  audioCaptureDeviceParam().setParam("kqwide", 10);
  CaptureLog log;
  std::unique_ptr<AudioCapture> cap = source.createCapture(&log, 10, 500, "kqtest");
  ASSERT_EQ(log.formats.size(), 1u);
  const AudioFormat& f = log.formats[0];
  EXPECT_EQ(f.channels, 12u);
  EXPECT_EQ(f.depth, 16u);
  EXPECT_EQ(f.coding, SampleCoding::IntLittleEndian);
  EXPECT_EQ(f.positions[2], P::FrontCentre);
  EXPECT_EQ(f.positions[3], P::None);
  EXPECT_EQ(f.positions[7], P::SideRight);
  cap->setPaused(false);
  // The stream runs: its blocks are whole frames of that format.
  ASSERT_TRUE(runUntil([&] { return log.next >= 4800; }));
  EXPECT_EQ(log.gaps, 0);
}

TEST_F(AudioCapturePulseTest, LostServerFailsTheCaptureAndTheRetryerBringsItBack) {
  os::TestLogCapture::Route route("AudioCapturePulse:oscap:100");
  AudioSourcePulse source("ktvqserver48x48", true);
  serviceMode(source);
  CaptureLog direct;
  std::unique_ptr<AudioCapture> cap = source.createCapture(&direct, 10, 500, "kqdirect");
  CaptureLog log;
  auto retryer = std::make_unique<AudioCaptureRetryer>(&source, &log, 10, 500, "kqtest");
  ASSERT_TRUE(retryer->hasCapture());
  retryer->setPaused(false);
  cap->setPaused(false);
  ASSERT_NO_FATAL_FAILURE(play());
  ASSERT_NO_FATAL_FAILURE(expectTone(log));

  daemon_.stop(SIGKILL);
  stopChild(player_);
  player_ = -1;
  ASSERT_TRUE(runUntil([&] { return direct.failures > 0 && !retryer->hasCapture(); }));
  // Each loss is told with its reason (the retryer's own capture too).
  EXPECT_GT(os::TestLogCapture::instance().count("AudioCapturePulse: Connection failed (state ") +
                os::TestLogCapture::instance().count("AudioCapturePulse: Stream failed (state "),
            direct.failures);
  // The retryer keeps its failures to itself.
  EXPECT_EQ(log.failures, 0);
  // A lost stream cannot be corked.
  EXPECT_EQ(failureOf([&] { cap->setPaused(true); }).rfind("pa_stream_cork: ", 0), 0u);
  cap.reset();

  ASSERT_TRUE(daemon_.restart()) << daemon_.why();
  ASSERT_TRUE(runUntil([&] { return retryer->hasCapture(); }));
  ASSERT_NO_FATAL_FAILURE(play());
  ASSERT_NO_FATAL_FAILURE(expectTone(log));
  retryer.reset();
}

TEST_F(AudioCapturePulseTest, CookieOutsideTheUsersReachIsRefused) {
  if (geteuid() == 0 && daemon_.uid() == 0) GTEST_SKIP() << "needs a desktop user other than root";
  std::string secret = "/tmp/kqpulse-secret-" + std::to_string(getpid());
  FILE* f = fopen(secret.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(std::string(256, 's').c_str(), f);
  fclose(f);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string link = daemon_.home() + "/cookie-link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  struct Case {
    std::string cookie;
    std::string expect;
  } cases[] = {
      {link, "PulseAudio cookie " + link + " refused: Too many levels of symbolic links"},
      {secret, "PulseAudio cookie " + secret + " refused: Permission denied"},
  };
  AudioSourcePulse source("ktvqserver48x48", true);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cookie);
    plat::StringMap env;
    env[plat::String("XDG_RUNTIME_DIR")] = plat::String(daemon_.runtimeDir().c_str());
    env[plat::String("PULSE_COOKIE")] = plat::String(k.cookie.c_str());
    source.setDesktopUser(int(daemon_.uid()), env);
    CaptureLog log;
    EXPECT_EQ(failureOf([&] { source.createCapture(&log, 10, 500, "kqtest"); }), k.expect);
    EXPECT_TRUE(log.formats.empty());
  }
  unlink(secret.c_str());
}

TEST(AudioSourcePulseUserTest, UnknownDesktopUserIsAClearError) {
  AudioSourcePulse source("ktvqserver48x48", true);
  source.setDesktopUser(2147483000, plat::StringMap());
  CaptureLog log;
  io::FdSelectManager manager;
  EXPECT_EQ(failureOf([&] { source.createCapture(&log, 10, 500, "kqtest"); }),
            "getpwuid(2147483000): account not found");
  EXPECT_TRUE(log.formats.empty());
}

// A missing client library makes every capture fail with the reason.
TEST(AudioCapturePulseDeathTest, MissingLibraryIsAClearError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pulsePathParam().setParam("/nonexistent/libpulse.so.0", 50);
        io::FdSelectManager manager;
        AudioSourcePulse source("ktvqserver48x48", true);
        CaptureLog log;
        int failures = 1;
        try {
          source.createCapture(&log, 10, 500, "kqtest");
        } catch (const plat::DynamicFnLoadFailed& e) {
          fprintf(stderr, "%s\n", e.str());
          failures = 0;
        }
        fflush(stderr);
        _exit(failures + int(log.formats.size()));
      },
      ::testing::ExitedWithCode(0),
      "Function pa_.* not found in /nonexistent/libpulse.so.0 library");
}

}  // namespace
}  // namespace aud
