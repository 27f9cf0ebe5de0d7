// The connectivity checks against the reference viewer's end and against
// raw sockets on loopback, timed on the test clock: how pairs form and are
// paced, activation and the wait for it, learning of peer addresses, what
// is dropped unanswered, which errors clear pairs, and an SCTP association
// over the active pair.
#include "libs/hosted/IceDgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/hosted/UdpIceSender.h"
#include "tools/refviewer/ViewerIce.h"

namespace hosted {
namespace {

using refviewer::ViewerIce;

// The clock of these tests, in the library's time units, starting at 5000 seconds. It moves only
// where advanceTo writes through this reference and is never set back, so a later case goes on
// from wherever the earlier one left it. That is why times are counted from testStart and not from
// zero.
plat::Time& fakeNow() {
  static plat::Time t = 5000 * plat::kTimeUnitsPerSec;
  return t;
}
plat::Time readFakeNow() {
  return fakeNow();
}
// The zero point of nowMs. The fixture sets it at construction; a loop whose cases compare times
// must set it to fakeNow() again for each case, because the case before has moved the clock on.
plat::Time& testStart() {
  static plat::Time t = 0;
  return t;
}
// Reads the timer manager's clock rather than fakeNow, so the stamps follow whatever clock the
// loop has been given. The division drops the part of a millisecond.
int nowMs() {
  return int((plat::TimerManager::monoNow() - testStart()) / plat::kTimeUnitsPerMs);
}

// Seed 1 gives 1, 8, 15 and so on up to 106, seed 100 gives 100 up to 205. The two sides' secrets
// thus differ at every position, and a mix-up of the keys cannot go unnoticed.
plat::MBuf<unsigned char> secret(unsigned char seed) {
  plat::MBuf<unsigned char> s(16, true);
  for (int i = 0; i < 16; i++) s[i] = (unsigned char)(seed + 7 * i);
  return s;
}
// The range points into `b` and owns nothing, so `b` must live as long as the range is used.
rdr::Bytes bytesOf(const plat::MBuf<unsigned char>& b) {
  return rdr::Bytes{b.length(), b.data()};
}

// The raw bytes of a message whose MAC is right for `key`, whatever its
// shape.
std::vector<uint8_t> withMac(std::vector<uint8_t> body, const plat::MBuf<unsigned char>& key) {
  // `key` is the derived MAC key that ViewerIce::keyOf returns, not the secret itself. The digest
  // has 32 bytes and the first 16 are appended, so a body of 19 bytes becomes a message of 35.
  crypto::HmacSha mac(256, key.length(), key.data());
  mac.update(int(body.size()), body.data());
  uint8_t full[32];
  mac.final(full, sizeof full);
  body.insert(body.end(), full, full + 16);
  return body;
}

// A datagram with the time it was read. On the test clock this is also the time it was sent,
// because the clock stands still while the loop settles.
struct Arrival {
  int ms;
  std::vector<uint8_t> bytes;
  io::IpInfo from;
};

// A UDP socket of the test's own that keeps what it gets.
class Peer : public io::DgramHandler {
 public:
  // Port 0 lets the system pick a free port; address() tells which one it was.
  explicit Peer(const char* address) : sock_(new io::UdpDgram(io::IpInfo(address, 0))) {
    sock_->setHandler(this);
  }
  // The handler is taken off first, so that the socket cannot call into a Peer that is being
  // destroyed.
  ~Peer() override { sock_->setHandler(nullptr); }
  void dgramReadable(io::Dgram*) override {
    // Reads until the socket has nothing left, so a single wake-up collects several queued
    // datagrams, in the order they are read.
    for (;;) {
      io::IpInfo from;
      std::optional<rdr::Bytes> d = sock_->recvFrom(&from, nullptr);
      if (!d) return;
      got.push_back({nowMs(), std::vector<uint8_t>(d->data, d->data + d->length), from});
    }
  }
  void send(const std::vector<uint8_t>& bytes, const io::IpInfo& to) {
    rdr::Bytes b{int(bytes.size()), bytes.data()};
    sock_->sendTo(1, &b, to, nullptr);
  }
  io::IpInfo address() const { return sock_->localAddress(); }
  // Answers (types 1 and 2) whose reply part carries `id`.
  int answersTo(const uint8_t* id) const {
    int n = 0;
    for (const Arrival& a : got) {
      if (a.bytes.size() < 2 || a.bytes[0] != 0x32) continue;
      // The reply id follows marker and type in a type 1 message, at offset 2. In type 2 the
      // 17-byte request part comes first, which puts it at 2 + 17 = 19. Any other type leaves 0,
      // which means no reply part. The length is tested before the compare, so a short datagram is
      // not read past its end. The MAC is not looked at.
      size_t at = a.bytes[1] == 1 ? 2 : a.bytes[1] == 2 ? 19 : 0;
      if (at && a.bytes.size() >= at + 16 && memcmp(a.bytes.data() + at, id, 16) == 0) n++;
    }
    return n;
  }
  std::vector<Arrival> got;

