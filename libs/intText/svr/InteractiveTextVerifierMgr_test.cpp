// The manager's choice of verifier by the step's back-end names, and the
// life of the dialogues it records.
#include "libs/intText/svr/InteractiveTextVerifierMgr.h"

#include <gtest/gtest.h>

#include "libs/intText/FakeVerifier_test.h"

namespace intText {
namespace {

using test::FakeConn;
using test::FakeVerifier;

// Ignores prompts and verdicts, since these tests judge the manager only by the calls the fake
// verifiers record.
struct NullCallback : InteractiveTextVerifierCallback {
  void sendPrompt(const ElementList&, const char*, bool) override {}
  void verificationComplete(std::unique_ptr<kqauth::SSession>, const rfb::ConnClose*) override {}
};

// Two fake verifiers, each shared by the fixture and the manager. The fixture's handles give
// access to the recorded calls and let a test drop its own share.
class VerifierMgrTest : public ::testing::Test {
 protected:
  VerifierMgrTest() {
    mgr.registerVerifier("Duo", duo, true);
    mgr.registerVerifier("Radius", radius, true);
  }
  FakeVerifier& duoV() { return static_cast<FakeVerifier&>(*duo); }
  FakeVerifier& radiusV() { return static_cast<FakeVerifier&>(*radius); }
  // Replaces the names of the connection's current step. Their order counts, because the manager
  // takes the first installed one.
  void step(std::initializer_list<const char*> names) {
    conn.names.clear();
    for (const char* n : names) conn.names.emplace_back(n);
  }
  // Gives the text of the exception, or an empty string when the dialogue began.
  std::string beginError() {
    try {
      mgr.beginVerification(&conn, &cb);
    } catch (plat::Exception& e) {
      return e.str();
    }
    return "";
  }

  InteractiveTextVerifierMgr::VerifierPtr duo{new FakeVerifier("duo")};
  InteractiveTextVerifierMgr::VerifierPtr radius{new FakeVerifier("radius")};
  InteractiveTextVerifierMgr mgr;
  FakeConn conn;
  NullCallback cb;
};

// For {"Missing", "Radius", "Duo"} the first name is not installed, so the second wins and "Duo"
// is never asked. A step without names fails with an empty list in the message.
TEST_F(VerifierMgrTest, ChoosesTheFirstInstalledNameOfTheStep) {
  struct Case {
    std::initializer_list<const char*> names;
    const char* chosen;
    const char* error;
  } cases[] = {
      {{"duo"}, "duo", ""},
      {{"RADIUS"}, "radius", ""},
      {{"Missing", "Radius", "Duo"}, "radius", ""},
      {{"Duo", "Radius"}, "duo", ""},
      {{"Missing"}, nullptr, "Unknown verifier(s): Missing"},
      {{"A", "B"}, nullptr, "Unknown verifier(s): A, B"},
      {{}, nullptr, "Unknown verifier(s): "},
  };
  for (const Case& c : cases) {
    duoV().calls.clear();
    radiusV().calls.clear();
    step(c.names);
    EXPECT_EQ(beginError(), c.error);
    // Summed over both fakes, so a begin that reached the wrong verifier or both of them would
    // show.
    size_t began = duoV().calls.size() + radiusV().calls.size();
    EXPECT_EQ(began, c.chosen ? 1u : 0u);
    if (c.chosen) {
      FakeVerifier& v = std::string(c.chosen) == "duo" ? duoV() : radiusV();
      EXPECT_EQ(v.calls, std::vector<std::string>{std::string(c.chosen) + " begin"});
    }
    EXPECT_EQ(mgr.dialogueCount(), c.chosen ? 1u : 0u);
    // Also called after a failed begin, where it must do nothing. After a successful one it
    // removes the entry, without which the next case would hit the one-dialogue assertion.
    mgr.endVerification(&conn);
    EXPECT_EQ(mgr.dialogueCount(), 0u);
  }
}

TEST_F(VerifierMgrTest, ARunningDialogueKeepsAVerifierThatWasRemoved) {
  step({"Radius"});
  mgr.beginVerification(&conn, &cb);
  mgr.registerVerifier("Radius", radius, false);
  // Taken before the reset, since radiusV() goes through the handle that is about to be emptied.
  // The pointer stays valid as long as the dialogue's record holds its share.
  FakeVerifier* held = &radiusV();
  radius.reset();  // the feature lets go as well
  mgr.continueVerification(&conn, ResponseMap());
  EXPECT_EQ(held->calls.back(), "radius continue");
  // The dialogue's hold is the last one; the next dialogue finds nothing.
  mgr.endVerification(&conn);
  EXPECT_EQ(beginError(), "Unknown verifier(s): Radius");
}

TEST_F(VerifierMgrTest, EndAfterAFailedBeginAndTwoStepsInARow) {
  radiusV().onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback*) {
    throw plat::Exception("server down");
  };
  step({"Radius"});
  EXPECT_EQ(beginError(), "server down");
  // The failed begin left no record, so the verifier gets no end call and its list stays at
  // "radius begin".
  mgr.endVerification(&conn);
  EXPECT_EQ(radiusV().calls, std::vector<std::string>{"radius begin"});

  // Two interactive steps of one flow, one after the other.
  step({"Duo"});
  mgr.beginVerification(&conn, &cb);
  mgr.endVerification(&conn);
  // Removes the throwing script so that the next begin succeeds. The final list therefore has
  // "radius begin" twice, once from the failed attempt and once from this dialogue.
  radiusV().onBegin = nullptr;
  step({"Radius"});
  mgr.beginVerification(&conn, &cb);
  mgr.continueVerification(&conn, ResponseMap());
  mgr.endVerification(&conn);
  EXPECT_EQ(duoV().calls, (std::vector<std::string>{"duo begin", "duo end"}));
  EXPECT_EQ(radiusV().calls, (std::vector<std::string>{"radius begin", "radius begin",
                                                       "radius continue", "radius end"}));
}

TEST_F(VerifierMgrTest, ReRegisteringReplacesAndNamesIgnoreCase) {
  InteractiveTextVerifierMgr::VerifierPtr other(new FakeVerifier("other"));
  mgr.registerVerifier("DUO", other, true);
  EXPECT_EQ(mgr.findVerifier("duo"), other);
  // The manager's entry now shares `other`, so the fixture's handle is the only one left on the
  // old verifier.
  EXPECT_EQ(duo.useCount(), 1);
  // A null verifier will do here, because removal uses only the name, again in a different case.
  mgr.registerVerifier("dUo", nullptr, false);
  EXPECT_FALSE(mgr.findVerifier("Duo"));
  // A null name is a valid key for the lookup: it sorts before the others and simply matches
  // nothing.
  EXPECT_FALSE(mgr.findVerifier(nullptr));
}

// Each death check runs in a child process, so the dialogue begun here is still the only one when
// the second check starts.
TEST(VerifierMgrDeathTest, OneDialoguePerConnection) {
  InteractiveTextVerifierMgr mgr;
  mgr.registerVerifier("Fake", InteractiveTextVerifierMgr::VerifierPtr(new FakeVerifier), true);
  FakeConn conn;
  NullCallback cb;
  mgr.beginVerification(&conn, &cb);
  EXPECT_DEATH(mgr.beginVerification(&conn, &cb), "!sessions.count");
  // The address of the callback serves only as a key that was never recorded; the assertion fires
  // before it could be used as a connection.
  EXPECT_DEATH(mgr.continueVerification(reinterpret_cast<kqauth::SConn*>(&cb), ResponseMap()),
               "i != sessions.end");
}

}  // namespace
}  // namespace intText
