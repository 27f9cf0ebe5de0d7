// The 5.0/6.0 authentication negotiation, message by message: offers (6),
// choices (7) and method exchanges (24) against configured flows.
#include "kqcore/libs/kqauth/SAuthProtoImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

namespace kqauth {
namespace {

// The protocol object's side: records every message written and reads each
// incoming message from its own memory stream.
class Peer : public SAuthProtoCallback {
 public:
  rdr::InStream* getInStream() override { return &pipe; }
  rdr::OutStream* startMsg(int type) override {
    current = std::make_unique<rdr::MemOutStream>();
    // The type goes in as the first two bytes, so each entry in sent begins with u16(type).
    current->writeU16(uint16_t(type));
    return current.get();
  }
  void endMsg(bool) override {
    // Copies the bytes out, because the next startMsg() replaces the stream.
    sent.emplace_back(reinterpret_cast<const char*>(current->data()), current->length());
  }
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  io::Io* getIo() override { return nullptr; }
  void authenticated(std::unique_ptr<SSession> s) override { session = std::move(s); }
  // Keeps just the type of the reason; an empty string means the negotiation did not close the
  // connection.
  void authClose(const rfb::ConnClose& reason) override { closed = reason.type(); }
  void authCloseEx(const plat::Exception& e) override { closed = e.type(); }
  void suspendMsgs(bool on) override { suspensions.push_back(on); }

  // Feeds one message body to the negotiation.
  bool deliver(SAuthProto& proto, int type, const std::string& body) {
    // The type is passed as an argument and is not part of the bytes. What a call leaves unread
    // stays in the pipe for the next one.
    pipe.writeBytes(body.data(), int(body.size()));
    return proto.processMsg(type);
  }

  io::IoFlag flags;
  std::vector<std::string> sent;
  std::unique_ptr<SSession> session;
  std::string closed;
  std::vector<bool> suspensions;

 private:
  rdr::MemIoStream pipe;
  std::unique_ptr<rdr::MemOutStream> current;
};

// High byte first, so u16(258) gives the bytes 01 02.
std::string u16(int v) {
  return std::string{char(v >> 8), char(v)};
}

// Two fields of 256 bytes, filled up with zeros: "bob" and "pw" occupy bytes 0 to 2 and 256 to
// 257.
std::string credentials(const std::string& user, const std::string& passwd) {
  std::string f(512, '\0');
  f.replace(0, user.size(), user);
  f.replace(256, passwd.size(), passwd);
  return f;
}

// Method 2 for tests: one byte, 1 succeeds for back-end "Radius".
class Second : public SAuth {
 public:
  Second(SConn* c, bool retry) : SAuth(kAuthInteractiveText, c), retry(retry) {}
  bool processMsg() override {
    // Any byte other than 1 is a failed attempt: done is set, succeeded stays false and no session
    // is handed over.
    bool ok = in->readU8() == 1;
    done = true;
    if (ok) {
      succeeded = true;
      // Called from inside processMsg(), so the negotiation only stores the session here and
      // completes the step after the return below.
      conn->sessionReady(std::make_unique<SSessionWithPerms>("", "Radius", Permissions("v")));
    }
    return true;
  }
  bool allowRetry() override { return retry; }
  // A copy taken at creation: changing the factory's flag affects the next attempt, not a running
  // one.
  bool retry;
};

// Keeps the inherited writeRequestData(), which agrees to the offer without writing anything.
// Method 2 therefore appears in offers with a data length of 0.
class SecondFactory : public SAuthFactory {
 public:
  explicit SecondFactory(SAuthFactoryMgr* m) : SAuthFactory(m, kAuthInteractiveText) {}
  std::unique_ptr<SAuth> create(int, SConn* c, int, const uint8_t*) override {
    return std::make_unique<Second>(c, retry);
  }
  bool retry = false;
};

// Accepts "bob"/"pw".
class BobVerifier : public UserPasswdVerifier {
 public:
  explicit BobVerifier(const char* name) : name(name) {}
  const char* getName() override { return name; }
  bool needsUserName(SConn*) override { return true; }
  bool needsPassword(SConn*) override { return true; }
  std::unique_ptr<SSession> verify(SConn*, const char* u, const char* p) override {
    // Counted before the comparison, so refused credentials count as well.
    tries++;
    if (std::string(u) != "bob" || std::string(p) != "pw") return nullptr;
    return std::make_unique<SSessionWithPerms>(u, name, Permissions("d"));
  }
  const char* name;
  int tries = 0;
};

// An empty list gives a flow without steps, which means no authentication.
AuthFlow flow(std::initializer_list<std::pair<uint32_t, const char*>> steps) {
  AuthFlow f;
  for (auto& s : steps) f.push_back({s.first, plat::String(s.second)});
  return f;
}

class NegotiationTest : public ::testing::Test {
 protected:
  NegotiationTest() : upFactory(&mgr, &verifiers), second(&mgr) {
    verifiers.setVerifier(&system, true);
    verifiers.setVerifier(&tvq, true);
    verifiers.setVerifier(&UserPasswdVerifierNone::instance(), true);
    mgr.noneFactory = &SSessionAnonFactory::instance();
  }
  // Flows, flags and factories must be set before this call, because the negotiation fetches its
  // flows once, at its start. An exception from the first offer passes through to the test.
  std::unique_ptr<SAuthProtoImpl> start() {
    auto p = std::make_unique<SAuthProtoImpl>(&peer, &mgr);
    p->start();
    return p;
  }

