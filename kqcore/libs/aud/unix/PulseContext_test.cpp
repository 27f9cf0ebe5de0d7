// The context and stream wrappers against a real sound server of a test
// account, reached as that account when the test runs as root.
#include "kqcore/libs/aud/unix/PulseContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/aud/unix/PulseDaemon_test.h"
#include "kqcore/libs/aud/unix/PulseDiscovery.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseProplist.h"
#include "kqcore/libs/aud/unix/PulseStream.h"

namespace aud {
namespace {

using namespace pulselib;

struct StateLog : PulseContext::StateCallback, PulseStream::ReadCallback {
  void contextStateChanged(PulseContext*) override { contextChanges++; }
  void streamReadable(PulseStream*, size_t bytes) override {
    // The first call fails: that must end at the library's edge.
    if (!failed) {
      failed = 1;
      throw plat::Exception("no room for the audio");
    }
    readable += bytes;
  }
  int contextChanges = 0;
  int failed = 0;
  size_t readable = 0;
};

class PulseContextTest : public PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    owner_ = {daemon_.uid(), daemon_.gid()};
  }

  std::unique_ptr<PulseContext> connect() {
    PulseProplist props = makePulseProplist("kq-icon");
    return PulseContext::connect(*loop_, props.get(), &log_, daemon_.server().c_str(),
                                 daemon_.cookiePath().c_str(), true, &owner_);
  }

  PulseOwner owner_{};
  StateLog log_;
};

TEST_F(PulseContextTest, FindsTheAccountsServerFromItsEnvironment) {
  plat::StringMap env;
  env[plat::String("HOME")] = plat::String(daemon_.home().c_str());
  std::string runtime = "/run/user/" + std::to_string(daemon_.uid());
  env[plat::String("XDG_RUNTIME_DIR")] = plat::String(runtime.c_str());
  EXPECT_EQ(std::string(findPulseSocket(env, daemon_.uid()).c_str()), daemon_.socketPath());
  EXPECT_EQ(std::string(findPulseCookie(env).c_str()), daemon_.cookiePath());
  // Without XDG_RUNTIME_DIR the uid finds the same directory.
  env.erase(plat::String("XDG_RUNTIME_DIR"));
  EXPECT_EQ(std::string(findPulseSocket(env, daemon_.uid()).c_str()), daemon_.socketPath());
  // The socket of one account is never taken for another's.
  if (geteuid() == 0) {
    EXPECT_EQ(failureOf([&] {
                env[plat::String("XDG_RUNTIME_DIR")] = plat::String(runtime.c_str());
                findPulseSocket(env, 65534);
              }),
              "No PulseAudio socket at " + daemon_.socketPath());
  }
}

TEST_F(PulseContextTest, FindsTheSinkItsMonitorAndTheServer) {
  std::unique_ptr<PulseContext> c = connect();
  EXPECT_EQ(c->state(), kContextReady);

  PulseServerInfo server = c->getServerInfo();
  EXPECT_FALSE(server.serverName.empty());
  EXPECT_STREQ(server.defaultSinkName.c_str(), PulseDaemon::kSink);

  PulseSinkInfo sink = c->getSinkInfo(PulseDaemon::kSink);
  EXPECT_STREQ(sink.name.c_str(), PulseDaemon::kSink);
  ASSERT_FALSE(sink.monitorSourceName.empty());
  EXPECT_GT(sink.sampleFormat.rate, 0u);

  // By name, and by its index written in the ways strtoul reads.
  PulseSourceInfo monitor = c->getSourceInfo(sink.monitorSourceName);
  EXPECT_EQ(monitor.index, sink.monitorSourceIndex);
  for (std::string prefix : {"", " ", "+"}) {
    std::string text = prefix + std::to_string(monitor.index);
    SCOPED_TRACE(text);
    EXPECT_STREQ(c->getSourceInfo(text.c_str()).name.c_str(), monitor.name.c_str());
    EXPECT_STREQ(c->getSinkInfo((prefix + std::to_string(sink.index)).c_str()).name.c_str(),
                 PulseDaemon::kSink);
  }

  EXPECT_EQ(failureOf([&] { c->getSinkInfo("kqnosuch"); }), "PulseAudio sink not found: kqnosuch");
  EXPECT_EQ(failureOf([&] { c->getSourceInfo("4000000000"); }),
            "PulseAudio source not found: 4000000000");
  // The connection was never lost.
  EXPECT_EQ(log_.contextChanges, 0);
}

