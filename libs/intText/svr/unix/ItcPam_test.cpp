// PAM conversations outside the server: the real helper against a real PAM
// stack of the test's own (an account's password, then a one-time code of
// pam_oath, then the account rules; an expired password changed in the same
// conversation), and scripted helpers that break the rules (silence, a
// close they ignore, malformed replies, another account's name). Accounts
// and PAM services are removed again, also when a test fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierItc.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierUnix.h"
#include "libs/intText/svr/unix/ItcPamIpc.h"
#include "libs/intText/svr/unix/ItcPamViaHelper.h"
#include "libs/intText/svr/unix/ScriptedPamHelper_test.h"

namespace intText {
namespace {

using namespace test;

using sysauth::test::run;
using sysauth::test::setPassword;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Corr3ct horse!";
constexpr const char* kNewPassword = "N3w battery staple";
constexpr const char* kSecret = "3132333435363738393031323334353637383930";

ResponseMap answersOf(const std::vector<std::pair<std::string, std::string>>& texts) {
  ResponseMap map;
  for (const auto& [id, text] : texts)
    map[plat::String(id.c_str())] = kqexpr::ExpressionPtr(new kqexpr::ExpressionStr(text.c_str()));
  return map;
}

// What one conversation showed and how it ended.
struct Outcome {
  int32_t result = 0;
  std::string user;
  // Each prompt: its elements as "label" for an edit ("*" first when
  // masked) or "=text" for a message, joined by " | ".
  std::vector<std::string> prompts;
};

// Runs a whole conversation, answering every edit with answer(label).
Outcome converse(InteractiveTextCheck& check, const std::string& user,
                 const std::function<std::string(const std::string&)>& answer) {
  Outcome o;
  plat::String name(user.c_str());
  ElementList elements;
  plat::String condition;
  int32_t handle = check.begin(name, elements, condition);
  o.result = handle;
  for (int round = 0; o.result >= 0 && round < 12; round++) {
    std::string shown;
    std::vector<std::pair<std::string, std::string>> texts;
    for (const UiElementPtr& e : elements) {
      if (!shown.empty()) shown += " | ";
      if (auto* edit = dynamic_cast<UiEdit*>(e.get())) {
        std::string label = edit->label.c_str();
        shown += (edit->echo ? "" : "*") + label;
        texts.emplace_back(edit->id.c_str(), answer(label));
      } else if (auto* m = dynamic_cast<UiMessage*>(e.get())) {
        shown += std::string("=") + m->text.c_str();
      }
    }
    o.prompts.push_back(shown);
    elements.clear();
    o.result = check.continueWith(handle, answersOf(texts), name, elements, condition);
  }
  o.user = name.c_str();
  if (handle >= 0) check.end(handle);
  return o;
}

bool processGone(pid_t pid) {
  return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH);
}

// Real accounts and a PAM service of the test's own: pam_unix, then a
// one-time code of pam_oath, the account rules, and pam_unix for password
// changes.
class ItcPamTest : public ::testing::Test {
 protected:
  ItcPamTest() : helper_(KTVQPAMHELPER_PATH, os::TestProgramCopy::rootTrustedBase()) {
    kqauth::test::useEnglishAndAllLetters();
    std::string base = "kqit" + std::to_string(getpid());
    user_ = base + "u";
    expired_ = base + "e";
    service_ = base + "pam";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqit");
    oathFile_ = helper_.dir() + "/users.oath";
    ready_ = helper_.ok() && run("useradd -M -N " + user_) && run("useradd -M -N " + expired_) &&
             setPassword(user_, kPassword) && setPassword(expired_, kPassword) &&
             run("chage -d 0 " + expired_) &&
             !helper_
                  .write("users.oath",
                         "HOTP " + user_ + " - " + kSecret + "\nHOTP " + expired_ + " - " +
                             kSecret + "\n",
                         0600)
                  .empty();
    ready_ = ready_ && sysauth::test::writeOneTimeCodeService(service_, oathFile_);
    helper_check_.setHelperPath(helper_.path().c_str());
    helper_check_.setServiceName(service_.c_str());
  }
  ~ItcPamTest() override {
    if (geteuid() != 0) return;
    for (const std::string& u : {user_, expired_}) run("userdel -f " + u);
    unlink(("/etc/pam.d/" + service_).c_str());
    unlink(("/etc/pam.d/" + service_ + "deny").c_str());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts and PAM services need root";
    ASSERT_TRUE(ready_) << "test accounts, PAM service or helper copy not made";
  }

