// Method 2 over real 5.0 connections of an RFB server on the test's loop,
// with the reference viewer and its 5.0 client on worker threads and a
// scripted verifier behind the verifier manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/intText/FakeVerifier_test.h"
#include "libs/intText/SAuthInteractiveText.h"
#include "libs/intText/svr/InteractiveTextVerifierMgr.h"
#include "tools/refviewer/ViewerCommand.h"
#include "tools/v5client/CommandLayer.h"
#include "tools/v5client/Session.h"

namespace intText {
namespace {

// The server's key, made once for the program.
struct OneKey : crypto::RsaPrivateKeyGetter, crypto::RsaPrivateKeyReady {
  OneKey() { key.generate(this, false); }
  void privateKeyReady(crypto::RsaPrivateKey*) override {}
  // Calls back before returning, so no request is ever pending and cancelling has nothing to do.
  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override { cb->privateKeyReady(&key); }
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady*) override {}
  crypto::RsaPrivateKey key;
};

// Made on first use and never deleted, so the key outlives each fixture that refers to it.
OneKey& serverKey() {
  static auto* k = new OneKey;
  return *k;
}

// Calls a function once from the loop, later.
struct Later : plat::Timer::Callback {
  bool handleTimeout(plat::Timer*) override {
    fn();
    return false;
  }
  std::function<void()> fn;
  // Holds a pointer to this object, so a Later has to stay at the address where it was built while
  // the timer runs.
  plat::Timer timer{this};
};

// User, password, a choice of two and a message.
ElementList fourElements() {
  ElementList l = test::userAndPassword();
  auto* method = new UiChoice("method", {plat::String("push"), plat::String("code")});
  method->label = plat::String("Method");
  l.push_back(UiElementPtr(method));
  l.push_back(UiMessage::create("note", "Hello \"you\""));
  return l;
}

// False for a missing id. The type is compared before the cast, because a static_cast to the wrong
// expression class would be undefined behaviour.
bool isText(const ResponseMap& r, const char* id, const char* text) {
  auto i = r.find(id);
  return i != r.end() && i->second->typeId() == kqexpr::ExpressionType::kStr &&
         std::string(static_cast<const kqexpr::ExpressionStr&>(*i->second).text()) == text;
}

// "TYPE (REASON): TEXT" of each connection the server closed.
struct CloseRecorder : svr::ConnNotifier::Callback {
  void stateChanged(svr::SConn*, uint32_t) override {}
  void permissionsChanged(svr::SConn*, const kqauth::Permissions&) override {}
  void closed(svr::SConn* c, uint32_t) override {
    const rfb::ConnClose& r = c->getCloseInfo();
    closes.push_back(std::string(r.type()) + " (" + std::to_string(r.reason()) + "): " + r.str());
  }
  std::vector<std::string> closes;
};

// A server whose only flow has one interactive-text step with the back end "Fake". The fixture
// shares the fake verifier with the manager, so a test can replace its scripts after the server is
// built. By default it prompts with four elements and accepts only alice with "pw".
class InteractiveServerTest : public svr::test::ServerTest {
 protected:
  InteractiveServerTest() {
    ciphers.cipherSuites = {0x0202};
    auth.flows = {
        kqauth::AuthFlow{kqauth::AuthStep{kqauth::kAuthInteractiveText, plat::String("Fake")}}};
    verifiers.registerVerifier("Fake", verifierPtr, true);
    server = std::make_unique<svr::SServerRfb>("desk", &desktop, &registry, &ciphers, &auth, false);
    server->connNotifiers.insert(&closes);
    verifier().onBegin = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
      cb->sendPrompt(fourElements(), nullptr, false);
    };
    // alice with "pw" gets in.
    verifier().onContinue = [](kqauth::SConn*, InteractiveTextVerifierCallback* cb,
                               const ResponseMap& r) {
      bool ok = isText(r, "user", "alice") && isText(r, "pass", "pw");
      // A null session means refusal. The second null gives no close reason of its own; the viewer
      // is then closed with the general AuthFailure text that the refusal test expects.
      cb->verificationComplete(ok ? test::sessionFor("alice", "Fake") : nullptr, nullptr);
    };
  }
  ~InteractiveServerTest() override {
    // The server belongs to the base class and would otherwise be destroyed after this class's
    // members, while it still points to the ciphers, the authentication manager and the close
    // recorder.
    server.reset();
    // A few passes without waiting let work left on the loop finish while those members still
    // exist.
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
  }
  test::FakeVerifier& verifier() { return static_cast<test::FakeVerifier&>(*verifierPtr); }