TEST_F(PulseContextTest, RecordsFromTheMonitorSource) {
  os::TestLogCapture::Route route("PulseApi:oscap:0");
  std::unique_ptr<PulseContext> c = connect();
  PulseSinkInfo sink = c->getSinkInfo(PulseDaemon::kSink);
  SampleFormat sample{3 /* signed 16-bit little-endian */, 48000, 2};
  PulseProplist props = makePulseProplist(nullptr);
  setPulseMediaRole(props.get());
  PulseStream stream(*c, "kqtest", sample, nullptr, props.get());
  stream.setReadCallback(&log_);
  ASSERT_EQ(pa_stream_connect_record()(stream.get(), sink.monitorSourceName, nullptr, 0), 0);
  stream.waitReady();
  // The null sink's monitor gives silence for as long as it runs.
  size_t got = 0;
  PulseWait wait(*loop_);
  while (got == 0) {
    wait.step();
    for (PulseStream::Fragment f = stream.peek(); f.bytes; f = stream.peek()) {
      got += f.bytes;
      stream.drop();
    }
  }
  // The failing callback was told once, and later ones went on.
  while (log_.readable == 0) wait.step();
  EXPECT_EQ(log_.failed, 1);
  EXPECT_EQ(os::TestLogCapture::instance().count("PulseApi: streamReadable: no room for the audio"),
            1);
  EXPECT_EQ(got % 4, 0u);
  stream.setReadCallback(nullptr);
}

TEST_F(PulseContextTest, RefusedConnectionsEndCleanly) {
  PulseProplist props = makePulseProplist(nullptr);
  struct Case {
    const char* name;
    std::string server;
    std::string cookie;
    std::string expect;
  } cases[] = {
      // Another cookie: the server refuses the client.
      {"wrong cookie", daemon_.server(), daemon_.home() + "/wrong", "PulseAudio bad state 5"},
      {"no cookie", daemon_.server(), daemon_.home() + "/missing",
       "PulseAudio cookie " + daemon_.home() + "/missing refused: No such file or directory"},
      // Root reaches the account's server only through its socket.
      {"not a socket", "tcp:127.0.0.1", daemon_.cookiePath(),
       "PulseAudio socket tcp:127.0.0.1 refused: not an absolute path"},
  };
  {
    // Made as the account: its home is the account's alone.
    PulseFsIdentity as(owner_);
    FILE* f = fopen((daemon_.home() + "/wrong").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(256, 'w').c_str(), f);
    fclose(f);
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(failureOf([&] {
                PulseContext::connect(*loop_, props.get(), &log_, k.server.c_str(),
                                      k.cookie.c_str(), true, &owner_);
              }),
              k.expect);
  }
  // Nothing of the failed attempts stays registered.
  EXPECT_EQ(loop_->ioEventCount(), 0u);
  // And a good one still works afterwards.
  EXPECT_EQ(connect()->state(), kContextReady);
}

// A library without the cookie loader is unusable: the cookie never goes
// through the process environment instead.
TEST(PulseCookieLoaderDeathTest, LibraryWithoutTheLoaderIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pulsePathParam().setParam(KQ_FAKE_PULSE, 50);
        io::FdSelectManager manager;
        PulseMainloop loop;
        int failures = pulseAvailable() ? 0 : 1;
        try {
          PulseContext::connect(loop, nullptr, nullptr, "unix:/nonexistent/native",
                                "/nonexistent/cookie", true);
          failures++;
        } catch (const plat::DynamicFnLoadFailed& e) {
          fprintf(stderr, "%s\n", e.str());
        }
        if (getenv("PULSE_COOKIE")) failures++;
        fflush(stderr);
        _exit(failures);
      },
      ::testing::ExitedWithCode(0),
      "Function pa_context_load_cookie_from_file not found in .*kqfakepulse.* library");
}

// DISPLAY leaves the environment once, at start, and stays known.
TEST(PulseDisplayDeathTest, DisplayIsTakenFromTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":77", 1);
        takeDisplayFromEnvironment();
        setenv("DISPLAY", ":78", 1);
        takeDisplayFromEnvironment();
        bool ok = startupDisplay() && std::string(startupDisplay()) == ":77";
        // A second call changes nothing.
        ok = ok && std::string(getenv("DISPLAY")) == ":78";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":77", 1);
        takeDisplayFromEnvironment();
        _exit(getenv("DISPLAY") == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace aud
