// The client's schedule on a virtual clock against responders of the
// test's own: resends, the wait before fall-back, several addresses, the
// preferred last server, answers that must be dropped, challenges and bad
// server entries. Only the clock is virtual: packets really go over
// loopback UDP and names through the resolver pool.
#include "libs/intText/radius/RadiusClient.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/intText/radius/RadiusTestResponder_test.h"

namespace intText {
namespace {

using test::attribute;
using test::Fault;
using test::ReceivedRequest;
using test::Responder;

// Both ends sign with this secret: responder() hands it to each responder and make() to the
// client, so an answer fails its checks only where a test plants a fault.
const std::string kSecret = "s3cr3t-test";
constexpr plat::Time kSec = plat::kTimeUnitsPerSec;

// The clock keeps its value from one test to the next, and the tests only ever move it forward.
plat::Time& fakeNow() {
  static plat::Time now = 0;
  return now;
}
// The timer manager and RadiusLastServer take a plain function that returns the time by value,
// which fakeNow() with its reference is not.
plat::Time readFakeNow() {
  return fakeNow();
}

io::FdSelectManager& loop() {
  return test::testLoop();
}

// Names the resolver threads are asked for: "two.test" gives 127.0.0.1 and
// 127.0.0.2 in that order, "fail.test" fails.
int lookup(const char* node, const char* service, const struct addrinfo* hints,
           struct addrinfo** res) {
  std::string name = node ? node : "";
  if (name == "fail.test") return EAI_NONAME;
  // Numeric-only checks get what the system says of the name.
  bool numericOnly = hints && (hints->ai_flags & AI_NUMERICHOST);
  if (name != "two.test" || numericOnly) return ::getaddrinfo(node, service, hints, res);
  struct addrinfo* first = nullptr;
  struct addrinfo* second = nullptr;
  int r = ::getaddrinfo("127.0.0.1", service, hints, &first);
  if (r != 0) return r;
  r = ::getaddrinfo("127.0.0.2", service, hints, &second);
  // On failure the caller gets no list to free, so the first one has to go here.
  if (r != 0) {
    ::freeaddrinfo(first);
    return r;
  }
  // The second list is hung on the end of the first, so the caller sees one result and a single
  // freeaddrinfo() of its head releases both.
  struct addrinfo* last = first;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = second;
  *res = first;
  return 0;
}

// Turns each callback into one line of text, so a test can compare the whole outcome of an
// exchange at once. The line is stored before `then` runs, and the recorder belongs to the
// fixture, so `then` may delete the client.
class Recorder : public RadiusClientCallback {
 public:
  void radiusChallenge(const char* message) override {
    // A null message is written as "(none)", which keeps it apart from an empty one.
    events.push_back(std::string("challenge ") + (message ? message : "(none)"));
    if (then) then();
  }
  void radiusResult(bool accepted, const char* message) override {
    events.push_back(std::string(accepted ? "accept " : "reject ") +
                     (message ? message : "(none)"));
    if (then) then();
  }
  void radiusFailed(const plat::Exception& e) override {
    events.push_back(std::string("failed ") + e.type() + ": " + e.str());
    if (then) then();
  }
  std::vector<std::string> events;
  std::function<void()> then;
};

// A request as a responder saw it, with the virtual time it arrived.
struct Seen {
  // The index into responders_, in the order the test created them.
  int responder;
  int ms;
  ReceivedRequest request;
};

// Drives one client against real loopback responders while the test alone moves the clock. make()
// builds the client, advanceTo() steps the time, and settle() runs the loop at each step and
// gathers the requests into `seen`, stamped with the virtual time. Tests then answer a seen
// request and call advanceTo() again so that the answer is read.
class RadiusClientTest : public testing::Test {
 protected:
  RadiusClientTest() {
    loop().timerManager().setClock(&readFakeNow);
    // Added, not assigned: a test begins 10000 seconds after the point where the one before it
    // stopped.
    fakeNow() += 10000 * kSec;
    start_ = fakeNow();
    previousHook_ = io::setGetAddrInfoHook(&lookup);
  }
  ~RadiusClientTest() override {
    // The client goes first, while the lookup hook is still in place and the `rec` and `last` it
    // points to still exist.
    client.reset();
    io::setGetAddrInfoHook(previousHook_);
  }

