/*
 * Drives the retryer against a scripted source and a fake clock, so that delays of minutes run at
 * once and can be checked to the millisecond. The source records the time of each attempt and
 * plays an error or a capture, the consumer records what reaches it, and log lines are captured
 * for comparison. A test sets the script, makes the retryer, and then moves the clock, because
 * timers fire only while the loop runs. Tests reach into the live capture to report failures or
 * blocks as a real one would.
 */
#include "kqcore/libs/aud/AudioCaptureRetryer.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/aud/AudioTestFormats_test.h"

namespace aud {
namespace {

using P = ChannelPosition;

// One clock for all tests; the fixture sets it again for each.
plat::Time& fakeNow() {
  static plat::Time now = 0;
  return now;
}
plat::Time readFakeNow() {
  return fakeNow();
}
int64_t nowMs() {
  return fakeNow() / plat::kTimeUnitsPerMs;
}

// The retryer's lines since the last call, as "<level> <text>".
std::vector<std::string> takeLog() {
  std::vector<std::string> out;
  // Keeps only the retryer's own lines, but the clear below discards those of other sources too.
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.src == "AudioCaptureRetryer") out.push_back(std::to_string(l.level) + " " + l.text);
  iotest::CaptureDest::instance().clear();
  return out;
}

class FakeSource;

class FakeCapture : public AudioCapture {
 public:
  FakeCapture(FakeSource* source, AudioCaptureCallback* cb) : source(source), cb(cb) {}
  // Defined after FakeSource, whose members it uses.
  ~FakeCapture() override;
  void setPaused(bool p) override {
    // Throws before `paused` changes, so a refused call leaves the old state to be seen.
    if (failSetPaused) throw plat::Exception("device busy");
    paused = p;
  }
  FakeSource* source;
  AudioCaptureCallback* cb;
  // The retryer relies on a new capture being paused until it says otherwise.
  bool paused = true;
  bool failSetPaused = false;
};

// Each createCapture takes the next scripted outcome: an error, or a capture
// that reports a format while it is created (the last outcome repeats).
class FakeSource : public AudioSource {
 public:
  struct Outcome {
    const char* error;  // null: success
    const char* type;
    AudioFormat format;
  };
  std::unique_ptr<AudioCapture> createCapture(AudioCaptureCallback* cb, int targetMs, int maxMs,
                                              const char* name) override {
    // Noted before the outcome is known, so failed attempts count too.
    attempts.push_back(nowMs());
    lastTargetMs = targetMs;
    lastMaxMs = maxMs;
    lastName = name ? name : "(null)";
    Outcome o = script.front();
    if (script.size() > 1) script.pop_front();
    // The type "std" picks an exception that is not a plat::Exception, the kind the retryer does
    // not handle itself.
    if (o.error && o.type && std::string(o.type) == "std") throw std::runtime_error(o.error);
    if (o.error) {
      plat::Exception e(o.error);
      if (o.type) e.setType(o.type);
      throw e;
    }
    auto cap = std::make_unique<FakeCapture>(this, cb);
    live = cap.get();
    // The report comes while createCapture is still running, so the retryer does not hold the
    // capture yet. A pause made in answer can only be remembered, and startCapture looks at it
    // once the call returns.
    cb->formatChanged(o.format);
    return cap;
  }
  // Replaces the script with a single outcome, which then repeats for every attempt.
  void fail(const char* error, const char* type = nullptr) { script = {{error, type, {}}}; }
  void succeed(const AudioFormat& f) { script = {{nullptr, nullptr, f}}; }

