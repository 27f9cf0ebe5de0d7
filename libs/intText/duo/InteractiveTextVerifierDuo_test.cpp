// The verifier against the fake service, driven by a scripted callback in
// place of the method: what a viewer is asked, what is sent, how it ends.
#include "libs/intText/duo/InteractiveTextVerifierDuo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/intText/ElementListReader.h"
#include "libs/intText/duo/DuoApi.h"
#include "libs/intText/duo/DuoFake_test.h"

namespace intText {
namespace {

// The connection as the verifier sees it: the earlier step's session only.
class EarlierStepConn : public kqauth::SConn {
 public:
  const std::vector<plat::String>& backends() override { return names; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  // With no transport the verifier finds no viewer address, which is why the expected request
  // bodies below have no "ipaddr" field.
  io::Io* getIo() override { return nullptr; }
  // Null until a test sets it, which is how a dialogue without an earlier step is played.
  kqauth::SSession* getSession() override { return earlier.get(); }
  void authClose(const rfb::ConnClose& reason) override { closes.push_back(reason.str()); }
  void authCloseEx(const plat::Exception& e) override { closes.push_back(e.str()); }
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  rdr::InStream* getInStream() override { return nullptr; }
  rdr::OutStream* startMsg(int) override { return nullptr; }
  void endMsg(bool) override {}
  // The verdict reaches the tests through Script and not through the connection, so nothing needs
  // to happen here.
  void sessionReady(std::unique_ptr<kqauth::SSession>) override {}

  std::vector<plat::String> names{plat::String("Duo")};
  io::IoFlag flags;
  std::unique_ptr<kqauth::SSession> earlier;
  std::vector<std::string> closes;
};

// Flattens an element into one line so that a whole prompt can be compared as text: the id, the
// condition in brackets if there is one, then what its kind adds. An edit "passcode" with
// condition "choice=3", label "Passcode:" and echo on becomes "passcode(choice=3) Passcode:
// shown".
std::string describe(const UiElement& e) {
  std::string out = e.id.c_str();
  if (!e.condition.isNull()) out += std::string("(") + e.condition.c_str() + ")";
  if (auto* c = dynamic_cast<const UiChoice*>(&e)) {
    out += std::string(" ") + c->label.c_str() + " [";
    for (size_t i = 0; i < c->choices.size(); i++)
      out += (i ? "|" : "") + std::string(c->choices[i].c_str());
    out += "]";
  } else if (auto* m = dynamic_cast<const UiMessage*>(&e)) {
    out += std::string(" ") + m->text.c_str();
  } else if (auto* t = dynamic_cast<const UiEdit*>(&e)) {
    out += std::string(" ") + t->label.c_str() + (t->echo ? " shown" : " hidden");
  }
  return out;
}

// Stands in for the method: keeps each prompt and the verdict, and ends the
// dialogue inside the verdict as the method's destruction does.
class Script : public InteractiveTextVerifierCallback {
 public:
  Script(InteractiveTextVerifier& v, kqauth::SConn* c) : verifier(v), conn(c) {}
  void sendPrompt(const ElementList& elements, const char* condition, bool multiline) override {
    // The elements themselves are kept beside the text, for the test that sends them through the
    // wire format.
    lastElements = elements;
    std::string p;
    for (const UiElementPtr& e : elements) p += describe(*e) + "; ";
    // Each element ends with "; ", and the prompt's own condition follows after "if", with "-"
    // standing for a null one.
    p += std::string("if ") + (condition ? condition : "-") + (multiline ? " multiline" : "");
    prompts.push_back(p);
  }
  void verificationComplete(std::unique_ptr<kqauth::SSession> session,
                            const rfb::ConnClose* failure) override {
    if (session) {
      granted = std::move(session);
      verdict = "granted";
    } else {
      // The text is built while the failure is still alive: the verifier passes a pointer to a
      // local of its own. The type comes first, so a refusal ("AuthFailure: ...") and a technical
      // error ("AuthError: ...") can be told apart.
      verdict = failure ? std::string(failure->type()) + ": " + failure->str() : "refused";
    }
    // Destroys the Session that is making this very call, so the tests also exercise the rule that
    // a session touches nothing of its own after the verdict.
    verifier.endVerification(conn);
  }