  // The references stay valid as more responders are added, because the vector holds pointers.
  // Responders are kept until the test ends, so in a test that loops over cases the numbers go on
  // rising: the second case of a two-server test uses 2 and 3.
  Responder& responder(const char* address = "127.0.0.1", int port = 0) {
    responders_.push_back(std::make_unique<Responder>(kSecret, address, port));
    return *responders_.back();
  }

  void make(const std::vector<std::string>& servers, int timeout, int packets, int interval,
            const char* nasId = "ktvqserver", const io::IpInfo* bind = nullptr, int protocol = 0) {
    std::vector<plat::String> list;
    for (const std::string& s : servers) list.emplace_back(s.c_str());
    plat::MBuf<unsigned char> secret(reinterpret_cast<const unsigned char*>(kSecret.data()),
                                     int(kSecret.size()), true);
    // `last` is handed to every client made here, so a server recorded by one client is known to
    // the next.
    client = std::make_unique<RadiusClient>(&last, &rec, list, protocol, nasId, secret, bind,
                                            timeout, packets, interval);
  }

  // Runs the loop with the clock standing still until nothing is due and
  // no name is being resolved.
  void settle() {
    // The limit turns an endless chain of due work into a test failure instead of a hang.
    for (int i = 0; i < 4000; i++) {
      // Resolver threads work in real time, so the loop waits a little for them; otherwise it only
      // polls. The client is tested for null on each pass because a callback may have deleted it,
      // and resolving is asked again after the events because they may have begun or ended a
      // lookup.
      bool resolving = client && client->resolving();
      loop().processEvents(resolving ? 5 : 0);
      collect();
      if (!(client && client->resolving()) && loop().timerManager().getTimeoutUnits() != 0) return;
    }
    ADD_FAILURE() << "the loop did not settle";
  }
  // Times count from now.
  void restart() {
    // Whatever is still due is run first, so that it is not counted in the new time frame.
    settle();
    start_ = fakeNow();
  }
  // Moves the clock to `secs` after the test's start, from timer to timer.
  void advanceTo(double secs) {
    // The target is measured from start_, not from the present. Calling advanceTo() again with the
    // same number therefore leaves the clock alone and just lets the loop deliver what is waiting.
    plat::Time target = start_ + plat::Time(secs * double(kSec));
    settle();
    while (fakeNow() < target) {
      // Stopping at each timer gives every packet its own due time; one jump to the target would
      // stamp them all with the target. A negative value means that no timer is armed.
      plat::Time t = loop().timerManager().getTimeoutUnits();
      if (t < 0 || fakeNow() + t > target)
        fakeNow() = target;
      else
        fakeNow() += t;
      settle();
    }
  }
  void collect() {
    // Requests found in one pass are stored by responder number, not by order of arrival. The
    // clock stands still during settle(), so the stamp is the virtual time of sending.
    for (size_t i = 0; i < responders_.size(); i++)
      for (ReceivedRequest& r : responders_[i]->take())
        seen.push_back({int(i), int((fakeNow() - start_) / plat::kTimeUnitsPerMs), std::move(r)});
  }
  // The arrival times (ms) at one responder.
  std::vector<int> times(int responder) const {
    std::vector<int> out;
    for (const Seen& s : seen)
      if (s.responder == responder) out.push_back(s.ms);
    return out;
  }
  // The reference points into `seen`, so it is good only until `seen` grows or is cleared. With
  // nothing to return, the test is marked as failed and an empty request lets the caller carry on.
  const ReceivedRequest& lastAt(int responder) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->responder == responder) return it->request;
    static ReceivedRequest none;
    ADD_FAILURE() << "nothing at " << responder;
    return none;
  }

