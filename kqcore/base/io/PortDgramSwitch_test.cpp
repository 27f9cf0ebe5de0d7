#include "kqcore/base/io/PortDgramSwitch.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kqcore/base/io/PortDgram.h"
#include "kqcore/base/plat/TimerManager.h"

namespace io {
namespace {

using Bytes = std::vector<uint8_t>;

// Datagrams queued by the test; sent ones are kept joined.
class QueueDgram : public Dgram {
 public:
  void send(int count, const rdr::Bytes* r) override {
    Bytes d;
    for (int i = 0; i < count; i++) d.insert(d.end(), r[i].data, r[i].data + r[i].length);
    sent.push_back(d);
  }
  std::optional<rdr::Bytes> receive() override {
    if (failNext) {
      failNext = false;
      throw plat::Exception("link down");
    }
    if (waiting.empty()) return std::nullopt;
    current = waiting.front();
    waiting.pop_front();
    return rdr::Bytes{int(current.size()), current.data()};
  }
  void setHandler(DgramHandler* h) override { handler = h; }
  const char* displayName() override { return "queue"; }
  const char* myEndpoint() override { return "queue"; }
  int mtu() override { return 1400; }
  int maxRecvSize() override { return 2; }
  void raiseMaxRecvSize(int size) override { raised = size; }
  int64_t maxRate() override { return 1400000; }

  std::deque<Bytes> waiting;
  Bytes current;
  std::vector<Bytes> sent;
  DgramHandler* handler = nullptr;
  int raised = 0;
  bool failNext = false;
};

Bytes datagram(uint16_t from, uint16_t to, std::string body = "") {
  Bytes d = {uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to)};
  for (char c : body) d.push_back(uint8_t(c));
  return d;
}

struct Recorder : PacketAcceptor {
  void receivePacket(int length, const uint8_t* data) override {
    got.emplace_back(data, data + length);
    if (onPacket) onPacket();
  }
  void receiveError(const plat::Exception& e) override { errors.push_back(e.str()); }
  std::vector<Bytes> got;
  std::vector<std::string> errors;
  std::function<void()> onPacket;
};

struct IdleCount : PortDgramSwitchCallback {
  void switchIdle(PortDgramSwitch*) override { calls++; }
  int calls = 0;
};

struct Fixture : ::testing::Test {
  plat::TimerManager timers;
  QueueDgram* raw = new QueueDgram;
  plat::SharedPtr<Dgram> dgram{raw};
  IdleCount idle;
  plat::SharedPtr<PortDgramSwitch> sw{new PortDgramSwitch(dgram, &idle)};
  void deliver() { raw->handler->dgramReadable(raw); }
};

using PortDgramSwitchTest = Fixture;

TEST_F(PortDgramSwitchTest, RoutesToAssociationThenListener) {
  Recorder assoc, listener;
  sw->registerAcceptor(&listener, 9899, 0, true);
  sw->registerAcceptor(&assoc, 9899, 40000, true);
  EXPECT_EQ(raw->handler, sw.get());
  raw->waiting = {
      datagram(40000, 9899, "a"), datagram(40001, 9899, "l"), datagram(40000, 9898), {1, 2, 3}};
  deliver();
  ASSERT_EQ(assoc.got.size(), 1u);
  EXPECT_EQ(assoc.got[0], datagram(40000, 9899, "a"));  // header included
  ASSERT_EQ(listener.got.size(), 1u);
  EXPECT_EQ(listener.got[0], datagram(40001, 9899, "l"));
  EXPECT_TRUE(raw->waiting.empty());
}

TEST_F(PortDgramSwitchTest, DeliversOneBatchPerReadiness) {
  Recorder assoc;
  sw->registerAcceptor(&assoc, 1, 2, true);
  for (int i = 0; i < 25; i++) raw->waiting.push_back(datagram(2, 1));
  deliver();
  EXPECT_EQ(assoc.got.size(), 20u);
  deliver();
  EXPECT_EQ(assoc.got.size(), 25u);
}

TEST_F(PortDgramSwitchTest, TransportErrorReachesEveryAcceptorInKeyOrder) {
  std::vector<int> order;
  struct Tagged : Recorder {
    std::vector<int>* order;
    int tag;
    void receiveError(const plat::Exception& e) override {
      order->push_back(tag);
      Recorder::receiveError(e);
    }
  } a, b;
  a.order = b.order = &order;
  a.tag = 1;
  b.tag = 2;
  sw->registerAcceptor(&b, 5, 7, true);  // key 0x00070005
  sw->registerAcceptor(&a, 6, 0, true);  // key 0x00000006
  raw->failNext = true;
  deliver();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.errors, std::vector<std::string>{"link down"});
}