  // Declared before the factories, so that it is destroyed after them: their destructors call back
  // into it.
  SAuthFactoryMgr mgr;
  UserPasswdVerifierMgr verifiers;
  BobVerifier system{"SystemAuth"};
  BobVerifier tvq{"TvqAuth"};
  SAuthUserPasswdFactory upFactory;
  SecondFactory second;
  Peer peer;
};

TEST_F(NegotiationTest, EmptyFlowAuthenticatesAtOnceWithoutAMessage) {
  // The second flow could be offered, but the empty one completes the negotiation before any offer
  // is written.
  mgr.flows = {flow({}), flow({{1, "SystemAuth"}})};
  auto p = start();
  EXPECT_TRUE(peer.sent.empty());
  auto* s = dynamic_cast<SSessionWithPerms*>(peer.session.get());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->lastBackend(), "None");
  EXPECT_STREQ(s->getPermissions().toString(), "d");
}

TEST_F(NegotiationTest, RequiresAuthRefusesTheEmptyFlow) {
  // The flag filters out the only flow, so there is nothing to offer. No method has failed yet,
  // which selects the text about missing configuration.
  mgr.flows = {flow({})};
  peer.flags.insert(plat::String("requiresAuth"));
  try {
    start();
    FAIL();
  } catch (rfb::ConnClose& e) {
    EXPECT_STREQ(e.type(), "NoAuthMethods");
    EXPECT_EQ(e.reason(), 13u);
    EXPECT_NE(std::string(e.message()).find("no authentication schemes configured"),
              std::string::npos);
  }
}

TEST_F(NegotiationTest, TwoStepFlowOffersEachStepAndMergesTheSessions) {
  // Method 3 has no factory, so getFlows() drops the third flow and two remain.
  mgr.flows = {flow({{1, "SystemAuth"}, {2, "Radius"}}), flow({{1, "TvqAuth"}}),
               flow({{3, "NoFactory"}})};
  auto p = start();
  // Offer: required 1, two requests for method 1 (user and password wanted).
  const std::string offer1 =
      u16(6) + "\x01" + u16(2) + u16(1) + u16(2) + "\x01\x01" + u16(1) + u16(2) + "\x01\x01";
  // Read in order: type 6, the byte 1, two requests, then twice method 1 with length 2 and data 01
  // 01. Both flows begin with method 1, and each gets its own request.
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0], offer1);
  EXPECT_TRUE(peer.deliver(*p, 7, u16(1)));
  // Both flows begin with the chosen method, so SystemAuth and TvqAuth are both open to it.
  EXPECT_EQ(p->backends().size(), 2u);
  EXPECT_TRUE(peer.deliver(*p, 24, credentials("bob", "pw")));
  EXPECT_EQ(system.tries, 1) << "SystemAuth first, TvqAuth not needed";
  EXPECT_EQ(tvq.tries, 0);
  ASSERT_EQ(peer.sent.size(), 2u);
  // The session came from SystemAuth, which leaves {2 Radius} and drops the TvqAuth flow. The new
  // offer holds one request, method 2 with length 0.
  EXPECT_EQ(peer.sent[1], u16(6) + "\x01" + u16(1) + u16(2) + u16(0));
  // The first session stays inside the negotiation until a flow is complete.
  EXPECT_EQ(peer.session, nullptr);
  EXPECT_TRUE(peer.deliver(*p, 7, u16(2)));
  EXPECT_TRUE(peer.deliver(*p, 24, "\x01"));
  auto* s = dynamic_cast<SSessionWithPerms*>(peer.session.get());
  ASSERT_NE(s, nullptr);
  // The merged session has the name from the first step and the permissions "v" from the second,
  // whose own user name was empty. Both back-ends are recorded.
  EXPECT_STREQ(s->getUserName(), "bob");
  EXPECT_STREQ(s->getPermissions().toString(), "v");
  ASSERT_EQ(s->getBackends().size(), 2u);
}

