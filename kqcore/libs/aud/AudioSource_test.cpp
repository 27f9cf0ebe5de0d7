/*
 * Checks the callback list of a source: the order of calls, repeated and unknown registrations,
 * and the assertion that the list is empty at destruction.
 */
#include "kqcore/libs/aud/AudioSource.h"

#include <gtest/gtest.h>

#include <string>

namespace aud {
namespace {

class NoCaptures : public AudioSource {
 public:
  std::unique_ptr<AudioCapture> createCapture(AudioCaptureCallback*, int, int,
                                              const char*) override {
    return nullptr;
  }
};

struct Recorder : AudioSource::Callback {
  Recorder(std::string* log, char id) : log(log), id(id) {}
  void sourceChanged() override { *log += id; }
  std::string* log;
  char id;
};

TEST(AudioSourceTest, CallbacksInRegistrationOrder) {
  std::string log;
  Recorder a(&log, 'a'), b(&log, 'b');
  NoCaptures source;
  source.registerCallback(&a, true);
  source.registerCallback(&b, true);
  // The same callback may be registered twice and is then called twice, in its places in the list:
  // a, b, a.
  source.registerCallback(&a, true);
  source.notifySourceChanged();
  EXPECT_EQ(log, "aba");
  // Removing takes the first registration; an unknown one changes nothing.
  Recorder c(&log, 'c');
  source.registerCallback(&c, false);
  source.registerCallback(&a, false);
  // The list is now b, a, so this round appends "ba" to the earlier "aba".
  source.notifySourceChanged();
  EXPECT_EQ(log, "ababa");
  source.registerCallback(&a, false);
  source.registerCallback(&b, false);
  source.notifySourceChanged();
  EXPECT_EQ(log, "ababa");
}

TEST(AudioSourceTest, DestroyedWithACallbackLeftIsFatal) {
  std::string log;
  Recorder a(&log, 'a');
  // The inner block ends the source's life while the callback is still registered; the death test
  // runs it in a child process.
  EXPECT_DEATH(
      {
        NoCaptures source;
        source.registerCallback(&a, true);
      },
      "Assertion 'cbs.empty\\(\\)' failed");
}

}  // namespace
}  // namespace aud