TEST_F(PortDgramSwitchTest, IdleReportedWhenLastAssociationLeaves) {
  Recorder listener, assoc;
  sw->registerAcceptor(&listener, 9899, 0, true);
  sw->registerAcceptor(&assoc, 9899, 40000, true);
  EXPECT_TRUE(sw->hasAssociations());
  sw->registerAcceptor(&assoc, 9899, 40000, false);
  EXPECT_FALSE(sw->hasAssociations());
  timers.processTimers();
  EXPECT_EQ(idle.calls, 1);
  timers.processTimers();
  EXPECT_EQ(idle.calls, 1);  // not re-armed

  // Without a callback nothing is reported (and nothing crashes).
  QueueDgram* raw2 = new QueueDgram;
  PortDgramSwitch quiet(plat::SharedPtr<Dgram>(raw2), nullptr);
  quiet.registerAcceptor(&assoc, 1, 2, true);
  quiet.registerAcceptor(&assoc, 1, 2, false);
  timers.processTimers();
  EXPECT_EQ(idle.calls, 1);
}

TEST_F(PortDgramSwitchTest, DestroyedInsideDeliveryStopsThePass) {
  Recorder assoc;
  sw->registerAcceptor(&assoc, 1, 2, true);
  raw->waiting = {datagram(2, 1), datagram(2, 1)};
  assoc.onPacket = [&] { sw.reset(); };
  deliver();  // ASan reports any access to the freed switch
  EXPECT_EQ(assoc.got.size(), 1u);
  EXPECT_EQ(raw->waiting.size(), 1u);
}

using PortDgramTest = Fixture;

TEST_F(PortDgramTest, StripsAndAddsThePairHeader) {
  plat::SharedPtr<DgramSwitch> base(sw);
  PortDgram port(base, 5004, 6000);
  struct Reader : DgramHandler {
    void dgramReadable(Dgram* d) override {
      auto first = d->receive();
      ASSERT_TRUE(first);
      got.emplace_back(first->data, first->data + first->length);
      EXPECT_FALSE(d->receive());  // once per delivery
    }
    std::vector<Bytes> got;
  } reader;
  port.setHandler(&reader);
  raw->waiting = {datagram(6000, 5004, "xy"), datagram(6000, 5004), {0x17, 0x70, 0x13}};
  deliver();
  EXPECT_EQ(reader.got, (std::vector<Bytes>{{'x', 'y'}, {}}));
  EXPECT_FALSE(port.receive());

  port.sendBytes("hi", 2);
  EXPECT_EQ(raw->sent, std::vector<Bytes>{datagram(5004, 6000, "hi")});
  // A batch: every datagram gets its own header, in order.
  rdr::Bytes parts[3] = {{1, reinterpret_cast<const uint8_t*>("a")},
                         {2, reinterpret_cast<const uint8_t*>("bc")},
                         {0, nullptr}};
  DgramOut outs[3] = {{2, &parts[0]}, {0, nullptr}, {1, &parts[2]}};
  EXPECT_EQ(port.sendBatch(3, outs), 3);
  EXPECT_EQ(raw->sent, (std::vector<Bytes>{datagram(5004, 6000, "hi"), datagram(5004, 6000, "abc"),
                                           datagram(5004, 6000), datagram(5004, 6000)}));

  EXPECT_EQ(port.mtu(), 1396);
  EXPECT_EQ(port.maxRecvSize(), 0);  // never below 0
  port.raiseMaxRecvSize(100);
  EXPECT_EQ(raw->raised, 104);
  EXPECT_EQ(port.maxRate(), 1400000 - 4000);

  port.setHandler(nullptr);
  raw->waiting = {datagram(6000, 5004, "z")};
  deliver();
  EXPECT_EQ(reader.got.size(), 2u);
}

}  // namespace
}  // namespace io