 private:
  std::unique_ptr<io::UdpDgram> sock_;
};

// Keeps each outcome as one line of text that starts with the milliseconds, such as "2455 failed:
// ICE timed out|". The exception's type follows the bar and is empty for the failures expected
// here. Comparing the whole list therefore checks the time, the text and that nothing was reported
// twice.
struct Outcome : IceHandler {
  void iceSucceeded() override {
    events.push_back(std::to_string(nowMs()) + " succeeded");
    if (onSuccess) onSuccess();
  }
  void iceFailed(const plat::Exception& e) override {
    events.push_back(std::to_string(nowMs()) + " failed: " + e.str() + "|" + e.type());
  }
  std::vector<std::string> events;
  std::function<void()> onSuccess;
};

struct ViewerOutcome : ViewerIce::Callback {
  void iceActive(ViewerIce*) override {
    active = true;
    if (onActive) onActive();
  }
  void iceGaveUp(ViewerIce*, const char* why) override { gaveUp = why; }
  bool active = false;
  std::string gaveUp;
  std::function<void()> onActive;
};

// Sets a parameter for the guard's life.
class ParamGuard {
 public:
  // Set and unset must name the same priority, or the value would outlive the guard. The
  // parameters are read at each use, so a guard has to stay alive while the timers run and not
  // just during start.
  ParamGuard(plat::IntParameter& p, int v) : p_(p) { p_.setParam(v, plat::kPriorityPreference); }
  ~ParamGuard() { p_.unsetParam(plat::kPriorityPreference, true); }

 private:
  plat::IntParameter& p_;
};

// Runs the checks on a loop whose clock the test moves by hand: sender() and remote() make
// candidates, settle() handles what is due now, and advanceTo() jumps from timer to timer. Traffic
// goes over real loopback sockets but takes no test time, which makes exact milliseconds
// comparable.
class IceDgramTest : public testing::Test {
 protected:
  IceDgramTest() {
    // The clock has to be in place before a test starts any timer, since due times are reckoned
    // from it.
    loop.timerManager().setClock(&readFakeNow);
    testStart() = fakeNow();
  }

  // A sender over a new socket on `address`.
  plat::SharedPtr<IceSender> sender(const char* address) {
    auto* s =
        new UdpIceSender(plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(io::IpInfo(address, 0))));
    // Index i belongs to the i-th call since the last clear. Calls inside a braced list run from
    // left to right, so for a list of senders the indices agree with the order start receives.
    addresses.push_back(s->socket()->localAddress());
    return plat::SharedPtr<IceSender>(s);
  }
  static plat::SharedPtr<IceRemote> remote(const io::IpInfo& a) {
    return plat::SharedPtr<IceRemote>(new IpIceRemote(a));
  }

  // Runs the loop with the clock standing still until nothing is due.
  void settle() {
    for (int i = 0; i < 20000; i++) {
      bool busy = loop.processEvents(0);
      // Three things must hold before the loop counts as settled: one poll found nothing, no timer
      // is due now (a wait of 0), and a second poll found nothing either. The round limit turns an
      // endless exchange into a test failure instead of a hang.
      if (!busy && loop.timerManager().getTimeoutUnits() != 0 && !loop.processEvents(0)) return;
    }
    ADD_FAILURE() << "the loop did not settle";
  }
  // Moves the clock to `ms` after the start, from timer to timer.
  void advanceTo(int ms, const std::function<void()>& afterEach = nullptr) {
    // Widened before the multiplication, so the product is computed in clock units and not in int.
    // A target that has already passed only settles the loop.
    plat::Time target = testStart() + plat::Time(ms) * plat::kTimeUnitsPerMs;
    settle();
    if (afterEach) afterEach();
    while (fakeNow() < target) {
      plat::Time t = loop.timerManager().getTimeoutUnits();
      // A negative wait means that no timer is set. With a timer due at 75 and a target of 100 the
      // clock stops at 75, then at 100; a timer due exactly at the target still fires, because the
      // loop settles once more there. `afterEach` sees each of these stops, which lets a test note
      // when a state first appeared.
      fakeNow() = t < 0 || fakeNow() + t > target ? target : fakeNow() + t;
      settle();
      if (afterEach) afterEach();
    }
  }

