// The brokered connection against a stub offer manager whose candidates are
// real UDP sockets on loopback, with the viewer's end made here: the
// reference viewer's controlling end of the checks with an SCTP listener
// over its path, or its data-relay client through the fake relay. Covers
// the names and their registry, the streams across the change of
// transport, both ways of shutting down, the paths and their failures, the
// success audit against the fake cloud, and owners that shut a connection
// down from inside its reports.
#include "libs/hosted/HostedIo.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/FakeRelay_test.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/IceCheckLabel.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/UdpIceSender.h"
#include "tools/refviewer/RelayClient.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerIce.h"

namespace hosted {
namespace {

using refviewer::ViewerIce;
using test::AuditPairs;
using test::FakeAnswer;
using test::FakeRelay;
using test::FakeRequest;
using test::relayChannel;

// The clock that the tests move by hand. The static outlives a single test, so time goes on from
// where the last user of advanceMs() left it and does not start again at 9000 seconds.
plat::Time& testNow() {
  static plat::Time t = 9000 * plat::kTimeUnitsPerSec;
  return t;
}
// A plain function, because setClock() is given its address; it returns the time by value, so the
// timer manager cannot move the clock.
plat::Time readTestNow() {
  return testNow();
}

// Copies by length and not up to a zero byte, so it also serves to compare binary secrets and
// addresses.
std::string textOf(rdr::Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data), size_t(b.length));
}
std::string textOf(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}
// Borrows the string's storage. A temporary passed here lives until the end of the full
// expression, which covers the call the bytes are an argument of, but the result must not be kept
// longer.
rdr::Bytes bytesOf(const std::string& s) {
  return rdr::Bytes{int(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
}
plat::MBuf<unsigned char> addressBytes(const io::IpInfo& a) {
  int len = 0;
  const unsigned char* bin = a.binaryAddress(&len);
  return plat::MBuf<unsigned char>(bin, len);
}
// The empty second argument leaves the record without a relayed path; a test that wants one
// assigns `relayed` afterwards.
PeerAddress recordOf(const io::IpInfo& a) {
  return PeerAddress(OfferTransport(addressBytes(a), a.port(), "TRTC2-UDP"), {});
}

// What the owner of a connection hears.
struct Owner : HostedIoCallback {
  // Each report becomes one string, in order of arrival, so a test can compare the whole history
  // at once: true with two addresses gives "offer ok 2".
  void offerReady(HostedIo*, bool ok, int count) override {
    events.push_back(std::string("offer ") + (ok ? "ok " : "unavailable ") + std::to_string(count));
  }
  void appDataReply(HostedIo*, rdr::Bytes reply) override {
    events.push_back("appData " + textOf(reply));
  }
  void requestRelay(HostedIo*) override { events.push_back("requestRelay"); }
  void connectionFailed(HostedIo* c, const HostedException& e) override {
    // The code alone goes into the history; the full text and the reason are copied out beside it,
    // because the exception is borrowed for the length of this call.
    events.push_back(std::string("failed ") + e.code());
    failure = e.str();
    reason = e.proxyReason();
    // Comes last: the hook may shut the connection down, and nothing here uses `c` after it.
    if (onFinal) onFinal(c);
  }
  void connectionReady(HostedIo* c) override {
    events.push_back("ready");
    if (onFinal) onFinal(c);
  }
  bool has(const std::string& e) const {
    for (const std::string& x : events)
      if (x == e) return true;
    return false;
  }
  // True once either final report is in. Searching backwards from position 0 can match only at the
  // start, so the second test is a prefix test that takes a failure with whatever code.
  bool finished() const {
    for (const std::string& x : events)
      if (x == "ready" || x.rfind("failed ", 0) == 0) return true;
    return false;
  }
  std::vector<std::string> events;
  std::string failure, reason;
  std::function<void(HostedIo*)> onFinal;
};

// The RFB offer callback: takes the viewer's data, or refuses it.
struct OfferData : HostedOfferCallback {
  // Keeps the callback so that a test decides when the application data arrives, or that it fails,
  // by calling it directly.
  void prepareOffer(HostedAppDataCallback* c) override { prepared = c; }
  void offerConnected(HostedAppDataCallback*, io::Io* io, rdr::Bytes viewerData) override {
    viewer = textOf(viewerData);
    // The exception leaves through the connection that made the call, which reports it as "failed
    // PeerAppData" with this text as the detail.
    if (!refuse.empty()) throw plat::Exception(refuse.c_str());
    // Set on the object passed in; a test then looks for the flag on the HostedIo, to see that the
    // two agree.
    io->addFlag("requiresPsk");
  }
  void cancelOffer(HostedAppDataCallback*) override { cancelled++; }
  HostedAppDataCallback* prepared = nullptr;
  std::string viewer, refuse;
  int cancelled = 0;
};

// Candidates over loopback sockets of the test; relay connectors straight
// to the fake relay.
class StubOfferManager : public OfferManager {
 public:
  class Offer : public DirectOffer, public plat::Timer::Callback {
   public:
    Offer(StubOfferManager* manager, HostedIo* owner)
        : manager_(manager), owner_(owner), timer_(this) {
      // The zero timeout brings the records from the loop, once the call that created the offer
      // has returned. Deleting the offer before that takes the timer with it, and the report is
      // not made.
      timer_.start(0);
    }
    // Balances the increment in both create functions, so offersAlive shows whether a connection
    // has let go of its offer.
    ~Offer() override { manager_->offersAlive--; }
    bool handleTimeout(plat::Timer*) override {
      owner_->localAddressesReady(manager_->records());
      return false;
    }
    // Hands over all the stub's senders and one remote for each record that can be used;
    // fromRecord() gives null for the others. The records are also kept, so a test can see which
    // ones the connection let through.
    void connectTo(const std::vector<PeerAddress>& viewerRecords,
                   std::vector<plat::SharedPtr<IceSender>>& senders,
                   std::vector<plat::SharedPtr<IceRemote>>& remotes) override {
      manager_->viewerRecords = viewerRecords;
      senders = manager_->senders;
      for (const PeerAddress& r : viewerRecords)
        if (plat::SharedPtr<IpIceRemote> remote = IpIceRemote::fromRecord(r))
          remotes.push_back(remote);
    }

   private:
    // Not owned. The destructor still writes to the manager, so the manager has to outlive its
    // offers; the fixture's shared pointers see to that.
    StubOfferManager* manager_;
    HostedIo* owner_;
    plat::Timer timer_;
  };

  bool isAvailable() override { return available; }
  DirectOffer* createOffer(HostedIo* owner, uint32_t acceptTypes) override {
    offersAlive++;
    // Kept in the order of the calls, one entry for each direct offer.
    accepts.push_back(acceptTypes);
    return new Offer(this, owner);
  }
  DirectOffer* createTurnOffer(const TurnOfferRequest& r) override {
    offersAlive++;
    turn.push_back(std::string(r.turnUri) + " " + std::to_string(r.correlationId) + " " +
                   (r.regionName ? r.regionName : "-") + " " + std::to_string(r.bandwidth) + " " +
                   std::to_string(r.offerTypes) + "/" + std::to_string(r.acceptTypes));
    return new Offer(this, r.owner);
  }
  io::IoConnector* makeRelayConnector(const char* host, int port) override {
    // Noted before the connector is made, so a test can check the address that the connection read
    // from the channel as well as reach the relay.
    relays.push_back(std::string(host) + " " + std::to_string(port));
    return new io::TcpAddrConnector(io::IpInfo(host, port), "relay.test");
  }
  plat::String errorText(bool, const plat::Exception&) override { return plat::String(); }

  // A sender over a new socket; its address goes into every offer.
  void addSender(const char* address) {
    // Port 0 lets the system pick a free port. The offer must carry the port that was picked, so
    // the address is read back from the socket below.
    auto* s =
        new UdpIceSender(plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(io::IpInfo(address, 0))));
    addresses.push_back(s->socket()->localAddress());
    // From here the shared pointer owns the sender. `senders` and `addresses` grow together, so
    // equal positions belong to the same socket.
    senders.push_back(plat::SharedPtr<IceSender>(s));
  }
  // One record for each sender in the order they were added; with no sender the list is empty,
  // which a connection reports as P2PNoAddresses.
  std::vector<PeerAddress> records() const {
    std::vector<PeerAddress> out;
    for (const io::IpInfo& a : addresses) out.push_back(recordOf(a));
    return out;
  }

  bool available = true;
  int offersAlive = 0;
  std::vector<uint32_t> accepts;
  std::vector<std::string> turn, relays;
  std::vector<io::IpInfo> addresses;
  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<PeerAddress> viewerRecords;
};

// Keeps what arrives through the connection, and how it ended.
struct App : io::IoHandler {
  void ioReadable(io::Io* io) override {
    readable++;
    // A test's own reader takes the place of the whole default path, including the catch blocks,
    // so what it throws goes straight to the caller.
    if (onReadable) {
      onReadable(io);
      return;
    }
    try {
      // Asks without waiting, and goes round until nothing is left, so one call may take several
      // buffers' worth.
      while (io->in->check(false, 1)) {
        int n = io->in->nUnread();
        got.append(reinterpret_cast<const char*>(io->in->getPtr()), size_t(n));
        io->in->skip(n);
        // Moves the rewind point past what has been kept. Without this, a later check that finds
        // too little would go back, and `got` would receive the same bytes twice.
        io->in->setCheckpoint();
      }
    } catch (HostedException& e) {
      // Handled ahead of the general case because the code would be lost there; the text becomes
      // code, colon, message, as in "RDVAudit: ...".
      error = std::string(e.code()) + ": " + e.str();
      if (rethrow) throw;
    } catch (plat::Exception& e) {
      error = e.str();
      if (rethrow) throw;
    }
  }
  void ioShutdown(io::Io*) override { shutdowns++; }
  std::string got, error;
  int readable = 0, shutdowns = 0;
  // As a server connection does: a read error goes back to the transport,
  // which ends the connection.
  bool rethrow = false;
  std::function<void(io::Io*)> onReadable;
};

// The channel of a data-relay request.
BedPtr answerOf(const std::vector<PeerAddress>& records, const plat::MBuf<unsigned char>* secret) {
  // Builds the viewer's answer: a list of address records, which may be empty, and the viewer's
  // half of the secret. The raw pointer stays usable for the additions below because `answer`
  // holds the map.
  auto* map = new BedMap;
  BedPtr answer(map);
  auto* seq = new BedSeq;
  for (const PeerAddress& r : records) {
    auto* m = new BedMap;
    r.write(*m);
    seq->append(m);
  }
  map->set("rns/peer-addresses", BedPtr(seq));
  // A null secret leaves the key out altogether, which is not the same as an empty value; the
  // connection then has its local secret alone.
  if (secret)
    map->set("rns/shared-secret", BedPtr(new BedOpaque(secret->data(), secret->length())));
  return answer;
}

const plat::MBuf<unsigned char> kLoopback4 = [] {
  const unsigned char b[4] = {127, 0, 0, 1};
  return plat::MBuf<unsigned char>(b, 4);
}();

// A loop, a stub manager, and connections made the way the rendezvous
// connector makes them. Every connection a test leaves is shut down at the
// end, and the loop runs until they have gone.
class HostedIoTest : public testing::Test {
 protected:
  ~HostedIoTest() override {
    // Null slots are connections that a test has already shut down or that ended by themselves; a
    // second shutdown would use a deleted object.
    for (HostedIo* c : live)
      if (c) c->shutdown(false, false);
    // shutdown() leaves the deletion to the loop. These passes run in the destructor's body, while
    // the members that the connections point to, such as the owners and the stub, still exist.
    for (int i = 0; i < 20; i++) loop.processEvents(0);
  }

  HostedIo* make(uint32_t connTypes = kConnPeerToPeer, Owner* o = nullptr, OfferData* d = nullptr) {
    // Tests with one connection use the fixture's owner and offer data; those that compare several
    // pass their own, so that the histories stay apart.
    o = o ? o : &owner;
    d = d ? d : &offerData;
    // The same mask is passed as the offered and as the accepted types. The connection deletes
    // itself after its shutdown, so the raw pointer in `live` does not own it.
    auto* c = new HostedIo(context, o, d, client, finder, manager, "server-p", "biz-1", connTypes,
                           connTypes);
    // Done before anything is started, as tests call offerData.prepared directly.
    d->prepareOffer(c->appDataCallback());
    live.push_back(c);
    return c;
  }
  // The connection has deleted itself: the test no longer shuts it down.
  void gone(HostedIo* c) {
    for (HostedIo*& x : live)
      if (x == c) x = nullptr;
  }
  // Owners and offer callbacks of a test's own, alive as long as the
  // connections that report to them.
  Owner& newOwner() { return owners.emplace_back(); }
  OfferData& newData() { return datas.emplace_back(); }
  void useTestClock() { loop.timerManager().setClock(&readTestNow); }
  // Moves the test clock on timer by timer up to `ms` from now.
  void advanceMs(int ms) {
    // Time goes in jumps from one timer to the next, so each timer fires at its own due time and
    // those it starts are still seen. With a timer due in 4 ms and `ms` at 10, the clock stops at
    // 4, the loop runs, and the next jump goes to 10 if nothing else is due sooner.
    plat::Time target = testNow() + plat::Time(ms) * plat::kTimeUnitsPerMs;
    for (;;) {
      // Goes on while the loop reports work; the limit of 50 keeps a source that is ready all the
      // time from holding the test here.
      for (int i = 0; i < 50 && loop.processEvents(0); i++) {
      }
      loop.processEvents(0);
      plat::Time t = loop.timerManager().getTimeoutUnits();
      // Tested after the loop has run, so timers due exactly at the target have fired before the
      // return.
      if (testNow() >= target) return;
      // A negative timeout means that no timer is waiting, and the clock goes straight to the
      // target.
      testNow() = t < 0 || testNow() + t > target ? target : testNow() + t;
    }
  }
  bool runUntil(const std::function<bool()>& done, int ms = 20000) {
    return iotest::runUntil(loop, done, ms, 5);
  }
  // A connection through the fake relay's "solo" session, which sends
  // "ABC" at the start and then returns what it gets.
  HostedIo* relayed(FakeRelay& relay, App* app, const std::string& session = "echo") {
    // The handler is set after the start without missing anything: data is delivered from the
    // loop, which does not run inside this function.
    HostedIo* c = make(kConnTcpRelay);
    c->setPeerIdentity("viewer-p", nullptr);
    c->startDataRelay(relayChannel(kLoopback4, relay.port(), session, "pw"), bytesOf("va"));
    if (app) c->setHandler(app, true);
    return c;
  }
  static const char* soloSessions() {
    // The hexadecimal 414243 is "ABC". There are two sessions so that a test can give two of its
    // connections a session each.
    return R"({"echo": {"secret": "pw", "solo": true, "after_start": "414243"},
               "echo2": {"secret": "pw", "solo": true, "after_start": "414243"}})";
  }

  // Several tests have no other sign of an inner step than its log line, and count the lines
  // captured through this.
  iotest::ScopedLog log{"HostedIo:iotest:100"};
  io::FdSelectManager loop;
  // These three are not set by this fixture, as its tests do not reach the cloud; the audit tests
  // use those of their own fixture.
  plat::SharedPtr<HostedRequestContext> context;
  plat::SharedPtr<HostedClient> client;
  plat::SharedPtr<HostedServiceFinder> finder;
  plat::SharedPtr<StubOfferManager> stub{new StubOfferManager};
  // The same object as `stub`, seen through the interface that HostedIo takes; `stub` stays for
  // the fields that tests read and change.
  plat::SharedPtr<OfferManager> manager{stub};
  Owner owner;
  OfferData offerData;
  // A deque, because adding at the end leaves references to the earlier elements valid;
  // connections hold pointers to them, which a growing vector would break.
  std::deque<Owner> owners;
  std::deque<OfferData> datas;
  std::vector<HostedIo*> live;
};