  // The next one-time code of the shared secret (the window lets unused
  // ones be skipped).
  std::string nextCode() { return sysauth::test::oneTimeCode(kSecret, counter_++); }
  // Answers by what PAM asks.
  std::function<std::string(const std::string&)> answers(const std::string& password,
                                                         const std::string& code,
                                                         const std::string& newPassword = "") {
    return [=](const std::string& label) {
      if (label.find("One-time") != std::string::npos) return code;
      if (label.find("ew") != std::string::npos) return newPassword;
      return password;
    };
  }

  os::TestProgramCopy helper_;
  ItcPamViaHelper helper_check_;
  std::string user_, expired_, service_, oathFile_;
  int counter_ = 0;
  bool ready_ = false;
};

TEST_F(ItcPamTest, TheStacksPromptsComeInOrderAndTheCodeIsChecked) {
  const std::string otp = "One-time password (OATH) for `" + user_ + "':";
  Outcome good = converse(helper_check_, user_, answers(kPassword, nextCode()));
  EXPECT_EQ(good.result, InteractiveTextCheck::SUCCESS);
  EXPECT_EQ(good.user, user_);
  EXPECT_EQ(good.prompts, (std::vector<std::string>{"*Password:", "*" + otp}));
  EXPECT_EQ(helper_check_.sessionCount(), 0u);

  const struct {
    const char* what;
    std::string password;
    bool rightCode;
  } refusals[] = {
      {"wrong code", kPassword, false},
      {"wrong password", "wrong", true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    std::string code = nextCode();
    Outcome o = converse(helper_check_, user_, answers(r.password, r.rightCode ? code : "000000"));
    EXPECT_EQ(o.result, InteractiveTextCheck::FAILURE);
    // Both questions are asked either way: the stack does not say which
    // answer was wrong.
    EXPECT_EQ(o.prompts.size(), 2u);
  }
  // An unknown account is refused as a wrong password is.
  EXPECT_EQ(converse(helper_check_, user_ + "x", answers(kPassword, nextCode())).result,
            InteractiveTextCheck::FAILURE);
  // A stack that refuses outright refuses before any prompt, and the next
  // conversation uses the service then set.
  std::ofstream("/etc/pam.d/" + service_ + "deny") << "auth requisite pam_deny.so\n";
  helper_check_.setServiceName((service_ + "deny").c_str());
  Outcome denied = converse(helper_check_, user_, answers(kPassword, ""));
  EXPECT_EQ(denied.result, InteractiveTextCheck::FAILURE);
  EXPECT_TRUE(denied.prompts.empty());
  helper_check_.setServiceName(service_.c_str());
  EXPECT_EQ(converse(helper_check_, user_, answers(kPassword, nextCode())).result,
            InteractiveTextCheck::SUCCESS);
}

TEST_F(ItcPamTest, AnExpiredPasswordIsChangedInTheSameConversation) {
  Outcome changed = converse(helper_check_, expired_, answers(kPassword, nextCode(), kNewPassword));
  ASSERT_EQ(changed.result, InteractiveTextCheck::SUCCESS)
      << ::testing::PrintToString(changed.prompts);
  ASSERT_GE(changed.prompts.size(), 4u);
  // After the two questions of the login come the change prompts, the
  // account rules' notice shown with the first of them.
  std::string change;
  for (size_t i = 2; i < changed.prompts.size(); i++) change += changed.prompts[i] + "\n";
  EXPECT_NE(change.find("change your password"), std::string::npos) << change;
  EXPECT_NE(change.find("*New password:"), std::string::npos) << change;
  EXPECT_NE(change.find("*Retype new password:"), std::string::npos) << change;

  EXPECT_EQ(converse(helper_check_, expired_, answers(kNewPassword, nextCode())).result,
            InteractiveTextCheck::SUCCESS);
  EXPECT_EQ(converse(helper_check_, expired_, answers(kPassword, nextCode())).result,
            InteractiveTextCheck::FAILURE);
  // Without the account rules a password is never changed.
  run("chage -d 0 " + expired_);
  helper_check_.setAccountCheck(false);
  Outcome unchecked = converse(helper_check_, expired_, answers(kNewPassword, nextCode()));
  EXPECT_EQ(unchecked.result, InteractiveTextCheck::SUCCESS);
  EXPECT_EQ(unchecked.prompts.size(), 2u);
}

// The check of the process: a change of `PamApplicationName` reaches the
// next conversation; a user name too long for a begin is refused without a
// helper.
TEST_F(ItcPamTest, TheProcessCheckFollowsTheSettings) {
  auto* check = dynamic_cast<ItcPamViaHelper*>(getPamCheck());
  ASSERT_NE(check, nullptr) << "no root coprocess here: one helper per conversation";
  check->setHelperPath(helper_.path().c_str());
  std::ofstream("/etc/pam.d/" + service_ + "deny") << "auth requisite pam_deny.so\n";
  sysauth::pamApplicationNameParam().setParam((service_ + "deny").c_str(),
                                              plat::kPriorityPreference);
  EXPECT_TRUE(converse(*getPamCheck(), user_, answers(kPassword, "")).prompts.empty());
  sysauth::pamApplicationNameParam().setParam(service_.c_str(), plat::kPriorityPreference);
  EXPECT_EQ(converse(*getPamCheck(), user_, answers(kPassword, nextCode())).result,
            InteractiveTextCheck::SUCCESS);
  sysauth::pamApplicationNameParam().resetToDefault(false);
  check->setHelperPath("");

  Outcome tooLong = converse(helper_check_, std::string(1025, 'u'), answers(kPassword, ""));
  EXPECT_EQ(tooLong.result, InteractiveTextCheck::FAILURE);
  EXPECT_TRUE(tooLong.prompts.empty());
}

class ScriptedHelperTest : public ::testing::Test {
 protected:
  ScriptedHelperTest() { kqauth::test::useEnglishAndAllLetters(); }
  void use(const ScriptedHelper& helper) {
    check_.setHelperPath(helper.path().c_str());
    check_.setServiceName("svc");
  }
  ItcPamViaHelper check_;
  plat::String user_{"alice"};
  ElementList elements_;
  plat::String condition_;
};

TEST_F(ScriptedHelperTest, RepliesAreReadWithinTheirRules) {
  const std::string longName(1025, 'n');
  const struct {
    const char* what;
    std::vector<ScriptedHelper::Reply> replies;
    bool continueFirst;
    std::string error;
  } cases[] = {
      {"an element id that is no identifier",
       {{"ItcPamBeginResult", be32(0) + oneEdit("1p", "x") + str32("")}},
       false,
       "Protocol error: invalid id"},
      {"a result below GENERAL_FAILURE",
       {{"ItcPamBeginResult", be32(uint32_t(-5))}},
       false,
       "result >= GENERAL_FAILURE"},
      {"a positive continue result",
       {{"ItcPamBeginResult", prompt()}, {"ItcPamContinueResult", be32(1) + prompt().substr(4)}},
       true,
       "strcmp(name, \"ItcPamBeginResult\") == 0 || result <= CONTINUE"},
      {"a user name above its limit",
       {{"ItcPamBeginResult", be32(uint32_t(-1)) + str32(longName)}},
       false,
       "String exceeds maximum length"},
      {"the peer's error",
       {{"ItcPamBeginResult", be32(uint32_t(-4)) + str32("PAM broke") + str8("PamError")}},
       false,
       "[PamError] PAM broke"},
      {"the peer's close",
       {{"ItcPamBeginResult",
         be32(uint32_t(-3)) + str32("Account expired") + str8("AuthDenied") + be32(13)}},
       false,
       "close AuthDenied 13 Account expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHelper helper(c.replies);
    use(helper);
    std::string error;
    try {
      int32_t h = check_.begin(user_, elements_, condition_);
      if (c.continueFirst)
        check_.continueWith(h, answersOf({{"p0", "1"}}), user_, elements_, condition_);
      error = "no error";
    } catch (const rfb::ConnClose& e) {
      error = std::string("close ") + e.type() + " " + std::to_string(e.reason()) + " " + e.str();
    } catch (const plat::Exception& e) {
      error = *e.type() ? std::string("[") + e.type() + "] " + e.str() : e.str();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A failed begin leaves no helper behind.
    if (c.continueFirst) {
      check_.end(0);
    } else {
      EXPECT_EQ(check_.sessionCount(), 0u);
    }
  }
}

// Local ids are the smallest free ones; the begin carries the name, the
// locale, the service and the account flag; a refusal ends the helper.
TEST_F(ScriptedHelperTest, ConversationsGetTheSmallestFreeIds) {
  ScriptedHelper helper({{"ItcPamBeginResult", be32(7) + prompt().substr(4)}});
  use(helper);
  loc::Localize::localeParam().setParam("", 10);
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; i++) ids.push_back(check_.begin(user_, elements_, condition_));
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(elements_.size(), 1u);
  EXPECT_EQ(elements_[0]->id, plat::String("p0"));
  check_.end(1);
  EXPECT_EQ(check_.begin(user_, elements_, condition_), 1);
  for (int32_t id : {0, 1, 2}) check_.end(id);
  EXPECT_EQ(check_.sessionCount(), 0u);
  loc::Localize::localeParam().setParam("en", 10);
  std::vector<std::string> got = helper.got();
  ASSERT_EQ(got.size(), 4u);
  // Name "ItcPamBegin", U32 "alice", empty locale, U8 "svc", account check on.
  EXPECT_EQ(got[0], hex(str8("ItcPamBegin") + str32("alice") + str8("") + str8("svc") + "\x01"));

  ScriptedHelper refusing({{"ItcPamBeginResult", be32(uint32_t(-2))}});
  use(refusing);
  EXPECT_EQ(check_.begin(user_, elements_, condition_), InteractiveTextCheck::FAILURE);
  EXPECT_EQ(check_.sessionCount(), 0u);
}

// A helper that stays silent fails the wait after the channel's 30 s; one
// that ignores the closed channel is killed 2 s later.
TEST_F(ScriptedHelperTest, SilenceTimesOutAndAnIgnoredCloseIsKilled) {
  {
    ScriptedHelper hanging(std::vector<ScriptedHelper::Reply>{{"hang", ""}});
    use(hanging);
    auto start = Clock::now();
    EXPECT_THROW(check_.begin(user_, elements_, condition_), plat::Exception);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(40));
    EXPECT_EQ(check_.sessionCount(), 0u);
  }
  ScriptedHelper stubborn({{"ItcPamBeginResult", prompt()}}, true);
  use(stubborn);
  ASSERT_EQ(check_.begin(user_, elements_, condition_), 0);
  pid_t pid = check_.helperPid(0);
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  check_.end(0);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(processGone(pid));
}

// The dialogue: the user name first, without a helper; then the helper's
// prompts; the session is for the account the helper settled on.
class FakeConn : public kqauth::SConn {
 public:
  const std::vector<plat::String>& backends() override { return backends_; }
  int reservedAttribute() override { return 0; }
  const io::IoFlag& getIoFlags() override { return flags_; }
  io::Io* getIo() override { return nullptr; }
  kqauth::SSession* getSession() override { return nullptr; }
  void authClose(const rfb::ConnClose&) override {}
  void authCloseEx(const plat::Exception&) override {}
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  rdr::InStream* getInStream() override { return nullptr; }
  rdr::OutStream* startMsg(int) override { return nullptr; }
  void endMsg(bool) override {}
  void sessionReady(std::unique_ptr<kqauth::SSession>) override {}

 private:
  std::vector<plat::String> backends_;
  io::IoFlag flags_;
};

class RecordingCallback : public InteractiveTextVerifierCallback {
 public:
  void sendPrompt(const ElementList& elements, const char* condition, bool multiline) override {
    std::string ids;
    for (const UiElementPtr& e : elements) ids += std::string(e->id.c_str()) + " ";
    events.push_back("prompt " + ids + (condition ? condition : "") + (multiline ? " multi" : ""));
    lastPrompt = elements;
  }
  void verificationComplete(std::unique_ptr<kqauth::SSession> session,
                            const rfb::ConnClose* failure) override {
    events.push_back(std::string("complete ") + (session   ? session->getUserName()
                                                 : failure ? "close"
                                                           : "refused"));
  }
  std::vector<std::string> events;
  ElementList lastPrompt;
};

class ScriptedVerifier : public InteractiveTextVerifierItc {
 public:
  explicit ScriptedVerifier(ItcPamViaHelper* check) : check_(check) {}

 protected:
  InteractiveTextCheck* createCheck(kqauth::SConn*, bool* ownsCheck) override {
    *ownsCheck = false;
    return check_;
  }
  std::unique_ptr<kqauth::SSession> createSession(const char* user) override {
    return std::make_unique<kqauth::SSessionWithPerms>(user, "InteractiveSystemAuth",
                                                       kqauth::Permissions("f"));
  }

 private:
  ItcPamViaHelper* check_;
};

TEST_F(ScriptedHelperTest, TheSessionIsForTheAccountThePeerSettledOn) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    ScriptedHelper helper({{"ItcPamBeginResult", prompt()},
                           {"ItcPamContinueResult",
                            accept ? be32(uint32_t(-1)) + str32("bob") : be32(uint32_t(-2))}});
    use(helper);
    ScriptedVerifier verifier(&check_);
    FakeConn conn;
    RecordingCallback callback;
    verifier.beginVerification(&conn, &callback);
    ASSERT_EQ(callback.events, (std::vector<std::string>{"prompt username username"}));
    auto* name = dynamic_cast<UiEdit*>(callback.lastPrompt.at(0).get());
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->echo);
    EXPECT_EQ(std::string(name->label.c_str()), "Username:");
    // No helper before the name is known.
    EXPECT_TRUE(helper.got().empty());
    EXPECT_EQ(check_.sessionCount(), 0u);
    verifier.continueVerification(&conn, answersOf({{"username", "alice"}}));
    verifier.continueVerification(&conn, answersOf({{"p0", "123456"}}));
    EXPECT_EQ(callback.events.back(), accept ? "complete bob" : "complete refused");
    // The conversation stays open until the dialogue ends.
    EXPECT_EQ(check_.sessionCount(), 1u);
    verifier.endVerification(&conn);
    verifier.endVerification(&conn);
    EXPECT_EQ(check_.sessionCount(), 0u);
    EXPECT_EQ(verifier.dialogueCount(), 0u);
  }
}

// A viewer that leaves at the user-name prompt ends a dialogue that never
// started a conversation.
TEST_F(ScriptedHelperTest, AnAbandonedDialogueEndsItsConversation) {
  ScriptedHelper helper({{"ItcPamBeginResult", prompt()}});
  use(helper);
  ScriptedVerifier verifier(&check_);
  FakeConn left, talking;
  RecordingCallback a, b;
  verifier.beginVerification(&left, &a);
  verifier.beginVerification(&talking, &b);
  verifier.continueVerification(&talking, answersOf({{"username", "carol"}}));
  EXPECT_EQ(b.events.back(), "prompt p0 ");
  EXPECT_EQ(check_.sessionCount(), 1u);
  verifier.endVerification(&left);
  EXPECT_EQ(check_.sessionCount(), 1u);
  verifier.endVerification(&talking);
  EXPECT_EQ(check_.sessionCount(), 0u);
}

}  // namespace
}  // namespace intText
