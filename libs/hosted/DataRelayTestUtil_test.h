// What the data relay tests share: the test clock of the loop, the
// recorder of a connector's reports and a handler that collects a stream.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/DataRelayConnector.h"
#include "libs/hosted/FakeRelay_test.h"

namespace hosted::test {

inline plat::Time& fakeNow() {
  static plat::Time now = 0;
  return now;
}
inline plat::Time readFakeNow() {
  return fakeNow();
}

inline plat::MBuf<unsigned char> rawBytes(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

// The reports of one connector.
struct Reports : io::IoConnected {
  void connected(io::IoConnector*, io::Io* stream) override {
    connects++;
    io = stream;
    if (onReport) onReport();
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    failures++;
    error = e.str();
    rejected = dynamic_cast<const DataRelayException*>(&e) != nullptr;
    if (onReport) onReport();
  }
  int total() const { return connects + failures; }

  int connects = 0;
  int failures = 0;
  io::Io* io = nullptr;
  std::string error;
  bool rejected = false;
  // Runs inside each report.
  std::function<void()> onReport;
};

// Keeps what arrives on a stream.
struct Collector : io::IoHandler {
  void ioReadable(io::Io* stream) override {
    rdr::InStream* in = stream->in;
    while (in->check(false, 1)) {
      int n = in->nUnread();
      got.append(reinterpret_cast<const char*>(in->getPtr()), size_t(n));
      in->skip(n);
      in->setCheckpoint();
    }
  }
  void ioShutdown(io::Io*) override {
    ended = true;
    if (holder) *holder = nullptr;
  }

  std::string got;
  bool ended = false;
  // Cleared when the stream ends itself.
  io::Io** holder = nullptr;
};

// A loop on the test clock with one connector aimed at the fake relay.
class RelayLoopTest : public testing::Test {
 protected:
  static constexpr plat::Time kMs = plat::kTimeUnitsPerSec / 1000;

  RelayLoopTest() {
    loop.timerManager().setClock(&readFakeNow);
    fakeNow() += 1000000 * kMs;
  }
  ~RelayLoopTest() override {
    connector.reset();
    if (reports.io) reports.io->shutdown(false, false);
    // Shut-down transports end themselves at the next passes.
    for (int i = 0; i < 5; i++) loop.processEvents(0);
  }

  // Starts a connector for `sessionId` on the relay at `port`.
  void start(int port, const std::string& sessionId, const std::string& secret,
             int peerJoinMs = -1) {
    connector = std::make_unique<DataRelayConnector>(
        new io::TcpAddrConnector(io::IpInfo("127.0.0.1", port), "relay.test"), rawBytes(sessionId),
        rawBytes(secret));
    connector->setPeerJoinTimeoutMs(peerJoinMs);
    connector->start(&reports);
  }
  bool waitForReport() {
    return iotest::runUntil(
        loop, [&] { return reports.total() > 0; }, 20000, 10);
  }
  bool runUntil(const std::function<bool()>& done) {
    return iotest::runUntil(loop, done, 20000, 10);
  }
  // Runs the loop until the relay has logged `line` `times` times.
  bool logged(const FakeRelay& relay, const std::string& line, int times = 1) {
    return runUntil([&] { return relay.count(line) >= times; });
  }
  bool loggedPrefix(const FakeRelay& relay, const std::string& prefix) {
    return runUntil([&] {
      for (const std::string& l : relay.log())
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  // Moves the test clock on and runs the timers that fell due.
  void advanceMs(int ms) {
    fakeNow() += plat::Time(ms) * kMs;
    for (int i = 0; i < 3; i++) loop.processEvents(0);
  }
  // Passes of real time with the clock standing still.
  void settle(int ms = 100) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) loop.processEvents(5);
  }
  void destroyInCallback() {
    reports.onReport = [this] { connector.reset(); };
  }

  io::FdSelectManager loop;
  Reports reports;
  std::unique_ptr<DataRelayConnector> connector;
};

}  // namespace hosted::test