// -- Names -------------------------------------------------------------------

TEST_F(HostedIoTest, PeerNamesAreAlwaysBracketedAndNeverAnAddress) {
  struct Case {
    const char* principal;
    const char* display;
    const char* name;
  };
  // A display name is used when there is one, otherwise the principal after "tvqcloud:"; with
  // neither, the prefix stands alone. Dots stay, while colons, brackets, spaces, '@' and angle
  // brackets are escaped: "::1" becomes "%3A%3A1".
  const Case cases[] = {
      {"p", "10.1.2.3", "[10.1.2.3]"},
      {"p", "127.0.0.1", "[127.0.0.1]"},
      {"p", "::1", "[%3A%3A1]"},
      {"p", "2001:db8::7", "[2001%3Adb8%3A%3A7]"},
      {"p", "[::1]", "[%5B%3A%3A1%5D]"},
      {"p", "Ann Lee <ann@example.com>", "[Ann%20Lee%20%3Cann%40example.com%3E]"},
      {"ann@example.com", nullptr, "[tvqcloud:ann%40example.com]"},
      {nullptr, nullptr, "[tvqcloud:]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = HostedIo::makePeerName(c.principal, c.display).c_str();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(std::string(HostedIo::makePeerNameIndexed(c.principal, c.display).c_str()),
              name + ":1");
    // Never the text of a real peer address: an IPv6 one is bracketed
    // itself, so the brackets alone would not tell it apart.
    EXPECT_NE(name, c.display ? c.display : "");
    // The bare colon is kept for the "tvqcloud:" form. Escaping it in display names means that one
    // which spells out that prefix cannot look like a principal.
    if (c.display && strchr(c.display, ':')) {
      EXPECT_EQ(name.find(':'), std::string::npos);
    }
  }
}

