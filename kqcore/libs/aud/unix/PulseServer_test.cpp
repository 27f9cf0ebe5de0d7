// The binding and the main loop against a real sound server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/libs/aud/unix/PulseDaemon_test.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseMainloop.h"

namespace aud {
namespace {

using namespace pulselib;

struct Device {
  std::string name;
  uint32_t index = 0;
  std::string monitor;  // a sink's monitor source, a source's sink
  uint32_t monitorIndex = 0;
};

void onDevice(pa_context*, const DeviceInfo* i, int eol, void* ud) {
  if (eol || !i) return;
  static_cast<std::vector<Device>*>(ud)->push_back(
      {i->name, i->index, i->monitorName ? i->monitorName : "", i->monitor});
}

void onServer(pa_context*, const ServerInfo* i, void* ud) {
  if (i && i->defaultSinkName) *static_cast<std::string*>(ud) = i->defaultSinkName;
}

class PulseServerTest : public PulseDaemonTest {
 protected:
  void TearDown() override {
    if (ctx_) {
      pa_context_disconnect()(ctx_);
      pa_context_unref()(ctx_);
    }
    loop_.reset();
  }

  // Connected with the daemon's cookie, through private passes only.
  void connect() {
    ctx_ = pa_context_new_with_proplist()(loop_->api(), "kqtest", nullptr);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(pa_context_load_cookie_from_file()(ctx_, daemon_.cookiePath().c_str()), 0);
    ASSERT_EQ(pa_context_connect()(ctx_, daemon_.server().c_str(), kContextNoAutospawn, nullptr),
              0);
    PulseWait wait(*loop_);
    for (int state; (state = pa_context_get_state()(ctx_)) != kContextReady; wait.step()) {
      ASSERT_NE(state, kContextFailed)
          << PulseError("connect", pa_context_errno()(ctx_)).str() << "\n"
          << daemon_.log();
      ASSERT_NE(state, kContextTerminated);
    }
  }

  pa_context* ctx_ = nullptr;
};

TEST_F(PulseServerTest, ListsTheSinkAndItsMonitorSource) {
  ASSERT_NO_FATAL_FAILURE(connect());

  std::vector<Device> sinks;
  loop_->runOperation(
      pa_context_get_sink_info_by_name()(ctx_, PulseDaemon::kSink, onDevice, &sinks));
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].name, PulseDaemon::kSink);
  ASSERT_FALSE(sinks[0].monitor.empty());

  std::vector<Device> sources;
  loop_->runOperation(
      pa_context_get_source_info_by_name()(ctx_, sinks[0].monitor.c_str(), onDevice, &sources));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].index, sinks[0].monitorIndex);
  EXPECT_EQ(sources[0].monitor, PulseDaemon::kSink);
  EXPECT_EQ(sources[0].monitorIndex, sinks[0].index);

  // By index too.
  std::vector<Device> again;
  loop_->runOperation(
      pa_context_get_source_info_by_index()(ctx_, sources[0].index, onDevice, &again));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, sinks[0].monitor);

  // An unknown device ends the operation with no record, and no failure.
  std::vector<Device> none;
  loop_->runOperation(pa_context_get_sink_info_by_name()(ctx_, "kqnosuch", onDevice, &none));
  EXPECT_TRUE(none.empty());
}

// Once connected, the thread's own loop drives the library through the
// registered handlers and timers alone.
TEST_F(PulseServerTest, ThreadLoopDrivesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_GT(loop_->ioEventCount(), 0u);
  std::string defaultSink;
  pa_operation* op = pa_context_get_server_info()(ctx_, onServer, &defaultSink);
  ASSERT_NE(op, nullptr);
  // Bounded only against a broken build; each pass waits for an event.
  for (int pass = 0; pass < 10000 && pa_operation_get_state()(op) == kOperationRunning; pass++)
    manager_.processEvents(1000);
  EXPECT_EQ(pa_operation_get_state()(op), kOperationDone);
  pa_operation_unref()(op);
  EXPECT_EQ(defaultSink, PulseDaemon::kSink);
}

// A wait that the server never answers ends with the time-out, and the
// operation is cancelled and released.
TEST_F(PulseServerTest, OperationOutlivingItsWaitIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::unique_ptr<PulseMainloop> impatient = mainloopWaiting(0);
  std::string defaultSink;
  pa_operation* op = pa_context_get_server_info()(ctx_, onServer, &defaultSink);
  ASSERT_NE(op, nullptr);
  EXPECT_THROW(impatient->runOperation(op), PulseException);
  // The callback never runs for a cancelled operation.
  loop_->iterate(0);
  EXPECT_TRUE(defaultSink.empty());
}

}  // namespace
}  // namespace aud