// The guest verifier answers outside the back-ends the flows name: its
// session passes the user-and-password step of each flow that offered it,
// and later steps still follow.
TEST_F(NegotiationTest, GuestSessionPassesTheUserPasswordStepOfTheFlows) {
  BobVerifier guest{"GuestAuth"};
  verifiers.setGuestVerifier(&guest);
  // No flow begins with (1, GuestAuth), so each case goes through advanceFlowsPastMethod(). The
  // first two are left with empty flows and finish; the third is left with {2 Radius}.
  const struct {
    const char* what;
    SAuthFlows flows;
    bool authenticated;  // else method 2 is offered next
  } cases[] = {
      {"one step", {flow({{1, "TvqAuth"}})}, true},
      {"two alternatives", {flow({{1, "SystemAuth"}}), flow({{1, "TvqAuth"}})}, true},
      {"a second step follows", {flow({{1, "TvqAuth"}, {2, "Radius"}})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer2;
    // Each case has its own manager and factories, while the verifiers with the guest are shared.
    // The factories come after the manager so that they are destroyed before it.
    SAuthFactoryMgr m;
    SAuthUserPasswdFactory f(&m, &verifiers);
    SecondFactory second2(&m);
    m.flows = c.flows;
    SAuthProtoImpl p(&peer2, &m);
    p.start();
    ASSERT_TRUE(peer2.deliver(p, 7, u16(1)));
    EXPECT_TRUE(peer2.deliver(p, 24, credentials("bob", "pw")));
    EXPECT_EQ(peer2.closed, "");
    if (c.authenticated) {
      ASSERT_NE(peer2.session, nullptr);
      // The session keeps the name of the verifier that answered, not that of a back-end in the
      // flow.
      EXPECT_STREQ(peer2.session->lastBackend(), "GuestAuth");
    } else {
      EXPECT_EQ(peer2.session, nullptr);
      ASSERT_EQ(peer2.sent.size(), 2u);
      EXPECT_EQ(peer2.sent[1], u16(6) + "\x01" + u16(1) + u16(2) + u16(0));
    }
  }
  EXPECT_EQ(tvq.tries, 0) << "the guest answered first";
  // The guest is local to this test while verifiers belongs to the fixture and outlives it, so the
  // pointer must be taken back.
  verifiers.setGuestVerifier(nullptr);
}

TEST_F(NegotiationTest, OutOfOrderMessagesAreProtocolErrors) {
  mgr.flows = {flow({{1, "SystemAuth"}})};
  // The cases are an exchange before any choice, a choice of method 2 when only 1 was offered, and
  // a second choice while an exchange is expected.
  struct Case {
    std::vector<std::pair<int, std::string>> msgs;  // the last one fails
    const char* text;
  } cases[] = {
      {{{24, credentials("", "")}}, "Protocol error: invalid auth msg type 24"},
      {{{7, u16(2)}}, "Protocol error: selected method was not offered"},
      {{{7, u16(1)}, {7, u16(1)}}, "Protocol error: invalid auth msg type 7"},
  };
  for (const Case& c : cases) {
    Peer p2;
    SAuthProtoImpl p(&p2, &mgr);
    p.start();
    // All messages but the last must be accepted; with a single message the loop does not run.
    for (size_t i = 0; i + 1 < c.msgs.size(); i++)
      EXPECT_TRUE(p2.deliver(p, c.msgs[i].first, c.msgs[i].second));
    try {
      p2.deliver(p, c.msgs.back().first, c.msgs.back().second);
      ADD_FAILURE() << c.text;
    } catch (plat::ProtocolError& e) {
      EXPECT_STREQ(e.str(), c.text);
    }
  }
}

TEST_F(NegotiationTest, FailedMethodIsNotOfferedAgainUnlessItAllowsRetry) {
  // Method 2 comes first in the flows and so in the offer, where method 1 follows it.
  mgr.flows = {flow({{2, "Radius"}}), flow({{1, "SystemAuth"}})};
  second.retry = true;
  auto p = start();
  EXPECT_TRUE(peer.deliver(*p, 7, u16(2)));
  // Built with a length, because the literal "\0" would convert to an empty string. The zero byte
  // makes the attempt fail.
  EXPECT_TRUE(peer.deliver(*p, 24, std::string(1, '\0')));
  ASSERT_EQ(peer.sent.size(), 2u);
  // The failed method allowed a retry, so it was not recorded and both flows are still there.
  EXPECT_EQ(peer.sent[1], peer.sent[0]) << "a retry offers the same methods";

  // Takes effect with the next choice, which creates a new method object.
  second.retry = false;
  EXPECT_TRUE(peer.deliver(*p, 7, u16(2)));
  EXPECT_TRUE(peer.deliver(*p, 24, std::string(1, '\0')));
  ASSERT_EQ(peer.sent.size(), 3u);
  // Method 2 is now recorded as failed and its flow is gone, leaving one request: method 1 with
  // data 01 01.
  EXPECT_EQ(peer.sent[2], u16(6) + "\x01" + u16(1) + u16(1) + u16(2) + "\x01\x01");

  EXPECT_TRUE(peer.deliver(*p, 7, u16(1)));
  try {
    // A wrong password leaves processMsg() as an exception, so completeStep() is not reached and
    // no further offer is made.
    peer.deliver(*p, 24, credentials("bob", "wrong"));
    FAIL();
  } catch (AuthFailure& e) {
    EXPECT_EQ(e.reason(), 13u);
  }
}

TEST_F(NegotiationTest, NothingLeftAfterFailureClosesWithTheLeftText) {
  mgr.flows = {flow({{2, "Radius"}})};
  auto p = start();
  EXPECT_TRUE(peer.deliver(*p, 7, u16(2)));
  try {
    // The failure removes the only flow. Because a method has failed, the closing text is not the
    // one for a missing configuration.
    peer.deliver(*p, 24, std::string(1, '\0'));
    FAIL();
  } catch (rfb::ConnClose& e) {
    EXPECT_STREQ(e.type(), "NoAuthMethods");
    EXPECT_STREQ(e.message(), "There are no usable authentication schemes.");
  }
}

TEST_F(NegotiationTest, SkipAuthTransportsUseTheSecondFlows) {
  mgr.flows = {flow({{1, "SystemAuth"}})};
  // Used in place of flows, not in addition: the offer below has method 2 and no trace of method
  // 1.
  mgr.skipAuthFlows = {flow({{2, "Radius"}})};
  peer.flags.insert(plat::String("skipAuth"));
  auto p = start();
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0], u16(6) + "\x01" + u16(1) + u16(2) + u16(0));
}