TEST_F(HostedIoTest, ConnectionsBetweenTheSameEndsAreNumberedAndNumbersAreReused) {
  HostedIo* first = make();
  HostedIo* second = make();
  HostedIo* other = make();
  EXPECT_STREQ(first->displayName(), "") << "nameless until the identity is known";
  first->setPeerIdentity("viewer-p", "Ann");
  second->setPeerIdentity("viewer-p", "Ann");
  // Another viewer, so its count begins at 1 again.
  other->setPeerIdentity("viewer-q", nullptr);
  EXPECT_STREQ(first->peerEndpoint(), "[Ann]:1");
  EXPECT_STREQ(second->peerEndpoint(), "[Ann]:2");
  EXPECT_STREQ(other->peerEndpoint(), "[tvqcloud:viewer-q]:1");
  EXPECT_STREQ(first->peerAddress(), "[Ann]");
  EXPECT_STREQ(first->myEndpoint(), "[biz-1]");
  EXPECT_STREQ(first->displayName(), "[Ann]") << "the peer name until the connector sets one";
  first->setDisplayName("Ann (cloud)");
  EXPECT_STREQ(first->displayName(), "Ann (cloud)");

  first->shutdown(false, false);
  // Follows the shutdown at once, so that the fixture does not shut the same connection down again
  // at the end.
  gone(first);
  HostedIo* third = make();
  third->setPeerIdentity("viewer-p", "Ann");
  EXPECT_STREQ(third->peerEndpoint(), "[Ann]:3") << "the first still lives until the loop runs";
  third->shutdown(false, false);
  gone(third);
  // Lets the first and the third be deleted, which is what gives their numbers back; the shutdown
  // alone does not, as the third's number showed.
  for (int i = 0; i < 5; i++) loop.processEvents(0);
  HostedIo* fourth = make();
  fourth->setPeerIdentity("viewer-p", "Ann");
  // The second still holds 2, while 1 and 3 are free: the lowest free number is taken, not the one
  // after the highest.
  EXPECT_STREQ(fourth->peerEndpoint(), "[Ann]:1");
}

TEST_F(HostedIoTest, SecretHashIsKeyedWithTheSharedSalt) {
  // HKDF-SHA-256 of the bytes 0..31 with the salt "KQSECRET01", worked out
  // apart from this code; the viewer and the cloud compare this value.
  const unsigned char expected[16] = {0x3c, 0xda, 0xcc, 0x37, 0xb0, 0x43, 0xdc, 0x1d,
                                      0x7b, 0xb9, 0x47, 0x6e, 0x17, 0x1b, 0xf5, 0x75};
  EXPECT_EQ(std::string(kSecretHashSalt), "KQSECRET01");
  uint8_t secret[32];
  // 32 bytes is the length of a full shared secret, made of two halves of 16; the hash is 16 bytes
  // long.
  for (int i = 0; i < 32; i++) secret[i] = uint8_t(i);
  plat::MBuf<unsigned char> hash = HostedIo::hashSecret(rdr::Bytes{32, secret});
  ASSERT_EQ(hash.length(), 16);
  EXPECT_EQ(memcmp(hash.data(), expected, 16), 0);
}

// -- Offer -------------------------------------------------------------------