  // Captures the "IceDgram" log source, which logLines reads back.
  iotest::ScopedLog log{"IceDgram:iotest:100"};
  io::FdSelectManager loop;
  Outcome outcome;
  // Declared after the loop and the outcome and so destroyed before them: the object keeps a
  // pointer to the outcome. Tests that need other settings leave this one unstarted and make their
  // own.
  plat::SharedPtr<IceDgram> ice{new IceDgram("server", false, &outcome)};
  std::vector<io::IpInfo> addresses;
  plat::MBuf<unsigned char> serverSecret = secret(1), viewerSecret = secret(100);
};

// Texts logged by "IceDgram" that begin with `prefix`, in order. Lines pile up until CaptureDest
// is cleared, so a loop that counts lines per case must clear it after each case.
std::vector<std::string> logLines(const char* prefix) {
  std::vector<std::string> out;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.src == "IceDgram" && l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
  return out;
}

TEST_F(IceDgramTest, PairsSortLowIndicesFirstAndArePacedPassByPass) {
  std::vector<plat::SharedPtr<IceSender>> senders{sender("127.0.0.1"), sender("127.0.0.2"),
                                                  sender("127.0.0.3")};
  Peer r0("127.0.0.4"), r1("127.0.0.5"), r2("127.0.0.6");
  std::vector<plat::SharedPtr<IceRemote>> remotes{remote(r0.address()), remote(r1.address()),
                                                  remote(r2.address())};
  // Of another family: pairs with nobody.
  remotes.push_back(remote(io::IpInfo("::1", 9)));
  ice->start(senders, remotes, bytesOf(serverSecret), bytesOf(viewerSecret));
  // Drops the test's own handles, so the sends below work only through those the object holds.
  senders.clear();

  // Sender index first, then remote index. The larger index of a pair never falls along the table,
  // and among equal larger ones the smaller index rises: {1, 1} precedes {0, 2}. Of two mirrored
  // pairs the one with the lower sender index goes first.
  const int order[9][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {2, 0}, {1, 2}, {2, 1}, {2, 2}};
  std::vector<std::string> expected;
  Peer* peers[3] = {&r0, &r1, &r2};
  for (auto& p : order)
    expected.push_back(std::string("Starting ICE with pair ") + addresses[p[0]].endpointText() +
                       " <--> " + peers[p[1]]->address().endpointText());
  EXPECT_EQ(expected, logLines("Starting ICE"));

  // Well past the expected end at 2455 ms, so a sixth pass or a second report would show.
  advanceTo(3000);
  // Five passes; each request 24 ms after the one before, and after the
  // last pair of a pass max(24, 500 - 9 * 24) = 284 ms.
  ViewerIce::Message m;
  // What the server sends is keyed with its own secret, so its requests are decoded with the key
  // made from that.
  plat::MBuf<unsigned char> serverKey = ViewerIce::keyOf(serverSecret);
  for (int pass = 0; pass < 5; pass++) {
    for (int k = 0; k < 9; k++) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " pair " << k);
      Peer& to = *peers[order[k][1]];
      ASSERT_GT(to.got.size(), size_t(0));
      // A pass takes 8 * 24 + 284 = 476 ms. Pair 2 of pass 1 is thus due at 75 + 476 + 48 = 599
      // ms, on the clock exactly.
      auto it = std::find_if(to.got.begin(), to.got.end(),
                             [&](const Arrival& a) { return a.ms == 75 + 476 * pass + 24 * k; });
      ASSERT_NE(it, to.got.end());
      EXPECT_TRUE(it->from == addresses[order[k][0]]);
      ASSERT_TRUE(ViewerIce::decode(int(it->bytes.size()), it->bytes.data(), serverKey, &m));
      EXPECT_EQ(0, m.type);
      // Activation is the viewer's choice, so the server's own requests carry a clear flag.
      EXPECT_FALSE(m.requestActive);
    }
  }
  EXPECT_EQ(15u, r0.got.size() + 0 * r1.got.size());
  // Three senders times five passes. The search above finds the expected requests but would
  // overlook additional ones; the counts rule those out.
  EXPECT_EQ(15u, r1.got.size());
  EXPECT_EQ(15u, r2.got.size());
  // The last request leaves at 75 + 4 * 476 + 8 * 24 = 2171 ms. The wait after the pass, 284 ms,
  // still runs in full before the failure is reported.
  EXPECT_EQ(std::vector<std::string>{"2455 failed: ICE timed out|"}, outcome.events);
  EXPECT_TRUE(ice->stopped());
}

// One pair is sent `handshakes` + 1 times. The gap is the larger of the interval and 500 less the
// interval: 476 ms for 24, 400 ms for 100, but 300 ms for 300, where only 200 would be left of the
// pass. The failure follows one more gap after the last request, as in 675 + 300 = 975.
TEST_F(IceDgramTest, OnePairGetsEveryPassOnTheTestClock) {
  struct Case {
    int handshakes, interval;
    std::vector<int> times;
    const char* failure;
  } cases[] = {
      {4, 24, {75, 551, 1027, 1503, 1979}, "2455 failed: ICE timed out|"},
      {1, 100, {75, 475}, "875 failed: ICE timed out|"},
      {2, 300, {75, 375, 675}, "975 failed: ICE timed out|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handshakes << "/" << c.interval);
    ParamGuard h(iceHandshakesParam(), c.handshakes), i(iceIntervalParam(), c.interval);
    // The case before moved the clock by ten seconds, so the zero point is set anew.
    testStart() = fakeNow();
    Outcome out;
    plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, false, &out));
    Peer silent("127.0.0.7");
    d->start({sender("127.0.0.1")}, {remote(silent.address())}, bytesOf(serverSecret),
             bytesOf(viewerSecret));
    advanceTo(10000);
    std::vector<int> times;
    for (const Arrival& a : silent.got) times.push_back(a.ms);
    EXPECT_EQ(c.times, times);
    EXPECT_EQ(std::vector<std::string>{c.failure}, out.events);
  }
}

TEST_F(IceDgramTest, WithoutPairsFailsAtOnceAndTheDatagramSideRefusesWork) {
  Outcome out;
  plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, false, &out));
  // Without an active pair: a thrown assertion, never an abort.
  uint8_t b[4] = {};
  try {
    d->sendBytes(b, 4);
    ADD_FAILURE() << "no throw";
  } catch (plat::AssertionFail& e) {
    EXPECT_NE(std::string(e.str()).find("active.get()"), std::string::npos);
  }
  EXPECT_THROW(d->receive(), plat::Exception);
  EXPECT_THROW(d->setHandler(nullptr), plat::Exception);
  EXPECT_EQ(0, d->mtu());
  EXPECT_EQ(-1, d->maxRate());
  EXPECT_EQ(nullptr, d->activePeerName());
  // An IPv4 sender and an IPv6 remote form no pair. The failure does not come from within start
  // but from the first tick at 75 ms, so a caller is never called back while still inside start.
  d->start({sender("127.0.0.1")}, {remote(io::IpInfo("::1", 5900))}, bytesOf(serverSecret),
           bytesOf(viewerSecret));
  advanceTo(1000);
  EXPECT_EQ(std::vector<std::string>{"75 failed: No candidate pairs available|"}, out.events);
}