// The UserPasswd method against the None verifier and the field rules.
TEST_F(NegotiationTest, UserPasswdWithTheNoneVerifier) {
  // With the None verifier a user name or a password is refused. A name field of 256 characters
  // without a zero byte breaks the field format.
  struct Case {
    std::string body;
    bool requiresAuth;
    const char* closeType;  // null: authenticated
  } cases[] = {
      {credentials("", ""), false, nullptr},
      {credentials("bob", ""), false, "UnexpectedUser"},
      {credentials("", "pw"), false, "AuthFailure"},
      {credentials("", ""), true, "AuthFailure"},
      {std::string(256, 'a') + std::string(256, '\0'), false, "ProtocolError"},
  };
  for (const Case& c : cases) {
    Peer peer2;
    if (c.requiresAuth) peer2.flags.insert(plat::String("requiresAuth"));
    SAuthFactoryMgr m;
    SAuthUserPasswdFactory f(&m, &verifiers);
    // This flow has a step, so requiresAuth does not filter it out as it would an empty flow. The
    // refusal comes from the exchange, after a normal offer.
    m.flows = {flow({{1, "None"}})};
    SAuthProtoImpl p(&peer2, &m);
    p.start();
    ASSERT_EQ(peer2.sent.size(), 1u);
    // The request data starts at byte 9, after type (2), the single byte (1), count (2), method
    // (2) and length (2). The explicit length of 2 is needed because the literal would end at its
    // first zero.
    EXPECT_EQ(peer2.sent[0].substr(9), std::string("\x00\x00", 2)) << "no name, no password";
    ASSERT_TRUE(peer2.deliver(p, 7, u16(1)));
    try {
      peer2.deliver(p, 24, c.body);
      EXPECT_EQ(c.closeType, nullptr);
      ASSERT_NE(peer2.session, nullptr);
      EXPECT_STREQ(peer2.session->lastBackend(), "None");
    } catch (plat::Exception& e) {
      ASSERT_NE(c.closeType, nullptr) << e.str();
      EXPECT_STREQ(e.type(), c.closeType);
    }
  }
}