  InteractiveTextVerifier& verifier;
  kqauth::SConn* conn;
  std::vector<std::string> prompts;
  ElementList lastElements;
  std::string verdict;
  std::unique_ptr<kqauth::SSession> granted;
};

// Builds the viewer's answer. A negative choice leaves "choice" out, as in the answer to a prompt
// that asks for the passcode alone; the passcode is present each time, even when empty.
ResponseMap answers(int choice, const char* passcode) {
  ResponseMap r;
  if (choice >= 0)
    r[plat::String("choice")] = kqexpr::ExpressionPtr(new kqexpr::ExpressionNum(choice));
  r[plat::String("passcode")] = kqexpr::ExpressionPtr(new kqexpr::ExpressionStr(passcode));
  return r;
}

// The prompt for the fake's usual user with two devices: the first offers push and text message,
// the second the call. That makes three methods, so "Enter passcode" has index 3, the number found
// in all the conditions.
const char kTwoPhones[] =
    "choice Choose Duo method: [Duo Push to iOS (XXX-XXX-1111)|Text me at iOS (XXX-XXX-1111)|"
    "Call me at XXX-XXX-2222|Enter passcode]; nextCode(choice=3) The next SMS code from iOS "
    "(XXX-XXX-1111) begins with \"42\".; passcode(choice=3) Passcode: shown; if "
    "!(choice=3)|passcode";
const char kAuthError[] =
    "AuthError: An authentication error occurred.  See the Korvane Lumaris error log for details.";

// Runs a real verifier against the fake service on a local event loop. Each test starts a dialogue
// with begin, answers with answer and reads the outcome from the returned Script, while sent shows
// what reached the service.
class DuoVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kqauth::test::useEnglishAndAllLetters();
    os::AppInfo::setApp("duotest");
    if (geteuid() != 0) GTEST_SKIP() << "the fake service listens on port 443";
    ASSERT_TRUE(service.ok()) << "fake service not started";
    // The parameters have to be set before a dialogue begins, since a session reads the
    // credentials in its constructor. They are global, so TearDown puts the defaults back for the
    // next test.
    duoCredentialsParam().setParam(fake.credentials().c_str(), plat::kPriorityPreference);
    verifier = std::make_unique<InteractiveTextVerifierDuo>();
  }
  void TearDown() override {
    // Runs after a skipped SetUp as well, when the pointer is still empty and the reset has no
    // effect. Otherwise remaining sessions and their requests go here, before the loop and the
    // connection.
    verifier.reset();
    duoCredentialsParam().resetToDefault(false);
    duoDeviceChoiceParam().resetToDefault(false);
  }

  // Begins for `user` (the earlier step's name) and runs until a prompt or
  // the verdict.
  std::unique_ptr<Script> begin(const char* user) {
    // Replaces the session of the previous dialogue, so one fixture can play several users in
    // turn.
    conn.earlier =
        std::make_unique<kqauth::SSessionWithPerms>(user, "SystemAuth", kqauth::Permissions("v"));
    auto s = std::make_unique<Script>(*verifier, &conn);
    verifier->beginVerification(&conn, s.get());
    // The constructor only starts the preauth call. Its answer needs the loop to run, so a prompt
    // at this point would mean the callback was called from within beginVerification.
    EXPECT_TRUE(s->prompts.empty()) << "prompted before the service answered";
    wait(*s, 0);
    return s;
  }
  // Runs the loop until there are more prompts than the given number or a verdict. The caller
  // passes the count from before its step, so an old prompt is not mistaken for the new one.
  void wait(Script& s, size_t prompts) {
    EXPECT_TRUE(iotest::runUntil(
        loop, [&] { return s.prompts.size() > prompts || !s.verdict.empty(); }, 60000));
  }
  void answer(Script& s, int choice, const char* passcode) {
    // Has to be read before the answer is passed on, as the step may add a prompt.
    size_t n = s.prompts.size();
    verifier->continueVerification(&conn, answers(choice, passcode));
    wait(s, n);
  }
  // The parameters of the fake's requests, one text per request.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const std::string& line : fake.requests()) {
      auto body = line.find("\"body\": \"");
      // The marker "body": " is 9 characters long, so the text starts at body + 9 and runs up to
      // the next quote.
      out.push_back(line.substr(body + 9, line.find('"', body + 9) - body - 9));
    }
    return out;
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  test::TrustedDuoFake service;
  test::DuoFake& fake = service.fake;
  EarlierStepConn conn;
  // Declared last and so destroyed first, while the connection, the service and the loop it works
  // with still exist.
  std::unique_ptr<InteractiveTextVerifierDuo> verifier;
};

