// The method against a connection stand-in and a scripted verifier: what it
// sends, how it reads a partly arrived answer, how refusals and failures
// end it, and that the verifier always hears the end.
#include "libs/intText/SAuthInteractiveText.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/intText/FakeVerifier_test.h"
#include "libs/intText/IntTextWire_test.h"

namespace intText {
namespace {

using test::FakeConn;
using test::FakeVerifier;
using test::Wire;

class MethodTest : public ::testing::Test {
 protected:
  MethodTest() {
    kqauth::test::useEnglishAndAllLetters();
    // The connection only points at the stream, so a test can swap in another one.
    conn.in = &in;
  }
  std::unique_ptr<SAuthInteractiveText> method() {
    return std::make_unique<SAuthInteractiveText>(&conn, &verifier);
  }
  // Prompts for user and password at the start.
  void promptAtStart() {
    // The prompt is sent from inside beginVerification, so the method is still within start and a
    // failure would be thrown to the test.
    verifier.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
      cb->sendPrompt(test::userAndPassword(), "cond", true);
    };
  }
  // The text of what `fn` throws, with its type, or "".
  static std::string thrown(const std::function<void()>& fn) {
    try {
      fn();
    } catch (plat::Exception& e) {
      // The type goes in front because a ConnClose and the general error differ in it, not only in
      // their text.
      return std::string(e.type()) + ": " + e.str();
    }
    return "";
  }

  rdr::TrickleInStream in;
  FakeConn conn;
  FakeVerifier verifier;
};

// Walks the whole good path: prompt, answer, session, end. Both callbacks run inside calls from
// the connection, so nothing is ever suspended.
TEST_F(MethodTest, PromptThenAnAnswerInPiecesThenSuccess) {
  promptAtStart();
  verifier.onContinue = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb,
                           const ResponseMap&) {
    cb->verificationComplete(test::sessionFor("alice", "Fake"), nullptr);
  };
  auto m = method();
  m->start();
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].first, 24);
  rdr::MemOutStream list;
  writeElements(test::userAndPassword(), list);
  // The expected bytes are the subcode 0, the element list as writeElements gives it, the
  // condition and the multiline flag 1.
  EXPECT_EQ(conn.sent[0].second,
            Wire().u8(0).bytes + test::bytesOf(list) + Wire().str32("cond").u8(1).bytes);
  EXPECT_TRUE(m->isPrompting());
  // The connection keeps reading while the viewer is asked.
  EXPECT_TRUE(conn.suspends.empty());

  std::string answer = Wire().u16(2).rText("user", "alice").rText("pass", "pw").bytes;
  int blocked = 0;
  // After each byte processMsg is called anew and must go on where the last call ran dry, without
  // losing what it had read.
  for (size_t i = 0; i < answer.size(); i++) {
    in.feed(answer.data() + i, 1);
    try {
      EXPECT_TRUE(m->processMsg());
    } catch (rdr::BlockException&) {
      blocked++;
    }
  }
  // Only the call after the last byte completes; each earlier one blocks.
  EXPECT_EQ(blocked, int(answer.size()) - 1);
  // The verifier is called once for the whole answer, not once per attempt. The record shows pass
  // before user, although the wire carried user first.
  EXPECT_EQ(verifier.calls,
            (std::vector<std::string>{"fake begin", "fake continue pass=pw user=alice"}));
  ASSERT_EQ(conn.sent.size(), 2u);
  // The completion message is the single byte 1, with nothing after it.
  EXPECT_EQ(conn.sent[1], std::make_pair(24, std::string(1, '\1')));
  ASSERT_TRUE(conn.session);
  EXPECT_STREQ(conn.session->getUserName(), "alice");
  EXPECT_TRUE(m->isDone());
  EXPECT_TRUE(m->hasSucceeded());
  // Destroying the method ends the verifier's dialogue, even after a success.
  m.reset();
  EXPECT_EQ(verifier.calls.back(), "fake end");
}

