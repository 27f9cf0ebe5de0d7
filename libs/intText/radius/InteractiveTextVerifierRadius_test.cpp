// The RADIUS verifier between a scripted method side and a RADIUS server of
// the test's own: what the viewer is asked (with and without an earlier
// step, with and without a password prompt), what the server receives,
// how challenges are shown, the sessions an accept gives, refusals,
// time-outs and the settings that stop a dialogue at once.
#include "libs/intText/radius/InteractiveTextVerifierRadius.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "libs/intText/FakeVerifier_test.h"
#include "libs/intText/radius/RadiusParams.h"
#include "libs/intText/radius/RadiusTestResponder_test.h"

namespace intText {
namespace {

using test::attribute;
using test::ReceivedRequest;
using test::Responder;

// Shared by the responder and the settings, as both sides need the same secret to understand each
// other.
const std::string kSecret = "verifier-secret";

// The settings of one test, taken back at its end.
class RadiusSettings {
 public:
  RadiusSettings(const std::string& server) {
    set(radiusServerParam(), server.c_str());
    plat::MBuf<unsigned char> stored;
    plat::obfuscatePassword(stored, kSecret.c_str());
    radiusSecretParam().setValue(stored.length(), stored.data(), plat::kPriorityPreference);
    set(radiusPromptParam(), "RADIUS password:");
    set(radiusAuthenticationProtocolParam(), "PAP");
    set(radiusTimeoutParam(), "5");
  }
  ~RadiusSettings() {
    // A parameter set several times is listed several times; resetting it again ends at the same
    // default.
    for (plat::ConfigParameter* p : touched_) p->resetToDefault(true);
  }
  void set(plat::ConfigParameter& p, const char* value) {
    p.setParam(value, plat::kPriorityPreference);
    touched_.push_back(&p);
  }

 private:
  // The secret is listed from the start because the constructor stores it with setValue() and not
  // through set(), so nothing else would have it reset.
  std::vector<plat::ConfigParameter*> touched_{&radiusSecretParam()};
};

// Turns a prompt into one line that can be compared, such as "username:edit'Username:',echo
// if=username". A null label prints no quotes at all, which tells it apart from an empty one.
std::string describe(const ElementList& elements, const char* condition, bool multiline) {
  std::string out;
  for (const UiElementPtr& e : elements) {
    if (!out.empty()) out += ' ';
    out += e->id.c_str();
    if (const auto* edit = dynamic_cast<const UiEdit*>(e.get())) {
      out += ":edit";
      if (!edit->label.isNull()) out += std::string("'") + edit->label.c_str() + "'";
      if (edit->echo) out += ",echo";
    } else if (const auto* m = dynamic_cast<const UiMessage*>(e.get())) {
      out += std::string(":message'") + m->text.c_str() + "'";
    }
  }
  if (condition) out += std::string(" if=") + condition;
  if (multiline) out += " multiline";
  return out;
}

// Only records what the verifier asks and reports. It never answers by itself, so each test
// decides when the dialogue goes on.
class Dialogue : public InteractiveTextVerifierCallback {
 public:
  void sendPrompt(const ElementList& elements, const char* condition, bool multiline) override {
    prompts.push_back(describe(elements, condition, multiline));
  }
  void verificationComplete(std::unique_ptr<kqauth::SSession> s,
                            const rfb::ConnClose* failure) override {
    done = true;
    session = std::move(s);
    // The verifier passes a refusal that lives on its stack, so the text, the type and the flag
    // are copied during the call.
    if (failure) {
      refusal = failure->str();
      refusalType = failure->type();
      toldBeforeSession = failure->hasFlag(rfb::ConnClose::kFlag2);
    }
  }
  std::vector<std::string> prompts;
  bool done = false;
  std::unique_ptr<kqauth::SSession> session;
  std::string refusal;
  std::string refusalType;
  // The viewer hears the refusal's own text before its session begins.
  bool toldBeforeSession = false;
};

// A connection whose earlier steps may have named a user.
class Conn : public test::FakeConn {
 public:
  // Null unless a test fills in an earlier session, and then the verifier asks for the user name
  // itself.
  kqauth::SSession* getSession() override { return earlier.get(); }
  std::unique_ptr<kqauth::SSession> earlier;
};

// Holds just the ids a test names; the verifier reads any other field as an empty text.
ResponseMap answers(std::initializer_list<std::pair<const char*, const char*>> list) {
  ResponseMap out;
  for (const auto& [id, text] : list)
    out[plat::String(id)] = kqexpr::ExpressionPtr(new kqexpr::ExpressionStr(text));
  return out;
}

// A session of another kind gives "(none)", which cannot be mistaken for an empty set of
// permissions.
std::string permissionText(const kqauth::SSession& s) {
  const auto* p = dynamic_cast<const kqauth::SSessionWithPerms*>(&s);
  return p ? std::string(p->getPermissions().toString()) : "(none)";
}

// Taken from Permissions itself, so the tests need not spell out what "d" prints as.
std::string defaultPermissions() {
  return kqauth::Permissions("d").toString();
}

// PAP pads the password with zero bytes to full blocks of 16, so the revealed text is cut at the
// first zero.
std::string papPassword(const ReceivedRequest& r) {
  std::string p = test::unhidePap(r.attr(2), kSecret, r.authenticator());
  return p.substr(0, p.find('\0'));
}

class RadiusVerifierTest : public testing::Test {
 protected:
  // The tests wait for real timers and sockets, so the loop's timers have to follow the real
  // monotonic clock.
  RadiusVerifierTest() { test::testLoop().timerManager().setClock(&plat::getMonoTime); }
  // conn and dialogue are declared after verifier and so destroyed before it. Ending the dialogue
  // here keeps a Session from outliving the two objects it points to; for a test that never began
  // one the call does nothing.
  ~RadiusVerifierTest() override { verifier.endVerification(&conn); }