  iotest::ScopedLog log{"RadiusClient:iotest:100"};
  RadiusLastServer last{&readFakeNow};
  Recorder rec;
  std::unique_ptr<RadiusClient> client;
  std::vector<Seen> seen;

 private:
  std::vector<std::unique_ptr<Responder>> responders_;
  plat::Time start_ = 0;
  io::GetAddrInfoFn previousHook_ = nullptr;
};

const char kTimedOut[] = "failed TimedOut: RADIUS request(s) timed out";

TEST_F(RadiusClientTest, SilentServersGetTheirPacketsOnScheduleThenFallBack) {
  // Worked through for 60/4/1: min(60, 4) = 4 packets at 0 to 3 s, then a wait of max(1, 60 - 4) =
  // 56 s, so the second server starts at 59 s and the failure comes at 62 + 56 = 118 s. For 5/3/2
  // the packets leave at 0, 2 and 4 s and the wait is max(2, 5 - 3) = 2 s, giving 6 s and 12 s.
  struct Case {
    int timeout, packets, interval;
    std::vector<int> first, second;
    int failedAt;
  } cases[] = {
      {60, 4, 1, {0, 1000, 2000, 3000}, {59000, 60000, 61000, 62000}, 118000},
      // The last packet to a server always gets an interval's time.
      {2, 4, 1, {0, 1000}, {2000, 3000}, 4000},
      {1, 4, 1, {0}, {1000}, 2000},
      {3, 1, 2, {0}, {2000}, 4000},
      {5, 3, 2, {0, 2000, 4000}, {6000, 8000, 10000}, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << "/" << c.packets << "/" << c.interval);
    seen.clear();
    rec.events.clear();
    restart();
    Responder& a = responder();
    Responder& b = responder();
    make({a.endpoint(), b.endpoint()}, c.timeout, c.packets, c.interval);
    client->start("alice", "pw");
    double failedAt = c.failedAt / 1000.0;
    // One millisecond early nothing may have been reported, which pins the failure to its exact
    // moment.
    advanceTo(failedAt - 0.001);
    EXPECT_TRUE(rec.events.empty());
    advanceTo(failedAt);
    ASSERT_EQ(rec.events, std::vector<std::string>{kTimedOut});
    // Responder numbers rise from case to case, so the first one asked is taken from the requests
    // themselves and the fall-back server is the next number.
    int na = int(seen.size()) ? seen.front().responder : 0;
    EXPECT_EQ(times(na), c.first);
    EXPECT_EQ(times(na + 1), c.second);
    // Resends repeat the request; the next server gets a new one.
    std::map<int, std::set<std::string>> packets;
    for (const Seen& s : seen) packets[s.responder].insert(s.request.bytes);
    EXPECT_EQ(packets[na].size(), 1u);
    EXPECT_EQ(packets[na + 1].size(), 1u);
    const ReceivedRequest& ra = seen.front().request;
    const ReceivedRequest& rb = lastAt(na + 1);
    // The identifier is one byte, so 255 is followed by 0.
    EXPECT_EQ(rb.id(), (ra.id() + 1) % 256);
    EXPECT_NE(rb.authenticator(), ra.authenticator());
    EXPECT_EQ(last.get(), nullptr);
    client.reset();
    advanceTo(failedAt + 60);
  }
}