// The prompt has two elements, so three responses exceed the limit passed to the reader. Two
// responses with the id "other" pass that limit, and the check then names the missing "pass"
// rather than the unexpected "other". The duplicate has to be noticed while reading, because the
// map given to the check holds an id once.
TEST_F(MethodTest, BadAnswersAreRefusedBeforeTheVerifierSeesThem) {
  struct Case {
    const char* what;
    std::string answer;
    const char* error;
  } cases[] = {
      {"too many responses",
       Wire().u16(3).rText("user", "a").rText("pass", "b").rText("more", "c").bytes,
       "ProtocolError: Protocol error: too many responses"},
      {"an id never asked", Wire().u16(2).rText("user", "a").rText("other", "b").bytes,
       "ProtocolError: Protocol error: missing response for 'pass'"},
      {"a wrong type", Wire().u16(2).rText("user", "a").rNum("pass", 1).bytes,
       "ProtocolError: Protocol error: wrong response type"},
      {"an invalid id", Wire().u16(1).rText("1x", "a").bytes,
       "ProtocolError: Protocol error: invalid id"},
      {"a duplicate id", Wire().u16(2).rText("user", "a").rText("user", "b").bytes,
       "ProtocolError: Protocol error: duplicate id 'user'"},
  };
  for (const Case& c : cases) {
    // Each case has its own connection and verifier, so the calls compared below come from one
    // answer only.
    FakeConn fresh;
    rdr::MemInStream bytes(c.answer.data(), int(c.answer.size()));
    fresh.in = &bytes;
    FakeVerifier v;
    v.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
      cb->sendPrompt(test::userAndPassword(), nullptr, false);
    };
    SAuthInteractiveText m(&fresh, &v);
    m.start();
    EXPECT_EQ(thrown([&] { m.processMsg(); }), c.error) << c.what;
    // There is no "fake end" yet, because the method is still alive here.
    EXPECT_EQ(v.calls, std::vector<std::string>{"fake begin"}) << c.what;
  }
}

// The choice has two entries, so 0 and 1 are valid and 2 is the first value out of range. With two
// elements in the prompt, two responses pass the count limit, which lets "zz" and the answered
// message reach the check.
TEST_F(MethodTest, ChoiceOutOfRangeAndUnaskedIdAreRefused) {
  verifier.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
    cb->sendPrompt({UiElementPtr(new UiChoice("c", {plat::String("a"), plat::String("b")})),
                    UiMessage::create("m", "hello")},
                   nullptr, false);
  };
  struct Case {
    std::string answer;
    const char* error;
  } cases[] = {
      {Wire().u16(1).rNum("c", 2).bytes,
       "ProtocolError: Protocol error: response value out of bounds"},
      {Wire().u16(2).rNum("c", 1).rText("zz", "x").bytes,
       "ProtocolError: Protocol error: unexpected response 'zz'"},
      {Wire().u16(2).rNum("c", 1).rBool("m", 1).bytes,
       "ProtocolError: Protocol error: unexpected response for 'm'"},
  };
  for (const Case& c : cases) {
    rdr::MemInStream bytes(c.answer.data(), int(c.answer.size()));
    conn.in = &bytes;
    // Declared after the stream, so the method is destroyed first and ends its dialogue before the
    // next round starts one on the same connection.
    auto m = method();
    m->start();
    EXPECT_EQ(thrown([&] { m->processMsg(); }), c.error);
  }
}

// Without a failure of the verifier's own, the method throws the standard AuthFailure; with one,
// it throws a copy that keeps type and text.
TEST_F(MethodTest, RefusalSendsCompletionThenCloses) {
  struct Case {
    const rfb::ConnClose* failure;
    const char* expected;
  };
  rfb::ConnClose own("Denied by the service", "DuoDenied", rfb::ConnClose::kRefused);
  for (const Case& c : {Case{nullptr,
                             "AuthFailure: Either the username was not recognised, or the password "
                             "was incorrect"},
                        Case{&own, "DuoDenied: Denied by the service"}}) {
    FakeConn fresh;
    // A count of 0 is a complete answer, since a message takes no response.
    std::string answer = Wire().u16(0).bytes;
    rdr::MemInStream bytes(answer.data(), int(answer.size()));
    fresh.in = &bytes;
    FakeVerifier v;
    v.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
      // Only a message: answered by the empty list.
      cb->sendPrompt({UiMessage::create("m", "Press OK")}, nullptr, false);
    };
    // Completes inside continueVerification, so the refusal leaves through processMsg and does not
    // go through authCloseEx.
    v.onContinue = [&](kqauth::SConn*, InteractiveTextVerifierCallback* cb, const ResponseMap&) {
      cb->verificationComplete(nullptr, c.failure);
    };
    SAuthInteractiveText m(&fresh, &v);
    m.start();
    try {
      m.processMsg();
      // Reached only if the refusal was not thrown.
      ADD_FAILURE();
    } catch (rfb::ConnClose& e) {
      EXPECT_EQ(std::string(e.type()) + ": " + e.str(), c.expected);
      EXPECT_EQ(e.reason(), rfb::ConnClose::kRefused);
    }
    EXPECT_EQ(v.calls[1], "fake continue");
    // The prompt and the completion were both sent, although the call ended in an exception.
    ASSERT_EQ(fresh.sent.size(), 2u);
    EXPECT_EQ(fresh.sent[1].second, std::string(1, '\1'));
    EXPECT_FALSE(m.hasSucceeded());
  }
}