  std::deque<Outcome> script{{"not running", "PulseError", {}}};
  std::vector<int64_t> attempts;
  FakeCapture* live = nullptr;
  int lastTargetMs = 0, lastMaxMs = 0;
  std::string lastName;
};

FakeCapture::~FakeCapture() {
  // Clears `live` only if it still points here, so the end of an older capture cannot hide a newer
  // one.
  if (source->live == this) source->live = nullptr;
}

class Consumer : public AudioCaptureCallback {
 public:
  void formatChanged(const AudioFormat& f) override { formats.push_back(f); }
  void audioCaptured(const void*, int frames, uint64_t) override { this->frames += frames; }
  // Counted only to show that no failure gets through to the consumer.
  void captureFailed() override { failures++; }
  std::vector<AudioFormat> formats;
  int frames = 0;
  int failures = 0;
};

const AudioFormat kMono44 = test::fmt(44100, {P::FrontCentre});

class AudioCaptureRetryerTest : public testing::Test {
 protected:
  AudioCaptureRetryerTest() {
    // The clock has to be in place before a retryer starts any timer.
    loop.timerManager().setClock(&readFakeNow);
    fakeNow() = 1000 * plat::kTimeUnitsPerSec;
  }
  // The retryer goes first, while the loop with its timers and the source it is registered with
  // still exist.
  ~AudioCaptureRetryerTest() override { retryer.reset(); }
  void make() {
    // The maximum of 10 is below the target of 20 on purpose; the retryer raises it to 20.
    retryer = std::make_unique<AudioCaptureRetryer>(&source, &consumer, 20, 10, "desktop");
  }
  // Moves the fake clock in 1-ms steps, running the loop at each.
  void advance(int ms) {
    // Single steps let each timer fire in the very millisecond it is due. One large jump would run
    // it late and spoil the measured gaps.
    for (int i = 0; i < ms; i++) {
      fakeNow() += plat::kTimeUnitsPerMs;
      loop.processEvents(0);
    }
  }
  iotest::ScopedLog log{"AudioCaptureRetryer:iotest:100"};
  io::FdSelectManager loop;
  FakeSource source;
  Consumer consumer;
  std::unique_ptr<AudioCaptureRetryer> retryer;
};

TEST_F(AudioCaptureRetryerTest, FailedStartsBackOffAndEachDistinctErrorIsLoggedOnce) {
  make();
  // The consumer always knows a format, and nothing is retried while paused.
  ASSERT_EQ(consumer.formats.size(), 1u);
  EXPECT_EQ(consumer.formats[0], AudioFormat::defaultFormat());
  EXPECT_EQ(source.lastMaxMs, 20);  // at least the block duration
  EXPECT_EQ(source.lastName, "desktop");
  advance(5000);
  EXPECT_EQ(source.attempts.size(), 1u);
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{"30 Failed to start capture: [PulseError] not running"});

  int64_t resumed = nowMs();
  // Resuming without a capture waits 500 ms, and each failure after that doubles the last interval
  // up to 64000.
  retryer->setPaused(false);
  // The first eight gaps add up to 127500 ms and two more of 64000 make 255500, so all ten
  // expected gaps fit into 300000.
  advance(300000);
  std::vector<int64_t> gaps;
  int64_t prev = resumed;
  for (size_t i = 1; i < source.attempts.size(); i++) {
    gaps.push_back(source.attempts[i] - prev);
    prev = source.attempts[i];
  }
  const std::vector<int64_t> expected = {500,   1000,  2000,  4000,  8000,
                                         16000, 32000, 64000, 64000, 64000};
  ASSERT_GE(gaps.size(), expected.size());
  EXPECT_EQ(std::vector<int64_t>(gaps.begin(), gaps.begin() + long(expected.size())), expected);
  // The error that was logged while paused repeats at every attempt and must not show up at this
  // level again.
  for (const std::string& line : takeLog())
    EXPECT_EQ(line.rfind("30 ", 0), std::string::npos) << line;

  // A new error is logged, the old one again after it, and an error equal to
  // the last logged one never, even after a success in between.
  source.fail("no such device");
  // No wait between attempts is longer than 64 s, so this holds at least one attempt with the new
  // error.
  advance(64000);
  source.fail("not running", "PulseError");
  advance(64000);
  source.succeed(kMono44);
  advance(64000);
  ASSERT_TRUE(retryer->hasCapture());
  source.fail("not running", "PulseError");
  source.live->cb->captureFailed();
  advance(70000);
  std::vector<std::string> info;
  for (const std::string& line : takeLog())
    if (line.rfind("30 ", 0) == 0) info.push_back(line);
  EXPECT_EQ(info,
            (std::vector<std::string>{"30 Failed to start capture: no such device",
                                      "30 Failed to start capture: [PulseError] not running"}));
}