TEST_F(IceDgramTest, TheViewerActivatesAPairAndTheRestIsCleared) {
  ViewerOutcome vo;
  ViewerIce viewer(&vo, {});
  io::IpInfo viewerAddress = viewer.addLocal(io::IpInfo("127.0.0.3", 0));
  std::vector<plat::SharedPtr<IceSender>> senders{sender("127.0.0.1"), sender("127.0.0.2")};
  ice->setNames("viewer.example", nullptr);
  ice->start(senders, {remote(viewerAddress)}, bytesOf(serverSecret), bytesOf(viewerSecret));
  senders.clear();
  // Must follow ice->start or at least the creation of the senders: `addresses` is filled by
  // sender() and is what the viewer is told about the server.
  viewer.start(addresses, viewerSecret, serverSecret);
  advanceTo(1000);

  ASSERT_EQ(1u, outcome.events.size());
  // The time is cut off here and only bounded on the next line, because it depends on the viewer's
  // timers as well as the server's.
  EXPECT_EQ("succeeded", outcome.events[0].substr(outcome.events[0].find(' ') + 1));
  EXPECT_LT(atoi(outcome.events[0].c_str()), 200);
  EXPECT_TRUE(vo.active);
  ASSERT_TRUE(ice->active());
  // Both lists are emptied on activation, including the pair of the second sender that was not
  // chosen. From here the active pair is the only one held.
  EXPECT_TRUE(ice->checking().empty());
  EXPECT_TRUE(ice->exchanged().empty());
  EXPECT_TRUE(viewer.activeServer() == addresses[0]);
  EXPECT_STREQ(viewerAddress.endpointText(), ice->activePeerName());
  EXPECT_EQ(nullptr, ice->activeVia());
  EXPECT_EQ(nullptr, ice->activeTo());
  EXPECT_EQ(0, ice->activeRelayToken().length);
  EXPECT_STREQ("viewer.example", ice->displayName());
  EXPECT_GT(ice->mtu(), 0);
  EXPECT_EQ(1, int(logLines("Activated connection").size()));

  // The view of the datagram side outlives the object without harm.
  plat::SharedPtr<io::Dgram> view = ice->dgram();
  // Drops the test's handle on the object, so the send below goes through a view with nothing
  // behind it and has to throw rather than touch freed memory.
  ice.reset();
  uint8_t b[4] = {};
  EXPECT_THROW(view->sendBytes(b, 4), plat::Exception);
}

struct Acceptor : io::PacketAcceptor {
  void receivePacket(int length, const uint8_t* data) override {
    packets.emplace_back(data, data + length);
  }
  void receiveError(const plat::Exception& e) override { errors.push_back(e.str()); }
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::string> errors;
};

TEST_F(IceDgramTest, AfterActivationOnlyTheActivePairFeedsTheAcceptors) {
  ViewerOutcome vo;
  ViewerIce viewer(&vo, {});
  io::IpInfo va = viewer.addLocal(io::IpInfo("127.0.0.3", 0));
  ice->start({sender("127.0.0.1")}, {remote(va)}, bytesOf(serverSecret), bytesOf(viewerSecret));
  // `addresses` is filled by the sender() call inside the start above, so these two calls cannot
  // change places.
  viewer.start(addresses, viewerSecret, serverSecret);
  int activeAt = -1;
  advanceTo(300, [&] {
    // Notes the first clock stop with an active pair. The settle timer runs from that moment, and
    // the 1500 ms below are counted from it.
    if (activeAt < 0 && ice->active()) activeAt = nowMs();
  });
  ASSERT_GE(activeAt, 0);
  Acceptor acceptor;
  // Any remote port to local port 9899.
  ice->registerAcceptor(&acceptor, 9899, 0, true);
  // Ports are in network byte order, source first: the bytes 0x26 0xab are 38 * 256 + 171 = 9899,
  // the local port registered above. The source port 0x1122 matches because the remote port was
  // registered as 0.
  const std::vector<uint8_t> packet{0x11, 0x22, 0x26, 0xab, 1, 2, 3};
  viewer.path()->sendBytes(packet.data(), int(packet.size()));
  Peer stranger("127.0.0.9");
  // The same bytes from an address outside the active pair are taken as a check message. They do
  // not begin with 0x32, so they are dropped and the acceptor's count stays at one.
  stranger.send(packet, addresses[0]);
  settle();
  ASSERT_EQ(1u, acceptor.packets.size());
  EXPECT_EQ(packet, acceptor.packets[0]);

  // For 1500 ms after success socket errors and failed sends are let be;
  // oversize datagrams always reach the acceptors.
  IceSender* s = ice->active()->sender.get();
  // More than a UDP datagram can carry, so the send fails in the system without any help from the
  // network.
  std::vector<uint8_t> huge(70000, 0);
  EXPECT_NO_THROW(ice->sendBytes(huge.data(), int(huge.size())));
  ice->senderError(s, plat::SystemException("recvfrom", EIO));
  EXPECT_TRUE(acceptor.errors.empty());
  ice->mtuExceeded(s, io::DgramFragException());
  EXPECT_EQ(1u, acceptor.errors.size());
  // Lands exactly on the settle timer's due time; advanceTo lets it fire before returning.
  advanceTo(activeAt + 1500);
  EXPECT_THROW(ice->sendBytes(huge.data(), int(huge.size())), plat::Exception);
  ice->senderError(s, plat::SystemException("recvfrom", EIO));
  // One from mtuExceeded and one from this senderError. The failed send just before went to its
  // caller as an exception and not to the acceptors.
  EXPECT_EQ(2u, acceptor.errors.size());
  // Nothing after success reports a failure.
  EXPECT_EQ(1u, outcome.events.size());
  // The fixture's object outlives this local acceptor, so it must not keep the pointer.
  ice->registerAcceptor(&acceptor, 9899, 0, false);
}