TEST_F(MethodTest, AVerifierThatAnswersLaterHoldsTheConnection) {
  auto m = method();
  m->start();
  EXPECT_TRUE(conn.sent.empty());
  // The verifier neither prompted nor completed in start, so the connection was suspended once.
  EXPECT_EQ(conn.suspends, std::vector<bool>{true});
  // An answer before any prompt.
  EXPECT_EQ(thrown([&] { m->processMsg(); }), "ProtocolError: Protocol error: unexpected auth msg");

  // From here the callback is used outside start and processMsg, where depth is 0 and failures
  // close the connection.
  InteractiveTextVerifierCallback* cb = verifier.callbacks[&conn];
  cb->sendPrompt({UiMessage::create("m", "wait")}, nullptr, false);
  EXPECT_EQ(conn.suspends, (std::vector<bool>{true, false}));
  // A second prompt before the answer breaks the verifier's contract: the
  // connection closes, nothing is thrown into the verifier's callback.
  cb->sendPrompt({UiMessage::create("m", "again")}, nullptr, false);
  ASSERT_EQ(conn.closes.size(), 1u);
  EXPECT_NE(conn.closes[0].find("AssertionFail: Assertion '!prompting' failed"), std::string::npos);
  EXPECT_EQ(conn.sent.size(), 1u);

  // The refused second prompt changed no state, so the first one is still open and takes this
  // empty answer.
  std::string answer = Wire().u16(0).bytes;
  in.feed(answer.data(), int(answer.size()));
  EXPECT_TRUE(m->processMsg());
  // The verifier stays silent after the answer, so the connection is suspended a second time.
  EXPECT_EQ(conn.suspends.back(), true);
  cb->verificationComplete(nullptr, nullptr);
  ASSERT_EQ(conn.closes.size(), 2u);
  EXPECT_EQ(conn.closes[1],
            "AuthFailure: Either the username was not recognised, or the password was incorrect");
  EXPECT_EQ(conn.sent.back().second, std::string(1, '\1'));
  EXPECT_EQ(conn.suspends.back(), false);
  // Completing twice is refused as well.
  cb->verificationComplete(test::sessionFor("x", "Fake"), nullptr);
  // The outcome was already given, so the second session never reaches the connection.
  EXPECT_FALSE(conn.session);
}

TEST_F(MethodTest, VerifierFailuresBecomeTheAuthenticationError) {
  verifier.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback*) {
    throw plat::Exception("Unknown verifier(s): Radius");
  };
  auto m = method();
  // The verifier's own text is missing from what is thrown; only the general text appears.
  EXPECT_EQ(thrown([&] { m->start(); }),
            "AuthError: An authentication error occurred.  See the Korvane Lumaris error log for "
            "details.");
  // A close of the verifier's own passes unchanged; so does a prompt twice
  // inside the call, which becomes the authentication error.
  verifier.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback*) {
    throw rfb::ConnClose("busy", "Busy", rfb::ConnClose::kRefused);
  };
  EXPECT_EQ(thrown([&] { method()->start(); }), "Busy: busy");
  verifier.onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
    cb->sendPrompt({UiMessage::create("m", "a")}, nullptr, false);
    // The second prompt fails on the prompting flag. Since depth is 1, sendPrompt rethrows it, and
    // start turns it into the general error.
    cb->sendPrompt({UiMessage::create("m", "b")}, nullptr, false);
  };
  EXPECT_EQ(thrown([&] { method()->start(); }).substr(0, 10), "AuthError:");
  // Every failure above happened inside start, so none was reported through a close.
  EXPECT_TRUE(conn.closes.empty());
}

TEST_F(MethodTest, DestroyedInTheMiddleEndsTheDialogue) {
  promptAtStart();
  // The temporary method is destroyed at the end of this statement, with its prompt unanswered.
  method()->start();
  EXPECT_EQ(verifier.calls, (std::vector<std::string>{"fake begin", "fake end"}));
  EXPECT_TRUE(verifier.callbacks.empty());
}

}  // namespace
}  // namespace intText