  // The next request the server gets.
  ReceivedRequest request() {
    std::vector<ReceivedRequest> got;
    // The client sends from timer events, so the loop has to run before a request can arrive.
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(),
        [&] {
          for (ReceivedRequest& r : server.take()) got.push_back(std::move(r));
          return !got.empty();
        },
        10000, 20));
    // Further requests picked up in the same round, such as resends, are dropped. If none came,
    // the expectation above has already failed and an empty request lets the test carry on.
    return got.empty() ? ReceivedRequest{} : got.front();
  }
  void runUntilDone() {
    // Errors and time-outs close the connection without completing the verification, so both
    // endings have to be watched.
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return dialogue.done || !conn.closes.empty(); }, 10000, 20));
  }
  // The qualified call skips overrides and gives the stored name, even when it is empty.
  std::string userName(const kqauth::SSession& s) { return s.kqauth::SSession::getUserName(); }

  iotest::ScopedLog log{"InteractiveTextVerifierRadius:iotest:100"};
  // The expected prompts and errors are English texts, so the locale is fixed.
  loc::LocaleSetter english{"en_US"};
  Responder server{kSecret};
  // Needs the endpoint of server, which therefore has to be declared first.
  RadiusSettings settings{server.endpoint()};
  InteractiveTextVerifierRadius verifier;
  Conn conn;
  Dialogue dialogue;
};

TEST_F(RadiusVerifierTest, AloneItAsksForUserAndPasswordAndAcceptsANonSystemUser) {
  settings.set(radiusAllowNonSystemUserParam(), "1");
  verifier.beginVerification(&conn, &dialogue);
  EXPECT_EQ(dialogue.prompts,
            std::vector<std::string>{"username:edit'Username:',echo "
                                     "radius_password:edit'RADIUS password:' if=username"});
  // The name has both a domain and a realm, so normalisation would show in the request if it were
  // applied to typed names.
  verifier.continueVerification(
      &conn, answers({{"username", "DOM\\zed@REALM"}, {"radius_password", "pw 1"}}));
  ReceivedRequest r = request();
  EXPECT_EQ(r.attr(1), "DOM\\zed@REALM") << "a typed name is never cut";
  EXPECT_EQ(papPassword(r), "pw 1");
  server.answer(r, 2, "");
  runUntilDone();
  ASSERT_TRUE(dialogue.session);
  EXPECT_EQ(userName(*dialogue.session), "DOM\\zed@REALM");
  auto* perms = dynamic_cast<kqauth::SSessionWithPerms*>(dialogue.session.get());
  ASSERT_NE(perms, nullptr);
  EXPECT_EQ(permissionText(*dialogue.session), defaultPermissions());
  EXPECT_EQ(dialogue.session->getBackends(), std::vector<plat::String>{plat::String("Radius")});
  EXPECT_EQ(dynamic_cast<sysauth::UnixSession*>(dialogue.session.get()), nullptr);
}