TEST_F(HostedIoTest, OfferRecordsAndApplicationData) {
  stub->addSender("127.0.0.1");
  stub->addSender("127.0.0.2");
  HostedIo* c = make();
  EXPECT_TRUE(c->hasFlag("requiresEnc"));
  EXPECT_TRUE(c->hasFlag("requiresKeepAlive"));
  EXPECT_EQ(c->localSecret().length(), 16);
  HostedIo* c2 = make();
  // Each connection draws its own half; the same value twice would mean that it is fixed.
  EXPECT_NE(textOf(c->localSecret()), textOf(c2->localSecret()));
  c->startDirect();
  EXPECT_TRUE(owner.events.empty()) << "never from inside the call";
  offerData.prepared->appDataReady(bytesOf("server-data"));
  for (int i = 0; i < 5; i++) loop.processEvents(0);
  // The application data comes first although startDirect() was called before it was supplied,
  // since the stub's records wait for a timer.
  EXPECT_EQ(owner.events, (std::vector<std::string>{"appData server-data", "offer ok 2"}));
  ASSERT_TRUE(c->localAddresses());
  ASSERT_EQ(c->localAddresses()->value.size(), 2u);
  BedMap& first = c->localAddresses()->value[0]->asMap();
  EXPECT_STREQ(first.value[0].key.c_str(), "rns/transient") << "the flag comes first";
  EXPECT_TRUE(first.get("rns/transient").asBool().value);
  // Reads a written record back into a PeerAddress. It is the second one, so this also checks that
  // the records keep the order of the senders.
  PeerAddress back(c->localAddresses()->value[1]);
  EXPECT_EQ(textOf(back.transport.address.ipAddress), textOf(addressBytes(stub->addresses[1])));
  EXPECT_EQ(back.transport.address.port, stub->addresses[1].port());

  // A TURN offer passes the request through; an unavailable manager says so.
  owner.events.clear();
  c2->startTurn("turn://t.example", 77, "eu", 5000);
  ASSERT_EQ(stub->turn.size(), 1u);
  // The last part is the offered types over the accepted types, equal because make() passes one
  // mask for both.
  EXPECT_EQ(stub->turn[0], "turn://t.example 77 eu 5000 1/1");
  stub->available = false;
  HostedIo* c3 = make();
  c3->startDirect();
  // No pass of the loop lies between the call and this check: an unavailable manager is reported
  // from inside startDirect(), unlike the records of a real offer.
  EXPECT_EQ(owner.events.back(), "offer unavailable 0");
}

// -- Paths -------------------------------------------------------------------

// The viewer's controlling end of the checks, with an SCTP listener on its
// path once that is active.
struct ViewerEnd : ViewerIce::Callback, io::IoAcceptor {
  ViewerEnd() : ice(this, {}) {}
  ~ViewerEnd() override {
    // Shut down without telling the handler: in the test below the pump is declared after the
    // viewer, so it has been destroyed by the time this runs.
    if (accepted) accepted->shutdown(false, false);
  }
  void iceActive(ViewerIce*) override {
    // The path can carry data once the checks have chosen a pair, so the switch and the listener
    // are made here and not in the constructor.
    sw.reset(new io::PortDgramSwitch(ice.path(), nullptr));
    listener.reset(new io::SctpListener(plat::SharedPtr<io::DgramSwitch>(sw),
                                        io::SctpListener::kDefaultPort, this));
  }
  void iceGaveUp(ViewerIce*, const char* why) override { gaveUp = why; }
  void ioAccept(io::Io* io) override {
    accepted = io;
    // The pump is attached while the connection is being accepted, before the loop can deliver any
    // of its data elsewhere.
    if (pump) sctpassoc::pumpThrough(pump, io);
  }
  // The order of the next three matters. The listener works over the switch and the switch over
  // the path inside `ice`; members are destroyed last to first, so each goes before the one it
  // depends on.
  ViewerIce ice;
  plat::SharedPtr<io::PortDgramSwitch> sw;
  std::unique_ptr<io::SctpListener> listener;
  io::Io* accepted = nullptr;
  sctpassoc::Pump* pump = nullptr;
  std::string gaveUp;
};

plat::MBuf<unsigned char> viewerSecret() {
  plat::MBuf<unsigned char> s(16, true);
  // Runs from 200 down to 155: sixteen different values that fit a byte, so swapped or shifted
  // halves show up in a comparison.
  for (int i = 0; i < 16; i++) s[i] = (unsigned char)(200 - 3 * i);
  return s;
}

TEST_F(HostedIoTest, ChecksSucceedAndSctpOverTheActivePairCarriesTheSession) {
  // 2 MiB, or 2097152 bytes, in each direction; this still fits the `int` that the stream position
  // is compared as below.
  constexpr uint64_t kBytes = 2 << 20;
  const unsigned char to[4] = {10, 9, 8, 7}, via[4] = {192, 0, 2, 1};
  for (bool relayed : {false, true}) {
    // A viewer record with a relayed path: the viewer says it is reached
    // through a relay, which the path and the audit then name.
    SCOPED_TRACE(relayed ? "through a relay" : "direct");
    // A sender stays bound to the viewer it reached: a new one each time.
    stub->senders.clear();
    // Cleared together with the senders, because records() is built from this list and would
    // otherwise offer the address of a socket no longer in use.
    stub->addresses.clear();
    stub->addSender("127.0.0.1");
    Owner& o = newOwner();
    OfferData& d = newData();
    ViewerEnd viewer;
    sctpassoc::Pump viewerPump(kBytes, 2, 1), serverPump(kBytes, 1, 2);
    viewer.pump = &viewerPump;
    // Another loopback address than the server's sender has, so a mix-up of the two ends cannot
    // pass. `va` is needed afterwards, as the port is known only once the socket is bound.
    io::IpInfo va = viewer.ice.addLocal(io::IpInfo("127.0.0.5", 0));

    HostedIo* c = make(kConnPeerToPeer, &o, &d);
    c->startDirect();
    // The answer is given after the offer has been reported, as a viewer can answer only what it
    // has been sent.
    ASSERT_TRUE(runUntil([&] { return o.has("offer ok 1"); }));
    c->setPeerIdentity("viewer-p", nullptr);
    plat::MBuf<unsigned char> vs = viewerSecret();
    PeerAddress record = recordOf(va);
    if (relayed)
      record.relayed =
          RelayedPath(OfferAddress(plat::MBuf<unsigned char>(to, 4), 5000),
                      OfferAddress(plat::MBuf<unsigned char>(via, 4), 3478), "TRTC2-UDP", -1);
    // An invalid record (no transport name) is dropped.
    std::vector<PeerAddress> records = {
        PeerAddress(OfferTransport(addressBytes(va), va.port(), nullptr), {}), record};
    c->acceptAnswer(answerOf(records, &vs), bytesOf("viewer-data"));
    // The offer has received the records before acceptAnswer() returns, as the loop has not run
    // since. Two went in and one came through.
    ASSERT_EQ(stub->viewerRecords.size(), 1u);
    // The connection's own 16 bytes and the viewer's 16.
    ASSERT_EQ(c->sharedSecret().length(), 32);
    EXPECT_EQ(textOf(c->sharedSecret()), textOf(c->localSecret()) + textOf(vs))
        << "the local half first";
    EXPECT_EQ(textOf(c->peerSecret()), textOf(vs));
    // The viewer gets the two halves the other way round, its own first and then the server's, and
    // the real addresses of the stub's sockets to check against.
    viewer.ice.start(stub->addresses, vs, c->localSecret());

    ASSERT_TRUE(runUntil([&] { return o.finished(); }, 30000)) << viewer.gaveUp;
    // Compares the last report, so a failure shows its text here and does not run into the
    // transfer below.
    ASSERT_EQ(o.events.back(), "ready") << o.failure;
    EXPECT_EQ(d.viewer, "viewer-data");
    EXPECT_TRUE(c->hasFlag("requiresPsk")) << "the offer callback set the flags on this transport";
    if (relayed) {
      // The traffic goes straight over loopback in both rounds; the kind and both addresses come
      // from what the viewer's record says about itself.
      EXPECT_EQ(c->pathKind(), kConnUdpRelay);
      EXPECT_STREQ(c->path()->to.c_str(), "10.9.8.7::5000");
      EXPECT_STREQ(c->path()->via.c_str(), "192.0.2.1::3478");
      std::string line = std::string("ICE succeeded, creating new SCTP connection to ") +
                         va.endpointText() + " (via 192.0.2.1::3478 to 10.9.8.7::5000)";
      // The exact line, built from `va` with its port, so the direct round does not add to the
      // count.
      EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", line.c_str()), 1);
    } else {
      EXPECT_EQ(c->pathKind(), kConnPeerToPeer);
      EXPECT_STREQ(c->path()->to.c_str(), va.endpointText());
      EXPECT_TRUE(c->path()->via.isNull());
    }
    EXPECT_NE(c->dgram(), nullptr);

    serverPump.attach(c);
    // Called by hand once to get the first bytes out; from then on the transport asks for more.
    serverPump.ioWritable(c);
    EXPECT_TRUE(runUntil(
        [&] { return serverPump.received == kBytes && viewerPump.received == kBytes; }, 60000));
    EXPECT_EQ(serverPump.received, kBytes);
    EXPECT_EQ(viewerPump.received, kBytes);
    EXPECT_EQ(serverPump.corrupt + viewerPump.corrupt, 0u);
    // The stream was created before there was a transport, and its position must still match what
    // the pump has read.
    EXPECT_EQ(c->in->pos(), int(kBytes)) << "the position counts every byte read";

    // Flushes, and asks for the handler to be told, which the wait below relies on.
    c->shutdown(true, true);
    gone(c);
    EXPECT_TRUE(runUntil([&] { return serverPump.shutdownCalls == 1 && viewerPump.ended; }));
    // The offer callback is released at shutdown even though the offer led to a connection, and
    // just once.
    EXPECT_EQ(d.cancelled, 1);
  }
  // One for each round; the log capture covers the whole test.
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", "SCTP connection succeeded"), 2);
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", "Shutdown complete"), 2);
}