TEST_F(IceDgramTest, WithoutActivationTheChecksTimeOutAfterTheWait) {
  for (int handshakes : {4, 1}) {
    SCOPED_TRACE(handshakes);
    ParamGuard h(iceHandshakesParam(), handshakes);
    testStart() = fakeNow();
    Outcome out;
    plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, false, &out));
    ViewerIce::Options o;
    // The viewer completes the exchange but never picks a pair, so the server gets an established
    // pair and then waits in vain.
    o.activate = false;
    ViewerOutcome vo;
    ViewerIce viewer(&vo, o);
    io::IpInfo va = viewer.addLocal(io::IpInfo("127.0.0.3", 0));
    // sender() appends, so without this the viewer of the second case would be given the first
    // case's socket.
    addresses.clear();
    d->start({sender("127.0.0.1")}, {remote(va)}, bytesOf(serverSecret), bytesOf(viewerSecret));
    viewer.start(addresses, viewerSecret, serverSecret);
    int establishedAt = -1;
    advanceTo(20000, [&] {
      if (establishedAt < 0 && !d->exchanged().empty()) establishedAt = nowMs();
    });
    ASSERT_GE(establishedAt, 0);
    // The wait grows by 200 ms for each handshake on top of 5000: 5800 ms after the first
    // established pair for 4, 5200 ms for 1.
    EXPECT_EQ(std::vector<std::string>{std::to_string(establishedAt + handshakes * 200 + 5000) +
                                       " failed: ICE timed out|"},
              out.events);
    EXPECT_FALSE(vo.active);
  }
}

// The viewer's requests from a raw socket: a request of its own id.
std::vector<uint8_t> request(const uint8_t* id, bool active, const plat::MBuf<unsigned char>& key) {
  ViewerIce::Message m;
  m.type = 0;
  m.hasRequest = true;
  memcpy(m.requestId, id, 16);
  m.requestActive = active;
  return ViewerIce::encode(m, key);
}

// The limit counts all remotes, given and learned. With 19 known the newcomer becomes the
// twentieth and is answered; with 20 known, or with learning off, it is ignored and gets no
// answer.
TEST_F(IceDgramTest, LearnsNewPeerAddressesUpToTwenty) {
  struct Case {
    int known;
    bool learn;
    bool learned;
  } cases[] = {{1, true, true}, {19, true, true}, {20, true, false}, {1, false, false}};
  const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  plat::MBuf<unsigned char> viewerKey = ViewerIce::keyOf(viewerSecret);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.known << (c.learn ? " learning" : " not learning"));
    Outcome out;
    plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, c.learn, &out));
    std::vector<plat::SharedPtr<IceRemote>> remotes;
    for (int i = 0; i < c.known; i++)
      remotes.push_back(remote(io::IpInfo(("127.0.1." + std::to_string(i + 1)).c_str(), 9)));
    addresses.clear();
    d->start({sender("127.0.0.1")}, remotes, bytesOf(serverSecret), bytesOf(viewerSecret));
    Peer newcomer("127.0.0.9");
    // Twice: the second finds the address known.
    for (int i = 0; i < 2; i++) {
      newcomer.send(request(id, false, viewerKey), addresses[0]);
      // The clock is not moved, so the pacing timer has not fired yet: the answers counted below
      // go out on receipt and do not wait for a turn.
      settle();
    }
    EXPECT_EQ(c.learned ? c.known + 1 : c.known, int(d->remotes().size()));
    EXPECT_EQ(c.learned ? 2 : 0, newcomer.answersTo(id));
    if (c.learned) {
      // Index n = the remotes known: after the pairs there were.
      EXPECT_TRUE(d->checking().back()->remote->equals(d->remotes().back().get()));
      // The sender has index 0 and the new remote index `known`, and the rank comes out as that
      // index. With 19 known it is 19, which sorts the new pair behind those already there.
      EXPECT_EQ(c.known, d->checking().back()->rank);
      EXPECT_EQ(1, int(logLines("Discovered new peer address").size()));
    }
    // The log count above is per case, so the lines of this one must not reach the next.
    iotest::CaptureDest::instance().clear();
  }
}