  // What one logon leaves behind. The viewer is kept so that a test can go on using the
  // connection; an empty error means that the handshake succeeded.
  struct Run {
    std::unique_ptr<refviewer::Viewer> viewer;
    std::string error;
    std::string report;
  };
  // A 5.0 viewer answering with `answers` (-itanswer forms) or, when
  // `scriptLine` is given, that script line; its answer goes in pieces of
  // `chunk` bytes.
  Run logon(const std::vector<std::string>& answers, const char* scriptLine = nullptr,
            int chunk = 0) {
    Run run;
    auto client = std::make_shared<refviewer::InteractiveTextClient>();
    for (const std::string& a : answers) EXPECT_TRUE(client->addAnswer(a)) << a;
    if (scriptLine) {
      // mkstemp overwrites the six X characters with the chosen name, so this must be a writable
      // array and not a pointer to a literal.
      char path[] = "/tmp/itscriptXXXXXX";
      int fd = mkstemp(path);
      EXPECT_GE(fd, 0);
      std::string line = std::string(scriptLine) + "\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
      close(fd);
      std::string error;
      EXPECT_TRUE(client->loadScript(path, &error)) << error;
      // The client has loaded the script by now, so the file can go before the handshake starts.
      unlink(path);
    }
    client->setChunk(chunk);
    char* buf = nullptr;
    size_t len = 0;
    FILE* report = open_memstream(&buf, &len);
    client->setReport(report);
    v5client::ClientOptions options;
    options.interactive = client;
    auto session = std::make_shared<v5client::Session>(options);
    run.viewer = viewer();
    run.error = step([&] {
      refviewer::ViewerOptions o;
      o.layer = session;
      run.viewer->handshake(o);
    });
    // Only a flush or close brings buf and len up to date, so the stream is closed before the
    // report is copied. The buffer then belongs to the caller, hence the free.
    fclose(report);
    run.report.assign(buf, len);
    free(buf);
    return run;
  }

  // The order of these members matters: the cipher factory takes the addresses of `ciphers` and
  // the key, and the interactive-text factory those of `auth` and `verifiers`, so each comes after
  // what it refers to and is destroyed before it.
  OneKey& keys = serverKey();
  rfbsec::SCipherFactoryMgr ciphers;
  rfbsec::SCipherRA4Factory ra4{&ciphers, &keys};
  kqauth::SAuthFactoryMgr auth;
  InteractiveTextVerifierMgr verifiers;
  SAuthInteractiveTextFactory factory{&auth, &verifiers};
  InteractiveTextVerifierMgr::VerifierPtr verifierPtr{new test::FakeVerifier};
  CloseRecorder closes;
};

// Sends the answer in pieces of 3 bytes and expects the verifier to be called once with the whole
// of it. A choice is answered by its index from 0, so method=1 is "code" and is reported as a
// number (n), while user and password are text (t).
TEST_F(InteractiveServerTest, PromptsAnAnswerInPiecesAndTheDesktop) {
  Run run = logon({"user=alice", "pass=pw", "method=1"}, nullptr, 3);
  ASSERT_EQ(run.error, "") << run.report;
  EXPECT_EQ(run.report,
            "itprompt 1 elements 4 multiline 0 condition \"\"\n"
            "itelement 1 edit user label \"User name:\" echo 1 extra \"\" value \"\" condition "
            "\"\" aux \"\"\n"
            "itelement 1 edit pass label \"Password:\" echo 0 extra \"\" value \"\" condition \"\" "
            "aux \"\"\n"
            "itelement 1 choice method label \"Method\" items \"push\",\"code\" other 0 selected 0 "
            "condition \"\" aux \"\"\n"
            "itelement 1 message note text \"Hello \\\"you\\\"\" condition \"\" aux \"\"\n"
            "itanswer 1 user:t pass:t method:n\n"
            "itcomplete\n");
  // Many frames, one answer.
  EXPECT_EQ(verifier().calls,
            (std::vector<std::string>{"fake begin", "fake continue method=1 pass=pw user=alice",
                                      "fake end"}));
  // A round trip after the logon shows that the session really works. The dialogue count is 0
  // although the connection is still open, because a dialogue ends with its authentication step.
  EXPECT_EQ(step([&] { svr::test::roundTrip(*run.viewer); }), "");
  EXPECT_EQ(verifiers.dialogueCount(), 0u);
}

TEST_F(InteractiveServerTest, BadAnswersCloseOnlyThatViewer) {
  // Logs on first and stays connected through all the cases, as the witness that a bad answer
  // hurts only its sender.
  Run good = logon({"user=alice", "pass=pw", "method=0"});
  ASSERT_EQ(good.error, "");
  // Each script breaks one rule of the four-element prompt. Five responses are too many, while
  // four pass that check and fail on the unknown id zz. A number for the password and text for the
  // choice have the wrong type. With two items the valid indexes are 0 and 1, so 2 is out of
  // bounds. An id may not begin with a digit.
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"user=alice pass=pw method:n=0 a=1 b=2", "too many responses"},
      {"user=alice pass=pw method:n=0 zz=1", "unexpected response 'zz'"},
      {"user=alice pass:n=7 method:n=0", "wrong response type"},
      {"user=alice pass=pw method:n=2", "response value out of bounds"},
      {"user=alice pass=pw method:t=push", "wrong response type"},
      {"1user=alice", "invalid id"},
  };
  // So many failures from one peer would bring the blacklist in.
  svr::test::ScopedParam threshold(*plat::Configuration::global().get("BlacklistThreshold"), "100");
  for (const Case& c : cases) {
    // Emptied for each case, so that the single close expected below is the one this script
    // caused.
    closes.closes.clear();
    Run bad = logon({}, c.script);
    // The viewer is dropped; the server says why in its close.
    EXPECT_NE(bad.error, "") << c.script;
    EXPECT_EQ(bad.report.find("itcomplete"), std::string::npos) << c.script;
    // The viewer can fail before the server's close has been recorded, so the loop gets time to
    // catch up first.
    settle();
    ASSERT_EQ(closes.closes.size(), 1u) << c.script;
    EXPECT_EQ(closes.closes[0], std::string("ProtocolError (3): Protocol error: ") + c.error);
    // The other viewer's session goes on.
    EXPECT_EQ(step([&] { svr::test::roundTrip(*good.viewer); }), "") << c.script;
  }
  // Neither the successful dialogue nor the six broken ones may leave an entry in the manager.
  EXPECT_EQ(verifiers.dialogueCount(), 0u);
}