TEST_F(HostedIoTest, AMalformedAnswerGoesBackToTheCallerAndChangesNothing) {
  HostedIo* c = make();
  c->setPeerIdentity("viewer-p", nullptr);
  auto* noAddresses = new BedMap;
  // This answer has a good secret and lacks the addresses. If the secret were stored before the
  // rest had been read, the checks in the loop would find it.
  noAddresses->set("rns/shared-secret", BedPtr(new BedOpaque("0123456789abcdef", 16)));
  auto* wrongType = new BedMap;
  wrongType->setString("rns/peer-addresses", "10.0.0.1");
  auto* badElement = new BedMap;
  auto* seq = new BedSeq;
  seq->append(new BedInt(7));
  badElement->set("rns/peer-addresses", BedPtr(seq));
  // In order: no address list, a string in its place, a list that holds a number, and an answer
  // that is a list itself and not a map.
  for (BedPtr bad :
       {BedPtr(noAddresses), BedPtr(wrongType), BedPtr(badElement), BedPtr(new BedSeq)}) {
    EXPECT_THROW(c->acceptAnswer(bad, bytesOf("x")), BedException);
    EXPECT_TRUE(c->sharedSecret().empty());
    EXPECT_TRUE(c->peerSecret().empty());
  }
  // A good answer is still taken afterwards.
  plat::MBuf<unsigned char> vs = viewerSecret();
  // An empty address list is well formed, so the secret is taken: 16 bytes and 16 make 32.
  c->acceptAnswer(answerOf({}, &vs), bytesOf("x"));
  EXPECT_EQ(c->sharedSecret().length(), 32);
}

TEST_F(HostedIoTest, NoRelayRequestAfterFailedChecksEndsTheAttemptAfterTheWait) {
  useTestClock();
  stub->addSender("127.0.0.1");
  HostedIo* c = make();
  c->startDirect();
  advanceMs(10);
  c->setPeerIdentity("viewer-p", nullptr);
  // No usable viewer record: the checks fail at once.
  c->acceptAnswer(answerOf({}, nullptr), bytesOf(""));
  EXPECT_EQ(c->sharedSecret().length(), 16) << "no viewer half: the local secret alone";
  // The failure is found by its log line in steps of 5 ms, so when the loop ends it lies at most 5
  // ms back.
  int failedAt = -1;
  for (int ms = 0; ms < 5000 && failedAt < 0; ms += 5) {
    advanceMs(5);
    if (iotest::CaptureDest::instance().count("HostedIo", "ICE failed: ") > 0) failedAt = ms;
  }
  ASSERT_GE(failedAt, 0);
  // The wait has now run for its full length less 5 to 10 ms, so the attempt must still be open.
  // The 20 ms further on take it 10 to 15 ms past the end.
  advanceMs(HostedIo::kRelayRequestWaitMs - 10);
  EXPECT_FALSE(owner.finished());
  // Shuts the connection down from inside the failure report, as an owner normally would.
  owner.onFinal = [&](HostedIo* x) {
    x->shutdown(false, false);
    gone(x);
  };
  advanceMs(20);
  EXPECT_EQ(owner.events.back(), "failed P2PNoRelayRequest");
  EXPECT_EQ(owner.failure, "Hosted Peer-to-Peer error: Did not receive a relay request");
  // A relay request that comes after the end changes nothing.
  advanceMs(10);
  // These are the offer and the failure; more time brings no third report.
  EXPECT_EQ(owner.events.size(), 2u);
}

// The reference viewer joins the relay session from a thread of its own and
// sends `toServer`; what it receives is kept.
class RelayViewer {
 public:
  // The port is read here, on the test's thread, and the strings are captured by value, so the new
  // thread uses nothing that belongs to the caller.
  RelayViewer(const FakeRelay& relay, const std::string& session, const std::string& toServer)
      : thread_([this, port = relay.port(), session, toServer] {
          int fd = -1;
          try {
            fd = refviewer::connectTcp("127.0.0.1:" + std::to_string(port), 5000);
            refviewer::RelayClient::Options options;
            // The viewer may join well before the connection under test does, so it is given 20
            // seconds to wait for its peer.
            options.peerJoinTimeoutMs = 20000;
            refviewer::RelayClient::join(fd, session, "relay-pw", options);
            ::send(fd, toServer.data(), toServer.size(), MSG_NOSIGNAL);
            char buf[4096];
            // Ends after 20 seconds of silence at the latest, so the join in the destructor cannot
            // hang for good here.
            while (plat::waitFdReady(fd, false, 20000)) {
              ssize_t n = ::recv(fd, buf, sizeof buf, 0);
              // Zero is the far end closing, which is how a shutdown of the connection ends this
              // thread; a negative result is an error and ends it too.
              if (n <= 0) break;
              // Held for the append alone and not while waiting for data, so got() does not block
              // the test's loop.
              std::lock_guard<std::mutex> hold(lock_);
              got_.append(buf, size_t(n));
            }
          } catch (refviewer::ViewerError& e) {
            error_ = e.what();
          } catch (plat::Exception& e) {
            error_ = e.str();
          }
          if (fd >= 0) ::close(fd);
          // Set after the socket has been closed, so done() also says that this end has gone.
          done_ = true;
        }) {}
  ~RelayViewer() { thread_.join(); }
  std::string got() {
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
  }
  bool done() const { return done_; }
  const std::string& error() const { return error_; }