TEST_F(RadiusVerifierTest, ATypedNameGetsTheSystemUsersSessionOrAnErrorWhenThereIsNone) {
  // The account running the test is one that the system can be expected to know.
  const char* me = getpwuid(geteuid())->pw_name;
  struct Case {
    const char* user;
    bool system;
  } cases[] = {{me, true}, {"no-such-user-kq41", false}};
  for (const Case& c : cases) {
    // Each case has its own connection and callback, so nothing recorded for one user can pass for
    // the other's result.
    Conn one;
    Dialogue d;
    verifier.beginVerification(&one, &d);
    verifier.continueVerification(&one, answers({{"username", c.user}, {"radius_password", "x"}}));
    server.answer(request(), 2, "");
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return d.done || !one.closes.empty(); }, 10000, 20));
    if (c.system) {
      ASSERT_NE(dynamic_cast<sysauth::UnixSession*>(d.session.get()), nullptr);
      EXPECT_EQ(userName(*d.session), c.user);
      EXPECT_TRUE(one.closes.empty());
    } else {
      // The server accepted this user, yet building the system session fails. The viewer gets only
      // the general text through the closed connection.
      EXPECT_FALSE(d.done);
      EXPECT_EQ(one.closes, std::vector<std::string>{"An authentication error occurred.  See the "
                                                     "Korvane Lumaris error log for details."});
    }
    verifier.endVerification(&one);
  }
  EXPECT_EQ(verifier.dialogueCount(), 0u);
}

TEST_F(RadiusVerifierTest, WithoutAPromptOnlyTheUserIsAskedAndTheServerGetsAnEmptyPassword) {
  settings.set(radiusPromptParam(), "");
  settings.set(radiusAllowNonSystemUserParam(), "1");
  verifier.beginVerification(&conn, &dialogue);
  EXPECT_EQ(dialogue.prompts,
            std::vector<std::string>{"username:edit'Username:',echo if=username"});
  // No password is supplied, as none was asked for.
  verifier.continueVerification(&conn, answers({{"username", "amy"}}));
  ReceivedRequest r = request();
  EXPECT_EQ(r.attr(1), "amy");
  EXPECT_EQ(papPassword(r), "");
  // Even an empty password takes up one full block of 16 bytes.
  EXPECT_EQ(r.attr(2).size(), 16u);
}

TEST_F(RadiusVerifierTest, AfterAnEarlierStepOnlyThePasswordIsAskedForItsUser) {
  struct Case {
    const char* prompt;
    const char* normalize;
    const char* sentUser;
    std::vector<std::string> prompts;
  } cases[] = {
      {"RADIUS password:", "1", "bob", {"radius_password:edit'RADIUS password:'"}},
      {"RADIUS password:", "0", "DOM\\bob@REALM", {"radius_password:edit'RADIUS password:'"}},
      {"", "1", "bob", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentUser + std::string(" ") + c.prompt);
    settings.set(radiusPromptParam(), c.prompt);
    settings.set(radiusNormalizeUsernameParam(), c.normalize);
    Conn one;
    one.earlier = test::sessionFor("DOM\\bob@REALM", "SystemAuth");
    Dialogue d;
    verifier.beginVerification(&one, &d);
    EXPECT_EQ(d.prompts, c.prompts);
    // With an empty prompt begin() has already started the client, and an answer in that state
    // would trip the verifier's assertion.
    if (!c.prompts.empty())
      verifier.continueVerification(&one, answers({{"radius_password", "p"}}));
    ReceivedRequest r = request();
    EXPECT_EQ(r.attr(1), c.sentUser);
    EXPECT_EQ(papPassword(r), c.prompts.empty() ? "" : "p");
    server.answer(r, 2, "");
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return d.done; }, 10000, 20));
    ASSERT_TRUE(d.session);
    // The merge with the earlier session supplies the user.
    EXPECT_EQ(userName(*d.session), "");
    EXPECT_EQ(permissionText(*d.session), defaultPermissions());
    verifier.endVerification(&one);
  }
}