// Covers the dialogues that end without a prompt: the three preauth results other than "auth", an
// error status with a JSON body and a reply that is not JSON. The last two show the viewer the
// same general text, and only the log tells them apart.
TEST_F(DuoVerifierTest, PreauthDecidesAloneOrFailsWithTheErrorText) {
  iotest::ScopedLog log("InteractiveTextVerifierDuo:iotest:100");
  const struct {
    const char* user;
    const char* verdict;
    const char* logged;
  } cases[] = {
      {"allow", "granted",
       "Granting access to allow, Duo does not require authentication ('Allowing unknown user')"},
      {"deny", "AuthFailure: Duo authentication was denied",
       "Denying access to deny, Duo denies access ('Your account is disabled')"},
      {"enroll", "AuthFailure: Duo authentication was denied; please enroll to use Duo",
       "Denying access to enroll, Duo enrollment required ('Enroll an authentication device')"},
      {"fail4xx", kAuthError,
       "Auth error: Duo call failed: Invalid request parameters (code=40002, username)"},
      {"notjson", kAuthError, "Auth error: [JsonException] Unknown Content-Type 'text/html'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto s = begin(c.user);
    EXPECT_TRUE(s->prompts.empty());
    EXPECT_EQ(s->verdict, c.verdict);
    // The log is not cleared between the cases; a count of 1 still holds because each expected
    // line differs from the others.
    EXPECT_EQ(iotest::CaptureDest::instance().count("InteractiveTextVerifierDuo", c.logged), 1);
    // The verdict alone must have removed the session, as the loop makes no call to
    // endVerification.
    EXPECT_EQ(verifier->sessionCount(), 0u);
  }
  // The first request is the preauth call for the first case, with the user name as its only
  // field.
  EXPECT_EQ(sent().front(), "username=allow");
  // Duo's own session adds no rights: merged into the first step's, the
  // user and the permissions stay that step's.
  auto s = begin("allow");
  ASSERT_TRUE(s->granted);
  auto* first = static_cast<kqauth::SSessionWithPerms*>(conn.earlier.get());
  first->merge(*s->granted);
  EXPECT_STREQ(first->getUserName(), "allow");
  // The earlier step had granted "v" while Duo's session carries "f"; after the merge "v" is left,
  // so the second step widens nothing.
  EXPECT_STREQ(first->getPermissions().toString(), "v");
  EXPECT_STREQ(first->lastBackend(), "Duo");
}

// Plays each method to its end and compares the exact bodies sent. The fields appear there in
// alphabetical order, although sendAuth adds the user name first.
TEST_F(DuoVerifierTest, EachMethodSendsItsCallAndEndsWithTheServiceVerdict) {
  const struct {
    const char* user;
    int choice;
    const char* passcode;
    const char* auth;  // the body of the auth call
    const char* secondPrompt;
    const char* code;  // answer to the second prompt
    const char* secondAuth;
    const char* verdict;
  } cases[] = {
      {"push", 0, "",
       "device=DPFIRST&factor=push&type=Korvane%20Lumaris%20authentication&username=push", nullptr,
       nullptr, nullptr, "granted"},
      {"pushdeny", 0, "",
       "device=DPFIRST&factor=push&type=Korvane%20Lumaris%20authentication&username=pushdeny",
       nullptr, nullptr, nullptr, "AuthFailure: Duo authentication failed"},
      {"phone", 2, "", "device=DPSECOND&factor=phone&username=phone", nullptr, nullptr, nullptr,
       "granted"},
      {"passcode", 3, "123456", "factor=passcode&passcode=123456&username=passcode", nullptr,
       nullptr, nullptr, "granted"},
      {"passcode", 3, "000000", "factor=passcode&passcode=000000&username=passcode", nullptr,
       nullptr, nullptr, "AuthFailure: Duo authentication failed"},
      // A text message first, then the code alone, sent without a device.
      {"sms", 1, "", "device=DPFIRST&factor=sms&username=sms",
       "passcode Passcode: shown; if passcode", "123456",
       "factor=passcode&passcode=123456&username=sms", "granted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.passcode);
    // Removes the fake's request log, so that the bodies counted below belong to this case only.
    unlink(fake.log().c_str());
    auto s = begin(c.user);
    ASSERT_EQ(s->prompts.size(), 1u) << s->verdict;
    EXPECT_EQ(s->prompts[0], kTwoPhones);
    answer(*s, c.choice, c.passcode);
    if (c.secondPrompt) {
      ASSERT_EQ(s->prompts.size(), 2u) << s->verdict;
      EXPECT_EQ(s->prompts[1], c.secondPrompt);
      EXPECT_EQ(s->verdict, "");
      // Passes -1 because the second prompt has no choice to answer.
      answer(*s, -1, c.code);
    }
    EXPECT_EQ(s->verdict, c.verdict);
    std::vector<std::string> bodies = sent();
    // One preauth call and one auth call make 2; the text message case adds the call carrying the
    // code, which makes 3. Index 0 is therefore the preauth call and index 1 the first auth call.
    ASSERT_EQ(bodies.size(), c.secondAuth ? 3u : 2u);
    EXPECT_EQ(bodies[1], c.auth);
    if (c.secondAuth) {
      EXPECT_EQ(bodies[2], c.secondAuth);
    }
    for (const std::string& line : fake.requests())
      EXPECT_NE(line.find("\"verdict\": \"ok\""), std::string::npos) << line;
    EXPECT_EQ(verifier->sessionCount(), 0u);
  }
}

// Compares the two device rules on the same users. For "three" the second push stands at index 3
// and moves the passcode to 4, so all the conditions change with it; under the best-device rule
// the third device adds nothing, because the first already covers push.
TEST_F(DuoVerifierTest, DeviceChoiceListsTheBestDeviceOrEveryDevice) {
  const char* passcodeTail = "; passcode(choice=%d) Passcode: shown; if !(choice=%d)|passcode";
  auto tail = [&](int i) {
    char buf[160];
    snprintf(buf, sizeof buf, passcodeTail, i, i);
    return std::string(buf);
  };
  const std::string next = "The next SMS code from iOS (XXX-XXX-1111) begins with \"42\".";
  const struct {
    const char* choice;
    const char* user;
    std::string prompt;
  } cases[] = {
      {"BestDevice", "push", kTwoPhones},
      {"AllDevices", "push", kTwoPhones},
      // A third device that can push adds a second push only for every device.
      {"BestDevice", "three", std::string(kTwoPhones)},
      {"AllDevices", "three",
       "choice Choose Duo method: [Duo Push to iOS (XXX-XXX-1111)|Text me at iOS "
       "(XXX-XXX-1111)|Call me at XXX-XXX-2222|Duo Push to Tablet|Enter passcode]; "
       "nextCode(choice=4) " +
           next + tail(4)},
      // Devices that can do nothing leave the passcode alone.
      {"BestDevice", "nodevices", "passcode Duo passcode: shown; if passcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " " + c.user);
    duoDeviceChoiceParam().setParam(c.choice, plat::kPriorityPreference);
    auto s = begin(c.user);
    ASSERT_EQ(s->prompts.size(), 1u) << s->verdict;
    EXPECT_EQ(s->prompts[0], c.prompt);
    // These dialogues stop at the prompt, so they are ended by hand. Otherwise the next begin
    // would meet the assertion that a connection has no session yet.
    verifier->endVerification(&conn);
    EXPECT_EQ(verifier->sessionCount(), 0u);
  }
}

// However many devices the service lists, the choice holds what a viewer's
// reader takes, the passcode last, and the log says once what was left out.
TEST_F(DuoVerifierTest, EveryDeviceIsOfferedOnlyAsFarAsAViewerCanReadTheChoice) {
  iotest::ScopedLog log("InteractiveTextVerifierDuo:iotest:100");
  // Only this rule can fill the list: the best-device rule yields at most three methods, one for
  // each factor.
  duoDeviceChoiceParam().setParam("AllDevices", plat::kPriorityPreference);
  const struct {
    const char* user;
    size_t leftOut;
  } cases[] = {
      {"options-4999", 0},
      {"options-5000", 1},
      // Past what a 16-bit count holds.
      {"options-66000", 61001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Lines of the case before must go, since the count below is per case.
    iotest::CaptureDest::instance().clear();
    auto s = begin(c.user);
    ASSERT_EQ(s->prompts.size(), 1u) << s->verdict;
    ASSERT_FALSE(s->lastElements.empty());
    auto* choice = dynamic_cast<const UiChoice*>(s->lastElements[0].get());
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->choices.size(), size_t(UiChoice::kMaxChoices));
    EXPECT_STREQ(choice->choices.back().c_str(), "Enter passcode");
    EXPECT_EQ(iotest::CaptureDest::instance().count(
                  "InteractiveTextVerifierDuo",
                  ("Duo methods: " + std::to_string(c.leftOut) + " more left out").c_str()),
              c.leftOut ? 1 : 0);
    // What the viewer reads is what was offered.
    rdr::MemOutStream wire;
    // Writes the prompt and reads it back with the viewer's own reader, which shows that a full
    // list gets through and keeps its size.
    writeElements(s->lastElements, wire);
    rdr::MemInStream in(wire.data(), int(wire.length()));
    ElementListReader reader;
    reader.read(in);
    ElementList read = reader.takeElements();
    ASSERT_FALSE(read.empty());
    auto* readChoice = dynamic_cast<const UiChoice*>(read[0].get());
    ASSERT_NE(readChoice, nullptr);
    EXPECT_EQ(readChoice->choices.size(), choice->choices.size());
    // The passcode's index is the last choice's.
    EXPECT_STREQ(read.back()->condition.c_str(),
                 ("choice=" + std::to_string(UiChoice::kMaxChoices - 1)).c_str());
    verifier->endVerification(&conn);
  }
}

// A dialogue that cannot begin throws from beginVerification and does not reach the callback. No
// session is stored, and the empty request list at the end shows that the service was not
// contacted.
TEST_F(DuoVerifierTest, ConfigurationProblemsFailAtTheStart) {
  const struct {
    const char* user;  // null: no earlier step
    const char* credentials;
    const char* error;
  } cases[] = {
      {nullptr, nullptr,
       "Duo authentication must be used after a primary authenticator which provides the Duo "
       "username"},
      {"", nullptr,
       "Duo authentication must be used after a primary authenticator which provides the Duo "
       "username"},
      {"allow", "https://DIKEY@api.example.com",
       "DuoCredentials parameter not configured correctly"},
  };
  for (const auto& c : cases) {
    // The first two cases keep the working credentials from SetUp, so their error can only come
    // from the user name. The bad value stays set afterwards, which is why its case comes last.
    if (c.credentials) duoCredentialsParam().setParam(c.credentials, plat::kPriorityPreference);
    conn.earlier.reset(
        c.user ? new kqauth::SSessionWithPerms(c.user, "None", kqauth::Permissions("d")) : nullptr);
    Script s(*verifier, &conn);
    try {
      verifier->beginVerification(&conn, &s);
      ADD_FAILURE() << "began";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
    EXPECT_EQ(verifier->sessionCount(), 0u);
    // The method still ends the dialogue that never began.
    verifier->endVerification(&conn);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DuoVerifierTest, AWrongSecretIsRefusedByTheServiceAndEndsInTheErrorText) {
  iotest::ScopedLog log("InteractiveTextVerifierDuo:iotest:100");
  duoCredentialsParam().setParam(fake.credentials("wrong-secret").c_str(),
                                 plat::kPriorityPreference);
  auto s = begin("allow");
  EXPECT_EQ(s->verdict, kAuthError);
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "InteractiveTextVerifierDuo",
                "Auth error: Duo call failed: Invalid signature in request credentials"),
            1);
  // Goes through all the captured lines, not just the error, to see that the secret is written to
  // none of them.
  for (const auto& line : iotest::CaptureDest::instance().lines())
    EXPECT_EQ(line.text.find("wrong-secret"), std::string::npos) << line.text;
}

// Without the test CA in the trust store the service is not believed: the
// call fails before anything is sent.
TEST_F(DuoVerifierTest, AServiceOutsideTheTrustStoreIsRefused) {
  iotest::ScopedLog log("InteractiveTextVerifierDuo:iotest:100");
  test::TrustedDir empty;
  std::string saved = os::AppInfo::getSystemConfigDir();
  os::AppInfo::setSystemConfigDir(empty.path().c_str());
  // Replaces the fixture's verifier while the empty directory is in force, so that its HTTPS
  // client is made under the changed trust store.
  verifier = std::make_unique<InteractiveTextVerifierDuo>();
  auto s = begin("allow");
  // Put back only after the dialogue has finished, so the whole connection attempt ran with the
  // empty store.
  os::AppInfo::setSystemConfigDir(saved.c_str());
  EXPECT_EQ(s->verdict, kAuthError);
  EXPECT_EQ(iotest::CaptureDest::instance().count("InteractiveTextVerifierDuo", "Auth error: "), 1);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DuoVerifierTest, AViewerLeavingMidDialogueDropsItsCall) {
  auto s = begin("push");
  ASSERT_EQ(s->prompts.size(), 1u);
  // Calls the verifier directly, because the answer helper would run the loop until the service
  // had replied.
  verifier->continueVerification(&conn, answers(0, ""));
  // Gone before the service answers: nothing arrives for it afterwards.
  verifier->endVerification(&conn);
  EXPECT_EQ(verifier->sessionCount(), 0u);
  // The condition is never true, so the loop runs for its full time and gives a late reply the
  // chance to arrive; the verdict must still be empty.
  iotest::runUntil(
      loop, [] { return false; }, 1500);
  EXPECT_EQ(s->verdict, "");
}

}  // namespace
}  // namespace intText