 private:
  std::mutex lock_;
  std::string got_, error_;
  std::atomic<bool> done_{false};
  // Declared last on purpose: the thread starts as soon as this member is constructed, and it uses
  // the lock, the strings and the flag above.
  std::thread thread_;
};

TEST_F(HostedIoTest, DataRelayCarriesTheSessionAfterOrDuringTheChecks) {
  // Each round has its own session, as a session pairs one viewer with one connection.
  FakeRelay relay(R"({"s1": {"secret": "relay-pw"}, "s2": {"secret": "relay-pw"}})");
  ASSERT_TRUE(relay.ok());
  stub->addSender("127.0.0.1");
  for (bool whileChecking : {false, true}) {
    SCOPED_TRACE(whileChecking ? "while the checks run" : "after the checks failed");
    Owner& o = newOwner();
    OfferData& d = newData();
    HostedIo* c = make(kConnPeerToPeer | kConnTcpRelay, &o, &d);
    c->startDirect();
    ASSERT_TRUE(runUntil([&] { return o.has("offer ok 1"); }));
    c->setPeerIdentity("viewer-p", nullptr);
    // A viewer socket that never answers keeps the checks busy.
    io::UdpDgram silent(io::IpInfo("127.0.0.6", 0));
    plat::MBuf<unsigned char> vs = viewerSecret();
    std::vector<PeerAddress> records;
    // With no record there is nothing to check and the checks fail soon; with this one they go on
    // sending and hear nothing.
    if (whileChecking) records.push_back(recordOf(silent.localAddress()));
    c->acceptAnswer(answerOf(records, &vs), bytesOf("p2p-data"));
    if (!whileChecking)
      ASSERT_TRUE(runUntil(
          [&] { return iotest::CaptureDest::instance().count("HostedIo", "ICE failed: ") > 0; }));
    else
      for (int i = 0; i < 10; i++) loop.processEvents(10);

    std::string session = whileChecking ? "s2" : "s1";
    RelayViewer viewer(relay, session, "from-viewer");
    c->startDataRelay(relayChannel(kLoopback4, relay.port(), session, "relay-pw"),
                      bytesOf("relay-data"));
    // The connector is asked for inside startDataRelay(), with the host as text made from the four
    // bytes of the channel.
    EXPECT_EQ(stub->relays.back(), "127.0.0.1 " + std::to_string(relay.port()));
    App app;
    c->setHandler(&app, true);
    ASSERT_TRUE(runUntil([&] { return o.finished(); }));
    ASSERT_EQ(o.events.back(), "ready") << o.failure;
    EXPECT_EQ(d.viewer, "relay-data") << "the relay request's data counts";
    EXPECT_EQ(c->pathKind(), kConnTcpRelay);
    EXPECT_STREQ(c->path()->via.c_str(), "127.0.0.1");
    EXPECT_EQ(textOf(c->sessionId()), session);
    // "relay-pw" opens the relay session; it does not replace the 32 bytes agreed through the
    // answer.
    EXPECT_EQ(textOf(c->sharedSecret()), textOf(c->localSecret()) + textOf(vs))
        << "the answer's secret stays";
    EXPECT_EQ(stub->offersAlive, 0) << "the offer goes with the relay request";

    // The fake relay may pipe to a client before its own START_TRANSFER
    // has gone out: answer only once the viewer has begun to send.
    EXPECT_TRUE(runUntil([&] { return app.got == "from-viewer"; }));
    // The same output stream that existed before the relay was chosen, now leading to it.
    c->out->writeBytes("to-viewer", 9);
    c->out->flush();
    EXPECT_TRUE(runUntil([&] { return viewer.got() == "to-viewer"; }));
    EXPECT_EQ(app.got, "from-viewer");
    EXPECT_EQ(viewer.got(), "to-viewer");
    EXPECT_EQ(viewer.error(), "");
    // Flushes but does not tell the handler: `app` belongs to this round and may be gone before
    // the connection is.
    c->shutdown(true, false);
    gone(c);
    EXPECT_TRUE(runUntil([&] { return viewer.done(); }));
    EXPECT_EQ(app.shutdowns, 0) << "not told";
  }
  // "s1" is 73 31 in hexadecimal. The second round logs 7332, so this line is expected once.
  std::string opening =
      "Opening Data-Relay connection via 127.0.0.1:" + std::to_string(relay.port()) + " (7331)";
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", opening.c_str()), 1)
      << "the session in hexadecimal";
}