TEST_F(RadiusClientTest, TheSecondServerAnswersAndIsPreferredForAnHour) {
  Responder& a = responder();
  Responder& b = responder();
  make({a.endpoint(), b.endpoint()}, 10, 2, 1);
  client->start("alice", "pw");
  // Two packets leave at 0 and 1 s, then the wait is max(1, 10 - 2) = 8 s, so the second server is
  // first asked at 9 s.
  advanceTo(9);
  ASSERT_EQ(times(0), (std::vector<int>{0, 1000}));
  ASSERT_EQ(times(1), std::vector<int>{9000});
  b.answer(lastAt(1), 2, attribute(18, "ignored on accept"));
  advanceTo(9);
  EXPECT_EQ(rec.events, std::vector<std::string>{"accept (none)"});
  EXPECT_STREQ(last.get(), b.endpoint().c_str());
  EXPECT_FALSE(client->running());

  // The next connection starts with it, but still falls back to the first.
  struct Step {
    double at;
    int firstResponder;
  } steps[] = {{100, 1}, {9 + 3599, 1}, {9 + 3600, 0}};
  // The record dates from 9 s. The rejects at 100 s and 3608 s name the same entry and do not
  // extend it, so at 3609 s it has expired and the list is tried from its start again.
  for (const Step& s : steps) {
    seen.clear();
    rec.events.clear();
    advanceTo(s.at);
    make({a.endpoint(), b.endpoint()}, 10, 2, 1);
    client->start("alice", "pw");
    advanceTo(s.at);
    ASSERT_EQ(seen.size(), 1u) << s.at;
    EXPECT_EQ(seen[0].responder, s.firstResponder) << s.at;
    if (s.firstResponder == 1) {
      // Recording the same server again keeps its first time.
      b.answer(seen[0].request, 3, "");
      advanceTo(s.at);
      EXPECT_EQ(rec.events, std::vector<std::string>{"reject (none)"});
    }
    client.reset();
  }
  EXPECT_EQ(last.get(), nullptr) << "an hour after the first answer";
}

TEST_F(RadiusClientTest, LastServerRecordKeepsItsTimeForTheSameEntry) {
  RadiusLastServer record(&readFakeNow);
  plat::Time t0 = fakeNow();
  record.record("a");
  fakeNow() = t0 + 1800 * kSec;
  record.record("a");
  fakeNow() = t0 + 3600 * kSec - 1;
  EXPECT_STREQ(record.get(), "a");
  // Recorded one time unit before "a" would expire, "b" gets its own hour and lasts until just
  // short of t0 + 7200 s.
  record.record("b");
  fakeNow() = t0 + 3600 * kSec + 1800 * kSec;
  EXPECT_STREQ(record.get(), "b") << "a new entry starts a new hour";
  fakeNow() = t0 + 7200 * kSec;
  EXPECT_EQ(record.get(), nullptr);
  record.record("b");
  fakeNow() = t0 + 7200 * kSec + 3599 * kSec;
  EXPECT_STREQ(record.get(), "b") << "recorded anew after expiry";
}

TEST_F(RadiusClientTest, TwoAddressesShareThePacketsOfTheServer) {
  Responder& one = responder("127.0.0.1");
  // A server entry has one port for all its addresses, so the second responder must take the port
  // that the first was given.
  Responder& two = responder("127.0.0.2", one.port());
  ASSERT_EQ(two.port(), one.port());
  make({"two.test::" + std::to_string(one.port())}, 60, 4, 1);
  client->start("alice", "pw");
  // Four packets over two addresses make two each. After the second, at 1 s, the wait is max(1, 60
  // - 2) = 58 s, so the other address gets its first packet at 59 s.
  advanceTo(61);
  // The addresses are taken from the back of the resolver's list.
  EXPECT_EQ(times(1), (std::vector<int>{0, 1000}));
  EXPECT_EQ(times(0), (std::vector<int>{59000, 60000}));
  EXPECT_EQ(lastAt(0).bytes, lastAt(1).bytes) << "one request for the whole server";
  // A late answer from the first address still answers that request.
  two.answer(lastAt(1), 11, attribute(18, "Code?") + attribute(24, "S1"));
  advanceTo(61);
  EXPECT_EQ(rec.events, std::vector<std::string>{"challenge Code?"});
  // The answer to the challenge goes to the address that answered.
  seen.clear();
  client->start("alice", "123456");
  advanceTo(61);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].responder, 1);
  EXPECT_EQ(seen[0].request.attr(24), "S1");
}

