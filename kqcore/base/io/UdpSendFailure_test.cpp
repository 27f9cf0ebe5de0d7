// Send failures of a UDP socket under a live SCTP association on loopback:
// the socket's system calls fail with a chosen errno for a while. A failure
// from outside the socket loses datagrams, which the association repairs;
// one of the socket itself ends the association with the error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/io/UdpDgram.h"

namespace udpsendfail {
namespace {

using sctpassoc::Pump;

// Its next `failures` sends fail with `failWith`, as the kernel would
// refuse them.
class FailingUdpDgram : public io::UdpDgram {
 public:
  using io::UdpDgram::UdpDgram;
  int failWith = 0;
  int failures = 0;

 protected:
  ssize_t sendMessage(const struct msghdr* msg) override {
    return fail() ? -1 : UdpDgram::sendMessage(msg);
  }
  int sendMessages(struct mmsghdr* msgs, unsigned count) override {
    return fail() ? -1 : UdpDgram::sendMessages(msgs, count);
  }

 private:
  bool fail() {
    if (failures <= 0) return false;
    failures--;
    errno = failWith;
    return true;
  }
};

struct PumpAcceptor : io::IoAcceptor {
  void ioAccept(io::Io* io) override {
    pump->attach(io);
    pump->ioWritable(io);
  }
  Pump* pump = nullptr;
};

struct Connected : io::IoConnected {
  void connected(io::IoConnector*, io::Io* io) override {
    pump->attach(io);
    pump->ioWritable(io);
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  Pump* pump = nullptr;
  std::string error;
};

TEST(UdpSendFailureTest, FailuresFromOutsideTheSocketAreLostDatagramsOthersEndTheAssociation) {
  constexpr uint64_t kBytes = 512 * 1024;
  struct Case {
    int err;
    int failures;
    bool passes;
    // Counted as lost; the others wait in the queue.
    bool lost;
  } cases[] = {
      {EPERM, 8, true, true},    {ECONNREFUSED, 8, true, true}, {ECONNRESET, 8, true, true},
      {ENOBUFS, 8, true, false}, {EAGAIN, 8, true, false},      {EBADF, 1, false, false},
      {EACCES, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    iotest::ScopedLog log("UdpDgram:iotest:30,SctpIo:iotest:0");
    io::FdSelectManager loop;
    plat::SharedPtr<FailingUdpDgram> server(new FailingUdpDgram(io::IpInfo("127.0.0.1", 0)));
    plat::SharedPtr<io::UdpDgram> client(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
    server->connectTo(client->localAddress());
    client->connectTo(server->localAddress());
    plat::SharedPtr<io::DgramSwitch> serverSwitch(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(server), nullptr));
    plat::SharedPtr<io::DgramSwitch> clientSwitch(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(client), nullptr));
    Pump serverPump(kBytes, 1, 2), clientPump(kBytes, 2, 1);
    PumpAcceptor acceptor;
    acceptor.pump = &serverPump;
    Connected connected;
    connected.pump = &clientPump;
    {
      io::SctpListener listener(serverSwitch, 0, &acceptor);
      auto connector = std::make_unique<io::SctpConnector>(clientSwitch, 5000, 9899);
      connector->start(&connected);
      ASSERT_TRUE(iotest::runUntil(loop, [&] { return serverPump.io && clientPump.io; }))
          << connected.error;
      // From the server's next send on, while both ends are sending.
      server->failWith = c.err;
      server->failures = c.failures;
      bool finished = iotest::runUntil(
          loop,
          [&] {
            return (serverPump.received == kBytes && clientPump.received == kBytes) ||
                   serverPump.shutdownCalls > 0;
          },
          60000, 20);
      EXPECT_EQ(server->failures, 0);
      if (c.passes) {
        EXPECT_TRUE(finished);
        EXPECT_EQ(serverPump.error, "");
        EXPECT_EQ(serverPump.received, kBytes);
        EXPECT_EQ(clientPump.received, kBytes);
        EXPECT_EQ(serverPump.corrupt + clientPump.corrupt, 0u);
        if (c.lost)
          EXPECT_GE(server->lostSends(), uint64_t(c.failures));
        else
          EXPECT_EQ(server->lostSends(), 0u);
        // The one burst is logged once.
        EXPECT_EQ(iotest::CaptureDest::instance().count("UdpDgram", "datagrams lost"),
                  c.lost ? 1 : 0);
      } else {
        // The handler met the association's closing error.
        EXPECT_EQ(serverPump.shutdownCalls, 1);
        bool named = false;
        for (const iotest::LogLine& line : iotest::CaptureDest::instance().lines())
          named |= line.src == "SctpIo" &&
                   line.text.find("Transport error: send(") != std::string::npos &&
                   line.text.find(std::strerror(c.err)) != std::string::npos;
        EXPECT_TRUE(named);
        EXPECT_EQ(server->lostSends(), 0u);
      }
      connector.reset();
      for (Pump* p : {&serverPump, &clientPump})
        if (p->io) p->io->shutdown(false, false);
      iotest::runUntil(
          loop, [] { return io::SctpIo::liveCount() == 0; }, 20000, 20);
    }
  }
}

}  // namespace
}  // namespace udpsendfail
