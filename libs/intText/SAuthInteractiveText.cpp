/*
 * Carries a question and answer dialogue between a verifier and the viewer of one connection. The
 * verifier is told to begin and calls back with a prompt or an outcome, either inside that call or
 * later; an answer is checked against the kept prompt before the verifier gets it. While the
 * dialogue runs, it is either asking the viewer or waiting for the verifier with the connection
 * suspended. A failure inside a call from the connection is thrown to it, while one in a later
 * callback closes the connection.
 */
#include "libs/intText/SAuthInteractiveText.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SAuthProto.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/intText/CheckResponses.h"

namespace intText {

namespace {

plat::LogSrc sAuthInteractiveTextLog("SAuthInteractiveText");
[[maybe_unused]] const int sAuthInteractiveTextRegistered = (kqauth::registerKqauthMessages(), 0);

constexpr int kSubPrompt = 0;
constexpr int kSubComplete = 1;

// Counts the calls from the connection, so that a failure knows whether
// it can be thrown to the caller.
struct Depth {
  // Counting by constructor and destructor keeps the count right when an exception leaves the
  // call.
  explicit Depth(int& d) : d(d) { d++; }
  ~Depth() { d--; }
  int& d;
};

// A verifier failure that is no close becomes the standard error.
[[noreturn]] void authError(const char* format, const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  sAuthInteractiveTextLog.error(format, text);
  // The details stay in the log; the exception carries only the general text.
  throw kqauth::AuthError(kqauth::kqauthText("kqauth_error_auth_error"));
}

}  // namespace

SAuthInteractiveText::SAuthInteractiveText(kqauth::SConn* conn, InteractiveTextVerifier* verifier)
    : SAuth(kqauth::kAuthInteractiveText, conn), verifier(verifier) {}

SAuthInteractiveText::~SAuthInteractiveText() {
  try {
    verifier->endVerification(conn);
  } catch (plat::Exception&) {
    // A verifier that cannot let go of a connection would serve a stale one.
    plat::AssertionFail::fatal(plat::AssertionFail("endVerification", PLAT_SRC_PATH, __LINE__));
  }
}

void SAuthInteractiveText::start() {
  Depth d(depth);
  sAuthInteractiveTextLog.debug("Beginning interactive verification");
  try {
    verifier->beginVerification(conn, this);
  } catch (rfb::ConnClose&) {
    // This handler must come first: ConnClose is itself a plat::Exception, and the next handler
    // would turn it into the general error.
    throw;
  } catch (plat::Exception& e) {
    authError("Auth init error: %s", e);
  }
  // Does nothing if the verifier already prompted or completed inside the call.
  waitForVerifier();
}

bool SAuthInteractiveText::processMsg() {
  Depth d(depth);
  if (!prompting) throw plat::ProtocolError("unexpected auth msg");
  // A partly arrived answer rewinds here and resumes with what it has read.
  kqexpr::readResponseList(responses, *in, int(prompt.size()));
  // Stands outside the try block, so a bad answer leaves as a ProtocolError, not as the general
  // error, and the verifier is not called.
  checkResponses(prompt, responses.responses());
  sAuthInteractiveTextLog.debug(
      "Received interactive response from client, continuing verification");
  // Cleared before the call below, because the verifier may send its next prompt from inside it,
  // and sendPrompt refuses while prompting is set.
  prompting = false;
  prompt.clear();
  ResponseMap answers = std::move(responses.responses());
  // A moved-from map has no guaranteed content, so it is emptied for the next answer.
  responses.responses().clear();
  try {
    verifier->continueVerification(conn, answers);
  } catch (rfb::ConnClose&) {
    throw;
  } catch (plat::Exception& e) {
    authError("Auth error: %s", e);
  }
  waitForVerifier();
  return true;
}

void SAuthInteractiveText::sendPrompt(const ElementList& elements, const char* condition,
                                      bool multiline) {
  try {
    // Thrown inside the try block, so that a misplaced call takes the same way out as a failed
    // write.
    if (prompting || completed) throw plat::AssertionFail("!prompting", PLAT_SRC_PATH, __LINE__);
    sAuthInteractiveTextLog.debug("Sending interactive prompt to client");
    rdr::OutStream* os = conn->startMsg(kqauth::kMsgAuthExchange);
    os->writeU8(kSubPrompt);
    writeElements(elements, *os);
    os->writeString32(condition, UiElement::kMaxCondition);
    os->writeU8(multiline ? 1 : 0);
    conn->endMsg(true);
    // Recorded only once the message is written: if writing throws, no prompt counts as open.
    prompt = promptMapOf(elements);
    prompting = true;
    stopWaiting();
  } catch (plat::Exception& e) {
    // At depth 0 the call came from outside start and processMsg, so the connection is closed
    // instead of throwing into the verifier.
    if (depth) throw;
    conn->authCloseEx(e);
  }
}

void SAuthInteractiveText::verificationComplete(std::unique_ptr<kqauth::SSession> session,
                                                const rfb::ConnClose* failure) {
  try {
    if (prompting || completed) throw plat::AssertionFail("!prompting", PLAT_SRC_PATH, __LINE__);
    // Set before anything is sent, so a second outcome is refused even if sending this one fails.
    completed = true;
    stopWaiting();
    // The viewer learns that the dialogue is over before its outcome.
    conn->startMsg(kqauth::kMsgAuthExchange)->writeU8(kSubComplete);
    conn->endMsg(true);
    if (session) {
      const char* user = session->getUserName();
      sAuthInteractiveTextLog.info("Completed authentication attempt as user \"%s\"",
                                   user ? user : "");
      // Both flags are set before sessionReady, after which no member may be touched.
      done = true;
      succeeded = true;
      // May destroy this method.
      conn->sessionReady(std::move(session));
      return;
    }
    sAuthInteractiveTextLog.info("Failed authentication attempt");
    if (failure) throw rfb::ConnClose(*failure);
    throw kqauth::AuthFailure(kqauth::kqauthText("kqauth_bad_userpasswd"));
  } catch (plat::Exception& e) {
    if (depth) throw;
    conn->authCloseEx(e);
  }
}

void SAuthInteractiveText::waitForVerifier() {
  // The suspended flag keeps suspending and resuming in pairs, however often the two helpers are
  // called.
  if (prompting || completed || suspended) return;
  suspended = true;
  conn->suspendMsgs(true);
}

void SAuthInteractiveText::stopWaiting() {
  if (!suspended) return;
  suspended = false;
  conn->suspendMsgs(false);
}

SAuthInteractiveTextFactory::SAuthInteractiveTextFactory(kqauth::SAuthFactoryMgr* mgr,
                                                         InteractiveTextVerifier* verifier)
    : SAuthFactory(mgr, kqauth::kAuthInteractiveText), verifier(verifier) {}

std::unique_ptr<kqauth::SAuth> SAuthInteractiveTextFactory::create(int, kqauth::SConn* conn, int,
                                                                   const uint8_t*) {
  return std::make_unique<SAuthInteractiveText>(conn, verifier);
}

}  // namespace intText