TEST_F(RadiusClientTest, AnswersThatFailACheckAreDroppedAndTheScheduleGoesOn) {
  iotest::ScopedLog log("RadiusClient:iotest:100");
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"from another port", Fault::OtherPort},
      {"wrong authenticator", Fault::WrongAuthenticator},
      {"wrong Message-Authenticator", Fault::WrongMessageAuthenticator},
      {"no Message-Authenticator", Fault::NoMessageAuthenticator},
      {"truncated attribute", Fault::TruncatedAttribute},
      {"wrong identifier", Fault::WrongId},
      {"Length above the size", Fault::LengthAboveSize},
      {"Accounting-Request code", Fault::UnknownCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    rec.events.clear();
    restart();
    Responder& a = responder();
    make({a.endpoint()}, 60, 4, 1);
    double t = 0;
    // The owner goes away inside the callback.
    rec.then = [this] { client.reset(); };
    client->start("alice", "pw");
    advanceTo(t);
    ASSERT_EQ(seen.size(), 1u);
    iotest::CaptureDest::instance().clear();
    // The faulty answer is an Access-Accept; if the client believed it, an "accept" event would
    // show up below.
    a.answer(seen[0].request, 2, attribute(18, "x"), c.fault);
    advanceTo(t + 0.5);
    EXPECT_TRUE(rec.events.empty());
    // Signed with the secret but open to forgery: the log says why.
    bool unsafe =
        c.fault == Fault::WrongMessageAuthenticator || c.fault == Fault::NoMessageAuthenticator;
    EXPECT_EQ(iotest::CaptureDest::instance().count("RadiusClient", "Refused an answer from "),
              unsafe ? 1 : 0);
    // A dropped answer must not disturb the timer: the resend is still due one second after the
    // first packet.
    advanceTo(t + 1);
    ASSERT_EQ(seen.size(), 2u) << "the resend still goes out";
    // Two Reply-Message attributes are expected to arrive as one text with a space between them.
    a.answer(seen[1].request, 3, attribute(18, "No") + attribute(18, "way"));
    advanceTo(t + 1);
    EXPECT_EQ(rec.events, std::vector<std::string>{"reject No way"});
    EXPECT_EQ(client, nullptr);
    rec.then = nullptr;
  }
}

// Forged answers whose Message-Authenticator is malformed, sent faster than
// they are read: the log gets the first and the count, not one error line
// each, and the real Accept behind them still counts.
TEST_F(RadiusClientTest, AFloodOfForgedAnswersIsLoggedOnceWithItsCount) {
  restart();
  Responder& a = responder();
  make({a.endpoint()}, 60, 4, 1);
  client->start("alice", "pw");
  advanceTo(0);
  ASSERT_EQ(seen.size(), 1u);
  // Holding a reference is fine here: the clock stands still, so no resend is added to `seen`.
  const ReceivedRequest& req = seen[0].request;
  iotest::CaptureDest::instance().clear();
  // Access-Accept, 26 bytes, a Message-Authenticator of 4 bytes.
  std::string forged = std::string{char(2), char(req.id()), 0, 26} + std::string(16, '\0') +
                       std::string(
                           "\x50\x06"
                           "abcd",
                           6);
  // Each round is read by settle() before the next is sent, because the exact total of 2000
  // expected below leaves no room for datagrams lost to a full socket buffer.
  constexpr int kRounds = 20, kPerRound = 100;
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kPerRound; i++) a.sendRaw(req, forged);
    settle();
  }
  a.answer(req, 2, "");
  settle();
  EXPECT_EQ(rec.events, std::vector<std::string>{"accept (none)"});
  int errors = 0;
  for (const auto& line : iotest::CaptureDest::instance().lines())
    if (line.src == "RadiusClient" && line.level == 0) errors++;
  // One line for the first refusal and one with the total once the exchange is over.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(iotest::CaptureDest::instance().count("RadiusClient", "Refused an answer from "), 1);
  EXPECT_EQ(
      iotest::CaptureDest::instance().count(
          "RadiusClient", ("Refused " + std::to_string(kRounds * kPerRound) + " answers").c_str()),
      1);
}