TEST_F(IceDgramTest, LearnedAddressCarriesTheActivation) {
  ViewerOutcome vo;
  ViewerIce viewer(&vo, {});
  viewer.addLocal(io::IpInfo("127.0.0.3", 0));
  // Made with learning on, which the fixture's object does not have; that one stays unstarted
  // here.
  plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, true, &outcome));
  // The viewer's record named another address (a mapping on the way).
  d->start({sender("127.0.0.1")}, {remote(io::IpInfo("127.0.1.1", 9))}, bytesOf(serverSecret),
           bytesOf(viewerSecret));
  viewer.start(addresses, viewerSecret, serverSecret);
  advanceTo(1000);
  ASSERT_EQ(1u, outcome.events.size());
  EXPECT_NE(outcome.events[0].find("succeeded"), std::string::npos);
  // remotes()[0] is the address given to start, where the viewer is not. Index 1 was appended when
  // the viewer's first check arrived from an unknown source.
  EXPECT_TRUE(d->active()->remote->equals(d->remotes()[1].get()));
}

TEST_F(IceDgramTest, ForgedOrMalformedChecksAreNeverAnswered) {
  Peer viewer("127.0.0.3");
  ice->start({sender("127.0.0.1")}, {remote(viewer.address())}, bytesOf(serverSecret),
             bytesOf(viewerSecret));
  // Settles without moving the clock, so no request has gone out and the pair is still new when
  // the messages arrive. The sender's address is a known remote, which leaves the message itself
  // as the only ground for a drop.
  settle();
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  plat::MBuf<unsigned char> viewerKey = ViewerIce::keyOf(viewerSecret);
  plat::MBuf<unsigned char> serverKey = ViewerIce::keyOf(serverSecret);
  std::vector<uint8_t> good = request(id, false, viewerKey);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  for (int bit = 0; bit < 128; bit++) {
    std::vector<uint8_t> b = good;
    // Marker, type and the 17-byte request part take 19 bytes, so the MAC fills bytes 19 to 34.
    // Each of its 128 bits is flipped in turn: a compare that stopped early would let some of
    // these through.
    b[19 + bit / 8] ^= uint8_t(1 << (bit % 8));
    bad.push_back({"MAC bit " + std::to_string(bit), b});
  }
  std::vector<uint8_t> body(good.begin(), good.begin() + 19);
  std::vector<uint8_t> b = good;
  b[5] ^= 1;
  bad.push_back({"body byte", b});
  // Each direction has its own key, so a message made with the server's key does not pass as one
  // from the viewer.
  bad.push_back({"keyed with the server's secret", request(id, false, serverKey)});
  std::vector<uint8_t> longer = body;
  // From here to the marker case the MAC is right and only the shape is wrong. 19 + 17 + 16 = 52
  // bytes is the length of a type 2 message, here labelled type 0; the next case is the reverse,
  // type 2 in 35 bytes.
  longer.insert(longer.end(), 17, 0);
  bad.push_back({"type 0 of 52 bytes", withMac(longer, viewerKey)});
  std::vector<uint8_t> two = body;
  two[1] = 2;
  bad.push_back({"type 2 of 35 bytes", withMac(two, viewerKey)});
  for (uint8_t type : {uint8_t(3), uint8_t(0x80), uint8_t(0xff)}) {
    std::vector<uint8_t> t = body;
    t[1] = type;
    bad.push_back({"type " + std::to_string(type), withMac(t, viewerKey)});
  }
  std::vector<uint8_t> marker = body;
  marker[0] = 0x33;
  bad.push_back({"marker", withMac(marker, viewerKey)});
  // There is no type byte to read, so the length has to be tested before the message is taken
  // apart.
  bad.push_back({"one byte", {0x32}});
  bad.push_back({"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)});

  for (auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    viewer.send(bytes, addresses[0]);
    settle();
    EXPECT_EQ(0, viewer.answersTo(id));
  }
  EXPECT_NE(IceDgram::PAIR_ANSWERED, ice->checking()[0]->state);
  EXPECT_TRUE(logLines("Received").empty());
  // The intact message is accepted on the same socket and pair, which shows that the silence
  // before was due to the messages and not to the setup.
  viewer.send(good, addresses[0]);
  settle();
  EXPECT_EQ(1, viewer.answersTo(id));
  EXPECT_EQ(IceDgram::PAIR_ANSWERED, ice->checking()[0]->state);
}

// A sender whose sends fail as the case says.
class FailingSender : public IceSender {
 public:
  explicit FailingSender(int e) : err(e) {}
  void setHandler(Handler*) override {}
  void send(int, const rdr::Bytes* ranges, IceRemote*) override {
    sends++;
    if (err) throw plat::SystemException("sendto", err);
    // The type is read from the second byte of the first range, so that range must hold at least
    // marker and type.
    types.push_back(ranges[0].data[1]);
  }
  bool select(IceRemote*) override { return true; }
  void prepare(IceRemote*) override {}
  int mtu() override { return 1200; }
  int64_t maxRate(IceRemote*) override { return -1; }
  const char* name() override { return "failing"; }
  // Has to equal the family of the IPv4 remotes used with it, or no pair would form.
  int family() override { return 2; }
  const char* relayServer() override { return nullptr; }
  const char* relayedAddress() override { return nullptr; }
  rdr::Bytes relayToken() override { return {}; }
  bool isSame(IceSender* other) override { return other == this; }
  bool pmtuDiscovery() override { return false; }
  int sends = 0;
  int err;
  // The types of the messages that went out.
  std::vector<int> types;
};

// A refusal leaves the pair in place, and it goes on through all five passes to 2455 ms. Other
// errors clear it, and since it is the only pair the attempt ends at that moment: at 75 ms when
// the first send fails, at 100 ms when the error is handed in there.
TEST_F(IceDgramTest, ConnectionRefusedClearsNothingOtherErrorsClear) {
  enum Source { kSend, kSenderError, kMtu };
  struct Case {
    const char* what;
    Source source;
    int err;
    int sends;
    const char* failure;
  } cases[] = {
      {"refused send", kSend, ECONNREFUSED, 5, "2455 failed: ICE timed out|"},
      {"unreachable send", kSend, EHOSTUNREACH, 1, "75 failed: ICE timed out|"},
      {"refused sender error", kSenderError, ECONNREFUSED, 5, "2455 failed: ICE timed out|"},
      {"sender error", kSenderError, ENETUNREACH, 1, "100 failed: ICE timed out|"},
      {"oversize datagram", kMtu, 0, 1, "100 failed: ICE timed out|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testStart() = fakeNow();
    Outcome out;
    plat::SharedPtr<IceDgram> d(new IceDgram(nullptr, false, &out));
    // Only the first two cases fail in send. In the others the sends succeed and the error is
    // delivered from outside after the first request.
    auto* s = new FailingSender(c.source == kSend ? c.err : 0);
    plat::SharedPtr<IceSender> keep(s);
    d->start({keep}, {remote(io::IpInfo("127.0.0.1", 9))}, bytesOf(serverSecret),
             bytesOf(viewerSecret));
    // Past the first request at 75 ms and before the second at 551 ms, so exactly one send has
    // happened when the error comes in.
    advanceTo(100);
    if (c.source == kSenderError) d->senderError(s, plat::SystemException("recvfrom", c.err));
    if (c.source == kMtu) d->mtuExceeded(s, io::DgramFragException());
    advanceTo(5000);
    EXPECT_EQ(c.sends, s->sends);
    EXPECT_EQ(std::vector<std::string>{c.failure}, out.events);
    // In this table a single send goes with a cleared pair, which logs one line; five sends mean
    // it was kept.
    EXPECT_EQ(c.sends == 1 ? 1 : 0, int(logLines("Clearing").size()));
    iotest::CaptureDest::instance().clear();
  }
}

// Messages handed straight to the checks, as the sender would: the pair's
// states step by step, and nothing after success that reports a failure.
TEST_F(IceDgramTest, PairStatesFollowTheExchange) {
  auto* s = new FailingSender(0);
  plat::SharedPtr<IceSender> keep(s);
  plat::SharedPtr<IceRemote> viewer = remote(io::IpInfo("127.0.0.3", 4000));
  ice->start({keep}, {viewer}, bytesOf(serverSecret), bytesOf(viewerSecret));
  plat::MBuf<unsigned char> key = ViewerIce::keyOf(viewerSecret);
  // Held by the test because activation empties checking(); state and flag can still be read
  // through this handle.
  IceDgram::PairPtr pair = ice->checking()[0];
  const uint8_t viewerId[16] = {7};
  // Builds what the viewer would send and passes it to received() directly. A reply must quote the
  // id of the server's own pair, while a request carries the viewer's id, and the source is the
  // very remote that was given to start.
  auto deliver = [&](bool request, bool active, bool reply, bool replyFlag) {
    ViewerIce::Message m;
    m.type = request && reply ? 2 : reply ? 1 : 0;
    m.hasRequest = request;
    memcpy(m.requestId, viewerId, 16);
    m.requestActive = active;
    m.hasReply = reply;
    memcpy(m.replyId, pair->id, 16);
    m.replyActive = replyFlag;
    std::vector<uint8_t> b = ViewerIce::encode(m, key);
    ice->received(s, int(b.size()), b.data(), viewer);
  };
  advanceTo(100);  // the first request: 75 ms
  EXPECT_EQ(IceDgram::PAIR_REQUESTED, pair->state);
  // A reply before the viewer's own request changes nothing.
  deliver(false, false, true, false);
  EXPECT_EQ(IceDgram::PAIR_REQUESTED, pair->state);
  deliver(true, false, false, false);
  EXPECT_EQ(IceDgram::PAIR_ANSWERED, pair->state);
  // A reply with the flag set does not complete the pair; one without does.
  deliver(false, false, true, true);
  EXPECT_EQ(IceDgram::PAIR_ANSWERED, pair->state);
  deliver(false, false, true, false);
  EXPECT_EQ(IceDgram::PAIR_ESTABLISHED, pair->state);
  EXPECT_EQ(1u, ice->exchanged().size());
  deliver(true, true, false, false);
  ASSERT_TRUE(ice->active());
  EXPECT_TRUE(pair->activated);
  // 0 is the request at 75 ms, the first 1 answers the viewer's request, the second 1 its
  // activation. The replies in between drew no message.
  EXPECT_EQ((std::vector<int>{0, 1, 1}), s->types);
  // The repeated activation is answered; a failing answer clears nothing
  // and reports nothing.
  deliver(true, true, false, false);
  EXPECT_EQ((std::vector<int>{0, 1, 1, 1}), s->types);
  // The peer's repeat is now answered in vain. An error that would clear a pair during the checks
  // leaves the active one alone.
  s->err = EHOSTUNREACH;
  deliver(true, true, false, false);
  advanceTo(10000);
  ASSERT_EQ(1u, outcome.events.size());
  EXPECT_EQ("100 succeeded", outcome.events[0]);
  EXPECT_TRUE(ice->active());
}

TEST_F(IceDgramTest, RecordsWithoutUsableAddressBytesAreSkipped) {
  Peer viewer("127.0.0.3");
  auto bytes = [](int n, const unsigned char* p) { return plat::MBuf<unsigned char>(p, n); };
  io::IpInfo va = viewer.address();
  const unsigned char* v4 = va.binaryAddress(nullptr);
  // The first four bytes are the viewer's usable address, so the length alone disqualifies this
  // record. The second record names a host instead of address bytes, and fromRecord gives null for
  // it as well.
  const unsigned char five[5] = {127, 0, 0, 3, 0};
  std::vector<PeerAddress> records{
      PeerAddress(OfferTransport(bytes(5, five), viewer.address().port(), "TRTC2-UDP"), {}),
      PeerAddress(OfferTransport("viewer.example", 5900, "TRTC2-UDP"), {}),
      PeerAddress(OfferTransport(bytes(4, v4), viewer.address().port(), "TRTC2-UDP"), {}),
  };
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  for (const PeerAddress& r : records)
    if (plat::SharedPtr<IpIceRemote> rem = IpIceRemote::fromRecord(r)) remotes.push_back(rem);
  ASSERT_EQ(1u, remotes.size());
  EXPECT_STREQ(viewer.address().endpointText(), remotes[0]->name());
  ice->start({sender("127.0.0.1")}, remotes, bytesOf(serverSecret), bytesOf(viewerSecret));
  advanceTo(100);
  // One usable record makes one pair, and 100 ms covers only its first request, at 75 ms.
  EXPECT_EQ(1u, viewer.got.size());
}

using sctpassoc::Pump;

using sctpassoc::PumpAccept;
using sctpassoc::PumpConnected;

TEST_F(IceDgramTest, SctpOverTheActivePairMovesBytesExactlyBothWays) {
  // Replaces the fixture's test clock. A transfer of this size needs timers that run by
  // themselves, and nothing here would move the other clock.
  loop.timerManager().setClock(&plat::getMonoTime);
  constexpr uint64_t kBytes = 10 << 20;
  Pump serverEnd(kBytes, 1, 2), viewerEnd(kBytes, 2, 1);

  ViewerOutcome vo;
  ViewerIce viewer(&vo, {});
  io::IpInfo va = viewer.addLocal(io::IpInfo("127.0.0.3", 0));
  plat::SharedPtr<io::PortDgramSwitch> viewerSwitch;
  std::unique_ptr<io::SctpListener> listener;
  PumpAccept accept;
  accept.pump = &viewerEnd;
  // Each end builds its SCTP side inside its own success callback, as there is no path to build on
  // before that. Both callbacks must be set before the two starts below.
  vo.onActive = [&] {
    viewerSwitch.reset(new io::PortDgramSwitch(viewer.path(), nullptr));
    listener.reset(new io::SctpListener(plat::SharedPtr<io::DgramSwitch>(viewerSwitch),
                                        io::SctpListener::kDefaultPort, &accept));
  };

  std::unique_ptr<io::SctpConnector> connector;
  PumpConnected conn;
  conn.pump = &serverEnd;
  outcome.onSuccess = [&] {
    // The association runs on the checks' object itself, as the datagram switch. The remote port
    // 9899 has to be the one the viewer's listener takes by default.
    connector.reset(new io::SctpConnector(plat::SharedPtr<io::DgramSwitch>(ice), 9899, 9899));
    connector->start(&conn);
  };
  ice->start({sender("127.0.0.1")}, {remote(va)}, bytesOf(serverSecret), bytesOf(viewerSecret));
  viewer.start(addresses, viewerSecret, serverSecret);

  EXPECT_TRUE(iotest::runUntil(
      loop,
      [&] {
        // A connection error also ends the wait, so that the next check prints its text instead of
        // the run sitting out the full minute.
        return !conn.error.empty() ||
               (serverEnd.received == kBytes && viewerEnd.received == kBytes);
      },
      60000, 5));
  EXPECT_EQ("", conn.error);
  EXPECT_EQ(kBytes, serverEnd.received);
  EXPECT_EQ(kBytes, viewerEnd.received);
  EXPECT_EQ(0u, serverEnd.corrupt);
  EXPECT_EQ(0u, viewerEnd.corrupt);
  // Closing from the server's side reaches the viewer's end.
  ASSERT_TRUE(serverEnd.io);
  serverEnd.io->shutdown(true, true);
  EXPECT_TRUE(iotest::runUntil(
      loop, [&] { return viewerEnd.ended; }, 20000, 5));
  if (viewerEnd.io) viewerEnd.io->shutdown(false, true);
  // Lets both ends finish closing while the pumps, the listener and the connector still exist. The
  // result is not checked; this is only the clearing up.
  iotest::runUntil(
      loop, [&] { return !viewerEnd.io && !serverEnd.io; }, 5000, 5);
}

}  // namespace
}  // namespace hosted