TEST_F(RadiusVerifierTest, ChallengesAreShownAsLabelOrMessageAndAnsweredWithState) {
  // 60 bytes are above the limit of 51, so this single line is shown as a message without the
  // multiline flag.
  const std::string sixty(60, 'c');
  struct Case {
    const char* what;
    std::string attrs;
    std::string prompt;
  } cases[] = {
      {"short", attribute(18, "  Enter the six digits of your code\r\n"),
       "radius_response:edit'Enter the six digits of your code'"},
      {"two lines", attribute(18, "Line one\r\nLine two"),
       "radius_challenge:message'Line one\nLine two' radius_response:edit multiline"},
      {"long", attribute(18, sixty),
       "radius_challenge:message'" + sixty + "' radius_response:edit"},
      {"joined", attribute(18, "Code") + attribute(18, "please"),
       "radius_response:edit'Code please'"},
      {"none", "", "radius_response:edit'RADIUS challenge:'"},
  };
  settings.set(radiusAllowNonSystemUserParam(), "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn one;
    Dialogue d;
    verifier.beginVerification(&one, &d);
    verifier.continueVerification(&one, answers({{"username", "u"}, {"radius_password", "p"}}));
    // Each case sends a state of its own (attribute 24), so a state left over from the case before
    // would be noticed.
    server.answer(request(), 11, c.attrs + attribute(24, "S-" + std::string(c.what)));
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return d.prompts.size() == 2; }, 10000, 20));
    ASSERT_EQ(d.prompts.size(), 2u);
    EXPECT_EQ(d.prompts[1], c.prompt);
    verifier.continueVerification(&one, answers({{"radius_response", "777"}}));
    ReceivedRequest r = request();
    EXPECT_EQ(r.attr(24), "S-" + std::string(c.what));
    // The answer to the challenge arrives where the password was in the first request.
    EXPECT_EQ(papPassword(r), "777");
    server.answer(r, 3, attribute(18, "No way"));
    EXPECT_TRUE(iotest::runUntil(
        test::testLoop(), [&] { return d.done; }, 10000, 20));
    // The server's own text replaces the standard refusal.
    EXPECT_EQ(d.refusal, "No way");
    EXPECT_FALSE(d.session);
    verifier.endVerification(&one);
  }
}

TEST_F(RadiusVerifierTest, ARefusalWithoutTextGetsTheStandardOne) {
  verifier.beginVerification(&conn, &dialogue);
  verifier.continueVerification(&conn, answers({{"username", "u"}, {"radius_password", "p"}}));
  // A reject without attributes carries no reply text, so the verifier falls back to its own.
  server.answer(request(), 3, "");
  runUntilDone();
  EXPECT_EQ(dialogue.refusal,
            "Either the username was not recognised, or the password was incorrect");
  EXPECT_EQ(dialogue.refusalType, "AuthFailure");
  EXPECT_TRUE(dialogue.toldBeforeSession);
}

TEST_F(RadiusVerifierTest, SilentServersCloseWithTheTimeOutText) {
  // With both values at 1 there is a single packet and no resend. The time left after it is
  // max(interval, 1 - 1), so the wait lasts exactly one packet interval.
  settings.set(radiusTimeoutParam(), "1");
  settings.set(radiusRequestPacketsParam(), "1");
  verifier.beginVerification(&conn, &dialogue);
  verifier.continueVerification(&conn, answers({{"username", "u"}, {"radius_password", "p"}}));
  runUntilDone();
  // A time-out is not a refusal: it closes the connection and leaves the callback uncalled.
  EXPECT_FALSE(dialogue.done);
  EXPECT_EQ(conn.closes,
            std::vector<std::string>{"Timed out waiting for a response from the RADIUS server"});
  bool logged = false;
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.text == "Auth error: [TimedOut] RADIUS request(s) timed out" && l.level == 0)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(RadiusVerifierTest, BadSettingsStopTheDialogueAtOnce) {
  struct Case {
    std::function<void(RadiusSettings&)> set;
    const char* text;
  } cases[] = {
      {[](RadiusSettings& s) { s.set(radiusServerParam(), " , ,"); },
       "RadiusServer parameter not configured"},
      {[](RadiusSettings& s) { s.set(radiusSecretParam(), "0011"); },
       "RadiusSecret parameter invalid"},
      {[](RadiusSettings& s) { s.set(radiusSecretParam(), ""); }, "RadiusSecret parameter invalid"},
      {[](RadiusSettings& s) { s.set(radiusAddressParam(), "radius.test"); },
       "RadiusAddress parameter invalid"},
      {[](RadiusSettings& s) { s.set(radiusNasIdParam(), ""); },
       "RadiusAddress is mandatory if RadiusNasId is empty"},
  };
  for (const Case& c : cases) {
    // Starts each case from the working base again, since the destructor of the previous one put
    // the parameters back to their defaults. Only the one setting under test is then spoilt.
    RadiusSettings s(server.endpoint());
    c.set(s);
    Conn one;
    Dialogue d;
    // A bad setting has to surface as an exception from this very call, before anything is asked.
    try {
      verifier.beginVerification(&one, &d);
      ADD_FAILURE() << "no failure: " << c.text;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.text);
    }
    EXPECT_TRUE(d.prompts.empty());
    EXPECT_EQ(verifier.dialogueCount(), 0u);
    // Ending a dialogue that never began has to be harmless.
    verifier.endVerification(&one);
  }
}

}  // namespace
}  // namespace intText