TEST_F(NegotiationTest, UnknownVerifierIsAnAuthErrorAndFieldsStopAtTheirZero) {
  Peer peer2;
  SAuthFactoryMgr m;
  SAuthUserPasswdFactory f(&m, &verifiers);
  // No verifier is set for GuestAuth, but SystemAuth has one, and that is enough for the login to
  // pass.
  m.flows = {flow({{1, "GuestAuth"}}), flow({{1, "SystemAuth"}})};
  SAuthProtoImpl p(&peer2, &m);
  p.start();
  ASSERT_TRUE(peer2.deliver(p, 7, u16(1)));
  std::string body = credentials("bob", "pw");
  // The name field covers bytes 0 to 255 and "bob" ends at the zero in byte 3, so byte 100 still
  // belongs to the field but not to the name.
  body[100] = 'x';  // after the name's zero byte: ignored
  EXPECT_TRUE(peer2.deliver(p, 24, body));
  ASSERT_NE(peer2.session, nullptr);

  // From here neither back-end named in the flows has a verifier, so the exchange ends in
  // AuthError rather than in a refused login.
  verifiers.setVerifier(&system, false);
  verifiers.setVerifier(&system, false);
  Peer peer3;
  SAuthProtoImpl p3(&peer3, &m);
  p3.start();
  ASSERT_TRUE(peer3.deliver(p3, 7, u16(1)));
  EXPECT_THROW(peer3.deliver(p3, 24, credentials("", "pw")), AuthError);
}

// Answers "bob"/"pw" later, as a PAM check in another process does.
class LaterVerifier : public UserPasswdVerifier {
 public:
  class Pending : public PendingVerify {
   public:
    explicit Pending(bool ok) : ok(ok) {}
    std::unique_ptr<SSession> takeResult() override {
      // A null result means the credentials were refused, as with verify().
      if (!ok) return nullptr;
      return std::make_unique<SSessionWithPerms>("bob", "SystemAuth", Permissions("d"));
    }
    bool ok;
  };
  const char* getName() override { return "SystemAuth"; }
  bool needsUserName(SConn*) override { return true; }
  bool needsPassword(SConn*) override { return true; }
  // Refuses everything, so a login can pass only by way of startVerify().
  std::unique_ptr<SSession> verify(SConn*, const char*, const char*) override { return nullptr; }
  std::unique_ptr<PendingVerify> startVerify(SConn*, const char* u, const char* p,
                                             UserPasswdVerifyCallback* cb,
                                             std::unique_ptr<SSession>&) override {
    // Kept so that the test itself decides when the answer arrives. The outcome is already fixed
    // in the Pending object, but is not seen until takeResult().
    callback = cb;
    return std::make_unique<Pending>(std::string(u) == "bob" && std::string(p) == "pw");
  }
  UserPasswdVerifyCallback* callback = nullptr;
};