TEST_F(AudioCaptureRetryerTest, LostCapturesRestartAfterHalfASecond) {
  enum Way { FailureReport, SourceChange, ResumeError };
  struct {
    const char* what;
    Way way;
  } cases[] = {
      {"failure report", FailureReport},
      {"source change from another thread", SourceChange},
      {"resume error", ResumeError},
  };
  for (const auto& c : cases) {
    source.succeed(kMono44);
    // The source and consumer serve all cases, so their records are emptied before each new
    // retryer.
    source.attempts.clear();
    consumer.formats.clear();
    make();
    ASSERT_TRUE(retryer->hasCapture()) << c.what;
    retryer->setPaused(false);
    // Stretch the back-off first: a lost capture still restarts after 500 ms.
    FakeCapture* first = source.live;
    switch (c.way) {
      case FailureReport:
        // The report only starts a timer of 0 ms, since destroying a capture inside its own call
        // would pull the object from under it. The step of 1 ms lets that timer run.
        first->cb->captureFailed();
        EXPECT_TRUE(retryer->hasCapture()) << "destroyed inside its own call: " << c.what;
        advance(1);
        break;
      case SourceChange: {
        std::thread other([&] { source.notifySourceChanged(); });
        other.join();
        // The notice from the other thread arrives as a wake-up of the loop and not through a
        // timer, so the loop is run until it has been handled instead of moving the clock.
        ASSERT_TRUE(iotest::runUntil(loop, [&] { return !retryer->hasCapture(); })) << c.what;
        break;
      }
      case ResumeError:
        // A pause has to come first, because setPaused returns at once when the state does not
        // change. The resume then throws and the capture is gone before the call returns.
        retryer->setPaused(true);
        first->failSetPaused = true;
        retryer->setPaused(false);
        break;
    }
    ASSERT_FALSE(retryer->hasCapture()) << c.what;
    int64_t lost = nowMs();
    advance(600);
    ASSERT_EQ(source.attempts.size(), 2u) << c.what;
    // The attempt is due exactly 500 ms after the loss; the 600 above only leave room for it.
    EXPECT_EQ(source.attempts[1] - lost, 500) << c.what;
    EXPECT_TRUE(retryer->hasCapture()) << c.what;
    retryer.reset();
  }
}

TEST_F(AudioCaptureRetryerTest, NothingRestartsWhilePaused) {
  source.succeed(kMono44);
  make();
  FakeCapture* first = source.live;
  first->failSetPaused = true;
  retryer->setPaused(false);  // fails: the capture goes, a restart is due
  EXPECT_FALSE(retryer->hasCapture());
  // Cancels the restart that the failed resume set up, so the ten seconds that follow bring no
  // attempt.
  retryer->setPaused(true);
  advance(10000);
  EXPECT_EQ(source.attempts.size(), 1u);
  std::vector<std::string> lines = takeLog();
  ASSERT_FALSE(lines.empty());
  // The first line is the error; the restart may add a debug line after it.
  EXPECT_EQ(lines[0], "30 Failed to pause/resume capture: device busy");
  // Even an explicit resume goes through the restart delay and does not create the capture on the
  // spot.
  retryer->setPaused(false);
  advance(500);
  EXPECT_EQ(source.attempts.size(), 2u);
}

TEST_F(AudioCaptureRetryerTest, ReleasedCaptureGoesUntilResumedAndThenPlaysOn) {
  source.succeed(kMono44);
  make();
  retryer->setPaused(false);
  ASSERT_NE(source.live, nullptr);
  // Unlike a pause, this destroys the capture at once, which clears `live`.
  retryer->release();
  EXPECT_EQ(source.live, nullptr);
  // Failures and source changes bring nothing back while released.
  advance(10000);
  EXPECT_EQ(source.attempts.size(), 1u);
  EXPECT_EQ(source.live, nullptr);
  // A pause changes nothing; resuming brings a capture of the same format,
  // which plays on without waiting for the consumer.
  retryer->setPaused(true);
  // release() already left the retryer paused, so the call above does nothing and this one is a
  // real change that starts the delay.
  retryer->setPaused(false);
  advance(500);
  ASSERT_NE(source.live, nullptr);
  EXPECT_EQ(source.attempts.size(), 2u);
  // The format equals the one last told to the consumer, so the retryer never pauses itself and
  // resumes the new capture on its own.
  EXPECT_FALSE(source.live->paused);
  EXPECT_EQ(consumer.formats.back(), kMono44);
}