TEST_F(RadiusClientTest, AChallengeTiesTheAnswerToItsAddressWithState) {
  Responder& a = responder();
  Responder& b = responder();
  io::IpInfo bind("127.0.0.1", 0);
  // With an empty NAS identifier and a bind address, the request must carry attribute 4 in place
  // of 32. Protocol 1 is PAP, so the password can be read back below.
  make({a.endpoint(), b.endpoint()}, 6, 4, 1, "", &bind, 1);
  client->start("carol", "carolpw");
  advanceTo(0);
  ASSERT_EQ(seen.size(), 1u);
  // A copy, because `seen` is cleared before this request is last used.
  const ReceivedRequest first = seen[0].request;
  EXPECT_EQ(first.attr(4), std::string("\x7f\0\0\x01", 4)) << "NAS-IP-Address of the bind address";
  EXPECT_FALSE(first.has(32));
  EXPECT_FALSE(first.has(24));
  EXPECT_EQ(ntohl(first.from.sin_addr.s_addr), 0x7f000001u);
  a.answer(first, 11, attribute(18, "Enter the code") + attribute(24, "state-7"));
  advanceTo(0);
  ASSERT_EQ(rec.events, std::vector<std::string>{"challenge Enter the code"});

  // A datagram between the challenge and the viewer's answer is dropped.
  a.answer(first, 2, "");
  // Thirty seconds is far beyond the time-out of 6, so this also shows that no schedule runs while
  // the viewer is typing.
  advanceTo(30);
  EXPECT_EQ(rec.events.size(), 1u);

  seen.clear();
  client->start("carol", "999999");
  advanceTo(30);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.attr(24), "state-7");
  EXPECT_EQ(seen[0].request.id(), (first.id() + 1) % 256);
  // PAP pads the password with zeros to a multiple of 16 bytes, so only the first six are
  // compared.
  EXPECT_EQ(test::unhidePap(seen[0].request.attr(2), kSecret, seen[0].request.authenticator())
                .substr(0, 6),
            "999999");
  // Silence from it ends the exchange; the second server is not asked.
  advanceTo(30 + 6);
  EXPECT_EQ(times(0), (std::vector<int>{30000, 31000, 32000, 33000}));
  EXPECT_TRUE(times(1).empty());
  EXPECT_EQ(rec.events.back(), kTimedOut);
}

TEST_F(RadiusClientTest, BadServerEntriesAreSkippedAndTheLastFailureIsReported) {
  Responder& a = responder();
  // The first entry lacks its closing bracket and cannot be parsed, the second fails in lookup().
  // Neither costs any virtual time, so the good server is asked at 0 s.
  make({"[::1", "fail.test", a.endpoint()}, 60, 4, 1);
  client->start("alice", "pw");
  advanceTo(0);
  ASSERT_EQ(seen.size(), 1u);
  a.answer(seen[0].request, 2, "");
  advanceTo(0);
  EXPECT_EQ(rec.events, std::vector<std::string>{"accept (none)"});

  // The same two bad entries in both orders: the type reported is that of whichever came last.
  struct Case {
    std::vector<std::string> servers;
    const char* type;
  } cases[] = {{{"fail.test", "[::1"}, "EndpointInvalid"}, {{"[::1", "fail.test"}, "GetAddrInfo"}};
  for (const Case& c : cases) {
    rec.events.clear();
    make(c.servers, 60, 4, 1);
    client->start("alice", "pw");
    advanceTo(0);
    ASSERT_EQ(rec.events.size(), 1u);
    // rfind() from position 0 is a prefix test, so the wording after the type does not matter.
    EXPECT_EQ(rec.events[0].rfind(std::string("failed ") + c.type, 0), 0u) << rec.events[0];
  }
  bool logged = false;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.text.rfind("Failed to send to [::1: ", 0) == 0 && l.level == 30) logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace intText