// The exchange holds the connection's messages while the check runs and
// completes the step once it has answered; the credentials are read once.
TEST(SAuthUserPasswdTest, ChecksThatAnswerLaterHoldTheConnection) {
  const struct {
    const char* password;
    const char* closeType;  // null: authenticated
  } cases[] = {{"pw", nullptr}, {"wrong", "AuthFailure"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    LaterVerifier later;
    UserPasswdVerifierMgr verifiers;
    verifiers.setVerifier(&later, true);
    SAuthFactoryMgr m;
    SAuthUserPasswdFactory f(&m, &verifiers);
    m.flows = {flow({{1, "SystemAuth"}})};
    Peer peer;
    SAuthProtoImpl p(&peer, &m);
    p.start();
    ASSERT_TRUE(peer.deliver(p, 7, u16(1)));
    // False although all the bytes were there: the credentials have been read, but the check has
    // not answered.
    EXPECT_FALSE(peer.deliver(p, 24, credentials("bob", c.password)));
    // The hold is requested from the connection during that call, once.
    EXPECT_EQ(peer.suspensions, std::vector<bool>{true});
    EXPECT_EQ(peer.session, nullptr);
    // Read again before the answer: still waiting, nothing consumed.
    EXPECT_FALSE(p.processMsg(24));
    ASSERT_NE(later.callback, nullptr);
    // The answer arrives from outside processMsg(). It lifts the hold but does not complete the
    // step; the next processMsg() does that.
    later.callback->verifyDone();
    EXPECT_EQ(peer.suspensions, (std::vector<bool>{true, false}));
    try {
      // No new bytes are delivered for this call, so it can succeed only if the credentials were
      // kept or already handed to the check. A refusal is thrown from here.
      EXPECT_TRUE(p.processMsg(24));
      EXPECT_EQ(c.closeType, nullptr);
      ASSERT_NE(peer.session, nullptr);
      EXPECT_STREQ(peer.session->getUserName(), "bob");
    } catch (plat::Exception& e) {
      ASSERT_NE(c.closeType, nullptr) << e.str();
      EXPECT_STREQ(e.type(), c.closeType);
    }
  }
}

TEST(SAuthFlowsTest, AdvanceFirstStepsAndRemoval) {
  SAuthFlows flows = {flow({{1, "SystemAuth"}, {2, "Radius"}}), flow({{1, "TvqAuth"}})};
  auto any = firstStepBackends(flows, kAnyAuthMethod);
  ASSERT_EQ(any.size(), 2u);
  EXPECT_STREQ(any[0].c_str(), "SystemAuth");
  EXPECT_STREQ(any[1].c_str(), "TvqAuth");
  // Method 2 occurs only as a second step, so it has no first-step back-end.
  EXPECT_TRUE(firstStepBackends(flows, 2).empty());
  EXPECT_TRUE(authFlowsUseBackend(flows, "Radius"));
  // Null is no wildcard: it would match only a step whose back-end is null.
  EXPECT_FALSE(authFlowsUseBackend(flows, nullptr));

  // Each operation changes its argument, so each works on its own copy.
  SAuthFlows a = flows;
  // Leaves the first flow with just its step for method 2; the TvqAuth flow has another back-end
  // and is dropped.
  advanceFlows(a, 1, "SystemAuth");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].size(), 1u);
  EXPECT_EQ(a[0][0].method, 2u);
  SAuthFlows b = flows;
  // The method matches but neither back-end does, so no flow is left and the assertion throws.
  EXPECT_THROW(advanceFlows(b, 1, "GuestAuth"), plat::AssertionFail);

  SAuthFlows c = flows;
  // Method 2 is the second step of the first flow, which is still enough to remove it.
  removeFlowsUsingMethods(c, {2});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_STREQ(c[0][0].backend.c_str(), "TvqAuth");

  rdr::MemOutStream out;
  writeAuthFlows(out, flows);
  // Reads the bytes just written, so the two functions are checked against each other and not
  // against a fixed layout.
  rdr::MemInStream in(out.data(), out.length());
  SAuthFlows back;
  readAuthFlows(in, back);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_STREQ(back[0][1].backend.c_str(), "Radius");
}

TEST(AuthMethodTest, NamesAndRequests) {
  // A number without a name still gives printable text that contains the number.
  EXPECT_STREQ(authMethodName(0).c_str(), "[unknown authMethod 0]");
  EXPECT_STREQ(authMethodName(6).c_str(), "[unknown authMethod 6]");
  EXPECT_EQ(authMethodFromName("userpasswd"), 1u);
  // Letter case does not matter when looking up a name, and a null name gives 0.
  EXPECT_EQ(authMethodFromName("USERPASSWD"), 1u);
  EXPECT_EQ(authMethodFromName(nullptr), 0u);
  AuthRequests reqs(2);
  reqs[0].method = 3;
  reqs[1].method = 1;
  reqs[1].data.assign(reinterpret_cast<const unsigned char*>("ab"), 2);
  rdr::MemOutStream out;
  writeAuthRequests(out, reqs);
  // Count 2, then method 3 with length 0, then method 1 with length 2 and "ab": the requests keep
  // their order and are not sorted by method.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()),
            u16(2) + u16(3) + u16(0) + u16(1) + u16(2) + "ab");
  rdr::MemInStream in(out.data(), out.length());
  AuthRequests back;
  readAuthRequests(in, back);
  // Finds the request by its method number, here the second in the list; a number that is absent
  // gives null.
  ASSERT_NE(findAuthRequest(back, 1), nullptr);
  EXPECT_EQ(findAuthRequest(back, 1)->data.length(), 2);
  EXPECT_EQ(findAuthRequest(back, 5), nullptr);
}

}  // namespace
}  // namespace kqauth