TEST_F(AudioCaptureRetryerTest, RestartWithTheSameFormatKeepsPlaying) {
  const AudioFormat stereo48 = AudioFormat::defaultFormat();
  AudioFormat samePlusNoise = kMono44;
  // A mono format has one meaningful position, so a difference in the fourth must not count as a
  // change.
  samePlusNoise.positions[3] = P::RearLeft;  // beyond the channels: no meaning
  struct {
    const char* what;
    AudioFormat first, second;
    bool playsOn;
  } cases[] = {
      {"same format", kMono44, kMono44, true},
      {"same format in every field that counts", kMono44, samePlusNoise, true},
      {"another format waits for the consumer", kMono44, stereo48, false},
      {"first start failed, then the default format", AudioFormat(), stereo48, true},
      {"first start failed, then another format", AudioFormat(), kMono44, false},
  };
  for (const auto& c : cases) {
    // A first format without channels marks the cases in which the first start fails and the
    // consumer is told the default format instead.
    if (c.first.channels)
      source.succeed(c.first);
    else
      source.fail("not running");
    consumer.formats.clear();
    make();
    retryer->setPaused(false);
    // Gets rid of the working capture. In the other cases there is none, and the resume above has
    // already set a restart going.
    if (source.live) {
      source.live->cb->captureFailed();
      advance(1);
    }
    ASSERT_FALSE(retryer->hasCapture()) << c.what;
    source.succeed(c.second);
    // Covers the 500 ms delay in both kinds of case.
    advance(1000);
    ASSERT_NE(source.live, nullptr) << c.what;
    // One format from the first start, reported or default, and one from the restart. The consumer
    // is told again even when nothing changed.
    ASSERT_EQ(consumer.formats.size(), 2u) << c.what;
    EXPECT_EQ(consumer.formats.back(), c.second) << c.what;
    // A changed format pauses the retryer during the restart, so the new capture is left as it
    // began.
    EXPECT_EQ(source.live->paused, !c.playsOn) << c.what;
    // After a change the consumer resumes once it has taken the new format.
    retryer->setPaused(false);
    EXPECT_FALSE(source.live->paused) << c.what;
    retryer.reset();
  }
}

TEST_F(AudioCaptureRetryerTest, PassesBlocksOnAndUnregistersWhenDestroyed) {
  source.succeed(kMono44);
  make();
  retryer->setPaused(false);
  unsigned char block[40] = {};
  // Goes in through the callback the capture was given, which is the retryer, and has to come out
  // at the consumer.
  source.live->cb->audioCaptured(block, 20, 0);
  EXPECT_EQ(consumer.frames, 20);
  EXPECT_EQ(consumer.failures, 0);  // failures stay with the retryer
  source.live->cb->captureFailed();
  EXPECT_EQ(consumer.failures, 0);
  // The failure reported above is still waiting on its timer here, so this also covers destruction
  // with a timer pending.
  retryer.reset();
  EXPECT_EQ(source.live, nullptr);
  source.notifySourceChanged();  // no callback left behind
}

TEST_F(AudioCaptureRetryerTest, OtherExceptionsPassThroughAndLeaveNoRegistration) {
  source.fail("out of memory", "std");
  // The constructor throws, so the destructor does not run and the constructor itself has to take
  // back the registration made before the first start.
  EXPECT_THROW(make(), std::runtime_error);
  EXPECT_EQ(retryer, nullptr);
  source.notifySourceChanged();  // nothing registered is called
  // The source's destructor would find a registration left behind fatal.
}

}  // namespace
}  // namespace aud