TEST_F(HostedIoTest, ABadRelayChannelFailsOnlyItsOwnConnection) {
  FakeRelay relay(soloSessions());
  ASSERT_TRUE(relay.ok());
  const unsigned char five[5] = {127, 0, 0, 1, 0};
  struct Case {
    const char* what;
    plat::MBuf<unsigned char> address;
    bool withPort;
    const char* outcome;  // null: the BED error goes back to the caller
  };
  // A bad address is found out by the connection and becomes its failure report; a channel that
  // lacks the port is a malformed message and goes back to the caller as an exception.
  const Case cases[] = {
      {"a 5-byte address", plat::MBuf<unsigned char>(five, 5), true, "failed BED"},
      {"no address", plat::MBuf<unsigned char>(), true, "failed BED"},
      {"no port", kLoopback4, false, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Owner &bad = newOwner(), &good = newOwner();
    OfferData &badData = newData(), &goodData = newData();
    HostedIo* b = make(kConnTcpRelay, &bad, &badData);
    HostedIo* g = make(kConnTcpRelay, &good, &goodData);
    b->setPeerIdentity("viewer-a", nullptr);
    g->setPeerIdentity("viewer-b", nullptr);
    // Runs while startDataRelay() is still on the stack, so the connection must outlast the call
    // even though its owner has shut it down.
    bad.onFinal = [&](HostedIo* x) {
      x->shutdown(false, false);
      gone(x);
    };
    BedPtr channel = relayChannel(k.address, relay.port(), "echo", "pw", k.withPort);
    if (k.outcome) {
      b->startDataRelay(channel, bytesOf(""));
      // Checked without running the loop: this failure is reported before startDataRelay()
      // returns.
      EXPECT_EQ(bad.events, std::vector<std::string>{k.outcome});
    } else {
      EXPECT_THROW(b->startDataRelay(channel, bytesOf("")), BedException);
      EXPECT_TRUE(bad.events.empty());
      // After the exception no final report comes, so the connection is still the caller's to shut
      // down.
      b->shutdown(false, false);
      gone(b);
    }
    // Created before the other one failed and started after it, which shows that the failure left
    // nothing behind that both use.
    g->startDataRelay(relayChannel(kLoopback4, relay.port(), "echo2", "pw"), bytesOf(""));
    EXPECT_TRUE(runUntil([&] { return good.finished(); }));
    EXPECT_EQ(good.events, std::vector<std::string>{"ready"});
    g->shutdown(false, false);
    gone(g);
  }
}

// -- Streams and shutdown ----------------------------------------------------

TEST_F(HostedIoTest, StreamsKeepTheirPlaceAcrossTheChangeOfTransport) {
  FakeRelay relay(soloSessions());
  ASSERT_TRUE(relay.ok());
  HostedIo* c = make(kConnTcpRelay);
  // Owners may keep these pointers from the beginning, so they are compared again once the relay
  // carries the connection.
  rdr::InStream* in = c->in;
  rdr::OutStream* out = c->out;
  // Before any transport: nothing to read, and output goes nowhere.
  EXPECT_FALSE(in->check(false, 1));
  EXPECT_EQ(in->pos(), 0);
  // The relay returns what it receives. Had this been kept and sent later, "lost" would come back
  // ahead of "ping" and the six bytes read below would be "BClost".
  out->writeBytes("lost", 4);
  out->flush();

  c->setPeerIdentity("viewer-p", nullptr);
  c->startDataRelay(relayChannel(kLoopback4, relay.port(), "echo", "pw"), bytesOf(""));
  App app;
  std::vector<std::string> reads;
  app.onReadable = [&](io::Io* io) {
    rdr::InStream* s = io->in;
    // First stage, entered once, as reading the one byte moves the position to 1. The code then
    // goes on into the second stage within the same call.
    if (s->pos() == 0) {
      // "ABC" arrives with the start: take one byte and mark the place.
      if (!s->check(false, 3)) return;
      s->readU8();
      s->setCheckpoint();
      reads.push_back("A at " + std::to_string(s->getCheckpointPos()));
      io->out->writeBytes("ping", 4);
      io->out->flush();
    }
    // Positions 1 to 6 are the second stage; after it the position is 7, that is three bytes of
    // "ABC" and four of "ping", and later calls do nothing.
    if (s->pos() >= 1 && s->pos() < 7) {
      // "BC" then "ping": ask for all six at once; until they are all
      // there the stream goes back to the checkpoint.
      if (!s->check(false, 6)) {
        reads.push_back("wait at " + std::to_string(s->pos()));
        return;
      }
      char buf[6];
      // Uses the pointer that comes back, which need not be `buf`: the bytes may be read where
      // they already lie.
      const uint8_t* got = s->readBytes(buf, 6);
      s->setCheckpoint();
      reads.push_back(std::string(reinterpret_cast<const char*>(got), 6) + " to " +
                      std::to_string(s->pos()));
    }
  };
  c->setHandler(&app, true);
  ASSERT_TRUE(runUntil([&] { return owner.finished(); }));
  ASSERT_EQ(owner.events.back(), "ready") << owner.failure;
  EXPECT_EQ(c->in, in) << "the same streams whichever transport is underneath";
  EXPECT_EQ(c->out, out);
  ASSERT_TRUE(runUntil([&] { return in->pos() == 7; }));
  // How often the reader has to wait depends on how the bytes arrive, so only the first and the
  // last entry are fixed and each wait is checked for its position.
  EXPECT_EQ(reads.front(), "A at 1");
  EXPECT_EQ(reads.back(), "BCping to 7") << "nothing written before the transport came through";
  for (const std::string& r : reads)
    if (r.rfind("wait", 0) == 0) {
      EXPECT_EQ(r, "wait at 1") << "rewound to the checkpoint";
    }
  // The last checkpoint is counted from the start of the connection too, like the position.
  EXPECT_EQ(in->getCheckpointPos(), 7);
}

TEST_F(HostedIoTest, ShutdownWithoutATransportEndsFromTheLoop) {
  for (bool tell : {false, true}) {
    SCOPED_TRACE(tell ? "tell" : "silent");
    App app;
    OfferData& d = newData();
    HostedIo* c = make(kConnPeerToPeer, nullptr, &d);
    stub->addSender("127.0.0.1");
    c->startDirect();
    c->setHandler(&app, true);
    c->shutdown(false, tell);
    gone(c);
    EXPECT_EQ(app.shutdowns, 0) << "never from inside the call";
    // The callback is cancelled and the offer deleted within shutdown() itself; just the handler's
    // notice and the deletion are left to the loop.
    EXPECT_EQ(d.cancelled, 1);
    EXPECT_EQ(stub->offersAlive, 0);
    for (int i = 0; i < 5; i++) loop.processEvents(0);
    EXPECT_EQ(app.shutdowns, tell ? 1 : 0);
    // That line belongs to the end of a transport, and there was none here.
    EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", "Shutdown complete"), 0);
    EXPECT_TRUE(owner.events.empty()) << "the offer's report died with it";
  }
  // Both have gone: the pair's first number is free again.
  HostedIo* c = make();
  c->setPeerIdentity("v", nullptr);
  EXPECT_STREQ(c->peerEndpoint(), "[tvqcloud:v]:1");
}

TEST_F(HostedIoTest, ShutdownOfAConnectedTransportFlushesAndTellsTheHandler) {
  FakeRelay relay(soloSessions());
  ASSERT_TRUE(relay.ok());
  App app;
  HostedIo* c = relayed(relay, &app);
  ASSERT_TRUE(runUntil([&] { return owner.finished() && app.got == "ABC"; }));
  // Not flushed on purpose: it is left to the first argument of shutdown() to get these ten bytes
  // out.
  c->out->writeBytes("0123456789", 10);
  c->shutdown(true, true);
  gone(c);
  EXPECT_EQ(app.shutdowns, 0);
  EXPECT_TRUE(runUntil([&] { return app.shutdowns == 1; }));
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", "Shutdown complete"), 1);
  EXPECT_EQ(offerData.cancelled, 1);
  // The relay saw every byte written before the shutdown.
  EXPECT_TRUE(runUntil([&] {
    // The relay writes its log line in its own time after the connection has closed, so the test
    // waits for the line before reading the count from it.
    for (const std::string& l : relay.log())
      if (l.rfind("closed 1 ", 0) == 0) return true;
    return false;
  }));
  for (const std::string& l : relay.log())
    if (l.rfind("closed 1 ", 0) == 0) {
      // The count is the last field. The space in front is part of the comparison, so a larger
      // number that ends in 10 would not match.
      EXPECT_EQ(l.substr(l.rfind(' ')), " 10") << l << ": each byte once";
    }
}

TEST_F(HostedIoTest, ATransportThatEndsItselfTakesTheConnectionWithIt) {
  // Held by a pointer so that the relay can be destroyed in the middle of the test while the
  // connection is still open.
  auto relay = std::make_unique<FakeRelay>(soloSessions());
  ASSERT_TRUE(relay->ok());
  App app;
  // Without this the handler would keep the read error to itself, and the transport would not
  // learn that it has to end.
  app.rethrow = true;
  HostedIo* c = relayed(*relay, &app);
  ASSERT_TRUE(runUntil([&] { return owner.finished() && app.got == "ABC"; }));
  // The relay goes away: the read error ends the transport, and the owner
  // hears the end as from any transport.
  relay.reset();
  EXPECT_TRUE(runUntil([&] { return app.shutdowns == 1; }));
  // The test has not called shutdown() at all; the connection ended and deleted itself.
  gone(c);
  EXPECT_FALSE(app.error.empty());
  EXPECT_EQ(iotest::CaptureDest::instance().count("HostedIo", "Transport closed"), 1);
  EXPECT_EQ(offerData.cancelled, 1);
  HostedIo* next = make();
  next->setPeerIdentity("viewer-p", nullptr);
  // The same viewer as in relayed(), so a leftover entry in the registry would make this number 2.
  EXPECT_STREQ(next->peerEndpoint(), "[tvqcloud:viewer-p]:1") << "the connection has gone";
}

// -- Owners that act from inside the reports ---------------------------------

TEST_F(HostedIoTest, OwnersMayShutDownFromInsideEveryReport) {
  FakeRelay relay(soloSessions());
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* what;
    std::function<void(int relayPort, HostedIo*, OfferData*)> run;
    const char* outcome;
  };
  // Each case leads to a different final report, some from inside the call and some from the loop;
  // the owner's answer is the same shutdown each time. The first relies on the stub having no
  // senders.
  const Case cases[] = {
      {"no addresses", [](int, HostedIo* c, OfferData*) { c->startDirect(); },
       "failed P2PNoAddresses"},
      {"application data fails",
       [](int, HostedIo*, OfferData* d) {
         d->prepared->appDataFailed(plat::ProtocolError("no key"));
       },
       "failed AppData"},
      {"viewer data refused",
       [](int port, HostedIo* c, OfferData* d) {
         // Set before the start, because the callback is asked once the relay has come through.
         d->refuse = "bad viewer data";
         c->startDataRelay(relayChannel(kLoopback4, port, "echo", "pw"), bytesOf("x"));
       },
       "failed PeerAppData"},
      {"ready",
       [](int port, HostedIo* c, OfferData*) {
         c->startDataRelay(relayChannel(kLoopback4, port, "echo2", "pw"), bytesOf("x"));
       },
       "ready"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Owner& o = newOwner();
    OfferData& d = newData();
    App app;
    HostedIo* c = make(kConnPeerToPeer, &o, &d);
    c->setPeerIdentity("viewer-r", nullptr);
    // Set before the case runs, since the failure may be reported, and the connection shut down,
    // before `run` returns.
    c->setHandler(&app, true);
    o.onFinal = [&](HostedIo* x) {
      x->shutdown(false, true);
      gone(x);
    };
    k.run(relay.port(), c, &d);
    // The handler's notice is the sign that the shutdown has run its course; `app` and the
    // callbacks have to stay until then.
    EXPECT_TRUE(runUntil([&] { return app.shutdowns == 1; }));
    // Exactly one report: nothing follows the final one, and a connection without addresses does
    // not announce an offer first.
    EXPECT_EQ(o.events, std::vector<std::string>{k.outcome});
    if (std::string(k.outcome) == "failed PeerAppData") {
      EXPECT_EQ(o.failure, "Hosted Application error: bad viewer data");
    }
    if (std::string(k.outcome) == "failed AppData") {
      // The key getter's error: its message as the detail, its type as the
      // reason.
      EXPECT_EQ(o.failure, "Hosted Application error: Protocol error: no key");
      // The reason is the name of the exception's type, while its message goes into the detail
      // above.
      EXPECT_EQ(o.reason, "ProtocolError");
    }
  }
  // All the rounds used this viewer, so one connection left over from them would still hold number
  // 1.
  HostedIo* c = make();
  c->setPeerIdentity("viewer-r", nullptr);
  EXPECT_STREQ(c->peerEndpoint(), "[tvqcloud:viewer-r]:1") << "every earlier one has gone";
}

// -- Success audit -----------------------------------------------------------

class HostedIoAuditTest : public test::AuditFixture {
 protected:
  ~HostedIoAuditTest() override {
    if (c) c->shutdown(false, false);
    // As in the other fixture, the connection is deleted by the loop while the owner, the offer
    // data and the handler still exist.
    for (int i = 0; i < 20; i++) loop.processEvents(0);
  }
  // A connection through the fake relay's solo session, reported ready.
  bool connect(FakeRelay& relay) {
    // The context, the client and the finder come from the audit fixture, so the event can travel
    // to its fake cloud.
    c = new HostedIo(context, &owner, &offerData, client, finder,
                     plat::SharedPtr<OfferManager>(new StubOfferManager), "server-p", "biz-1",
                     kConnTcpRelay, kConnTcpRelay);
    c->setPeerIdentity("viewer-p", nullptr);
    c->startDataRelay(relayChannel(kLoopback4, relay.port(), "sess-7", "pw"), bytesOf(""));
    c->setHandler(&app, true);
    // Waits for "ABC" as well as for the report, so the relay's opening data is out of the way
    // when a test begins to count reads.
    return runUntil([&] { return owner.finished() && app.got == "ABC"; }) &&
           owner.events.back() == "ready";
  }

  iotest::ScopedLog log{"HostedIo:iotest:100"};
  Owner owner;
  OfferData offerData;
  App app;
  HostedIo* c = nullptr;
};

TEST_F(HostedIoAuditTest, TheSuccessEventGoesOutOnce) {
  FakeRelay relay(R"({"sess-7": {"secret": "pw", "solo": true, "after_start": "414243"}})");
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(connect(relay)) << owner.failure;
  c->reportConnSuccess();
  // The second call comes before the loop has run, so the first event cannot have gone out yet;
  // the third, further down, comes after it has.
  c->reportConnSuccess();
  ASSERT_TRUE(runUntil([&] { return test::auditPuts(*fake).size() == 1; }));
  // Gives a second event time to turn up before the count is trusted.
  settle();
  c->reportConnSuccess();
  settle();
  std::vector<FakeRequest> puts = test::auditPuts(*fake);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/rendezvous/1.6/audit");
  plat::MBuf<unsigned char> hash = HostedIo::hashSecret(bytesOf("pw"));
  // The session id is sent in base64, so "sess-7" appears as "c2Vzcy03"; the hash is sent the same
  // way, made from its 16 bytes.
  AuditPairs expected = {{"event", "conn-success-v1"},
                         {"conn-method", "data-relay"},
                         {"conn-secret-hash", plat::base64Encode(16, hash.data()).c_str()},
                         {"conn-rns-principal", "server-p"},
                         {"conn-cnn-principal", "viewer-p"},
                         {"conn-rly-session-id", "c2Vzcy03"}};
  EXPECT_EQ(test::fakePairs(puts[0]), expected)
      << "no answer came, so the relay's secret is the connection's";
  EXPECT_TRUE(app.error.empty());
}

TEST_F(HostedIoAuditTest, AFailedAuditEndsTheConnectionAtTheNextRead) {
  FakeRelay relay(R"({"sess-7": {"secret": "pw", "solo": true, "after_start": "414243"}})");
  ASSERT_TRUE(relay.ok());
  // Scripted before the connection reports success, so that the first audit request already meets
  // the refusal.
  ASSERT_TRUE(fake->script("PUT", "/rendezvous/1.6/audit", {FakeAnswer::withStatus(409)}));
  ASSERT_TRUE(connect(relay)) << owner.failure;
  // "ABC" has been read by now and the relay sends nothing more by itself, so a higher count later
  // comes from the failed audit.
  int before = app.readable;
  c->reportConnSuccess();
  ASSERT_TRUE(runUntil([&] { return !app.error.empty(); }));
  EXPECT_GT(app.readable, before) << "the owner is woken to read";
  // The nine characters are the code and the colon that the handler puts in front of the message.
  EXPECT_EQ(app.error.substr(0, 9), "RDVAudit:");
  // Every later read throws it too.
  EXPECT_THROW(c->in->check(false, 1), HostedException);
  // The handler kept the error and did not throw it on, so the connection is still there and the
  // owner has to end it.
  c->shutdown(false, true);
  // Keeps the fixture's destructor from shutting down the same connection again.
  c = nullptr;
  EXPECT_TRUE(runUntil([&] { return app.shutdowns == 1; }));
}

}  // namespace
}  // namespace hosted