// The prompt is completed even when the verifier refuses, so "itcomplete" in the report says
// nothing about the verdict. The viewer sees a general error, while the full reason is checked on
// the server's side.
TEST_F(InteractiveServerTest, RefusalCompletesThenClosesWithAuthFailure) {
  Run run = logon({"user=alice", "pass=wrong", "method=0"});
  // Before initialisation a 5.0 viewer learns only that authentication
  // failed; the server closes with the refusal.
  EXPECT_NE(run.error.find("An authentication error occurred"), std::string::npos) << run.error;
  EXPECT_NE(run.report.find("itanswer 1 user:t pass:t method:n\nitcomplete\n"), std::string::npos)
      << run.report;
  settle();
  EXPECT_EQ(closes.closes,
            std::vector<std::string>{"AuthFailure (13): Either the username was not recognised, "
                                     "or the password was incorrect"});
}

// Neither verifier call answers before it returns. Begin starts a timer that sends the prompt, the
// viewer's answer starts a second timer, and that one delivers the verdict, so the connection has
// to wait in between without blocking the loop.
TEST_F(InteractiveServerTest, AVerifierThatAnswersLater) {
  Later prompt, verdict;
  verifier().onBegin = [&](kqauth::SConn*, InteractiveTextVerifierCallback* cb) {
    // Captures the callback pointer by value, because it is used after onBegin has returned and
    // its parameter is gone.
    prompt.fn = [cb] {
      // The last argument appears in the report as "multiline 1"; the fixture's default prompt
      // passes false and gives 0. An empty condition is reported just like the null one there.
      cb->sendPrompt({UiMessage::create("wait", "Approve on your phone")}, "", true);
    };
    prompt.timer.start(30);
  };
  verifier().onContinue = [&](kqauth::SConn*, InteractiveTextVerifierCallback* cb,
                              const ResponseMap&) {
    verdict.fn = [cb] { cb->verificationComplete(test::sessionFor("bob", "Fake"), nullptr); };
    verdict.timer.start(30);
  };
  // No answers are supplied, since a message takes none. The viewer still replies, and the report
  // shows a bare "itanswer 1".
  Run run = logon({});
  ASSERT_EQ(run.error, "") << run.report;
  EXPECT_EQ(run.report,
            "itprompt 1 elements 1 multiline 1 condition \"\"\n"
            "itelement 1 message wait text \"Approve on your phone\" condition \"\" aux \"\"\n"
            "itanswer 1\n"
            "itcomplete\n");
  EXPECT_EQ(step([&] { svr::test::roundTrip(*run.viewer); }), "");
}

// Runs the complete viewer command on a connection made by the test. The password carries an
// explicit type (pass:t) while the user name leaves it out, and both arrive as text. A chunk of 1
// sends the answer byte by byte.
TEST_F(InteractiveServerTest, TheViewerProgramAnswersFromItsCommandLine) {
  refviewer::ViewerCommand command;
  command.layerFactory = v5client::layerForCommand;
  std::vector<const char*> args = {"refviewer",  "-proto",    "5.0",       "-itanswer",
                                   "user=alice", "-itanswer", "pass:t=pw", "-itanswer",
                                   "method=0",   "-itchunk",  "1",         "h:1"};
  std::string error;
  ASSERT_TRUE(command.parse(int(args.size()), args.data(), &error)) << error;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  int code = -1;
  int fd = connect();
  // The exit code is written inside the step and read only after it has returned; -1 would mean
  // that the command never finished.
  EXPECT_EQ(step([&] { code = command.run(fd, out, stderr); }), "");
  fclose(out);
  std::string printed(buf, len);
  free(buf);
  EXPECT_EQ(code, 0) << printed;
  EXPECT_NE(printed.find("itelement 1 edit pass label \"Password:\" echo 0"), std::string::npos)
      << printed;
  // The desktop line directly after "itcomplete" shows that the program got past authentication
  // and initialised the session.
  EXPECT_NE(printed.find("itanswer 1 user:t pass:t method:n\nitcomplete\nprotocol 5.0, desktop"),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace intText
