#include "kqcore/libs/aud/unix/PulseBindings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace aud {
namespace {

using namespace pulselib;

// The bindings are made once per process, so the missing library is tried in
// a child of its own.
TEST(PulseBindingsDeathTest, MissingLibraryMakesAudioUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        os::TestLogCapture::Route route("PulseApi:oscap:0");
        pulsePathParam().setParam("/nonexistent/libpulse-kq.so.0", 50);
        int failures = 0;
        if (pulseAvailable()) failures++;
        // Asked again: still unavailable, and said only once.
        if (pulseAvailable()) failures++;
        if (os::TestLogCapture::instance().count("PulseApi: ") != 1) failures++;
        for (const std::string& line : os::TestLogCapture::instance().lines())
          fprintf(stderr, "%s\n", line.c_str());
        try {
          pa_context_get_state();
          failures++;
        } catch (const plat::DynamicFnLoadFailed& e) {
          fprintf(stderr, "%s\n", e.str());
        }
        // A failure's text needs no library either.
        PulseError error("pa_context_connect", 6);
        fprintf(stderr, "%s [%s]\n", error.str(), error.type());
        fflush(stderr);
        _exit(failures);
      },
      ::testing::ExitedWithCode(0),
      "PulseApi: PulseAudio client library not found \\(/nonexistent/libpulse-kq.so.0\\): audio "
      "is unavailable\n"
      "Function pa_context_get_state not found in /nonexistent/libpulse-kq.so.0 library\n"
      "pa_context_connect: unknown error \\(6\\) \\[PulseError\\]");
}

TEST(PulseBindingsTest, InstalledLibraryIsBoundFromTheDefaultList) {
  EXPECT_STREQ(pulsePathParam().c_str(), "pulse[0]");
  EXPECT_STREQ(libs(), "pulse[0]");
  if (!pulseAvailable()) GTEST_SKIP() << "no PulseAudio client library";
  const char* version = pa_get_library_version()();
  ASSERT_NE(version, nullptr);
  EXPECT_GT(std::strlen(version), 0u);
  // The library's own texts reach the failures.
  PulseError error("pa_context_connect", 6);
  EXPECT_STRNE(error.str(), "pa_context_connect: unknown error (6)");
  EXPECT_EQ(std::strncmp(error.str(), "pa_context_connect: ", 20), 0);
  EXPECT_EQ(error.code(), 6);
  EXPECT_STREQ(PulseCancelled("x").type(), "PulseCancelled");
}

}  // namespace
}  // namespace aud
