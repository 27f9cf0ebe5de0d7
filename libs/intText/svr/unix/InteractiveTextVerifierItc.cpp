/*
 * Runs one dialogue per connection, each held as a record in sessions_ under the connection's
 * pointer. beginVerification asks for the user name itself, the first continueVerification opens
 * the check's conversation with that name, and later ones pass the viewer's answers on. Each
 * continue leads to another prompt or to the verdict. endVerification drops the record, whose
 * destructor ends a conversation still open.
 */
#include "libs/intText/svr/unix/InteractiveTextVerifierItc.h"

#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/intText/svr/unix/IntTextUnixMessages.h"

namespace intText {

namespace {

plat::LogSrc itcLog("InteractiveTextVerifierItc");

}  // namespace

struct InteractiveTextVerifierItc::ItcSession {
  ~ItcSession() {
    // An open conversation ends with the dialogue. A channel that fails
    // meanwhile has ended it already: the server goes on.
    if (handle >= 0) {
      try {
        check->end(handle);
      } catch (const plat::Exception& e) {
        itcLog.error("ending a PAM conversation: %s", e.str());
      }
    }
    // Comes last, since ending the conversation above still needs the check.
    if (ownsCheck) delete check;
  }

  kqauth::SConn* conn = nullptr;
  InteractiveTextVerifierCallback* callback = nullptr;
  InteractiveTextVerifierItc* verifier = nullptr;
  bool ownsCheck = false;
  InteractiveTextCheck* check = nullptr;
  // Null until the first answers arrive; continueVerification tells the user-name step from the
  // PAM steps by this.
  plat::String userName;
  // Tested with >= 0, because 0 is a valid handle; -1 means that there is no conversation to end.
  int32_t handle = -1;
};

InteractiveTextVerifierItc::InteractiveTextVerifierItc() {
  registerIntTextUnixMessages();
}

InteractiveTextVerifierItc::~InteractiveTextVerifierItc() = default;

void InteractiveTextVerifierItc::beginVerification(kqauth::SConn* conn,
                                                   InteractiveTextVerifierCallback* callback) {
  PLAT_ASSERT(!sessions_.count(conn));
  auto s = std::make_unique<ItcSession>();
  s->conn = conn;
  s->callback = callback;
  s->verifier = this;
  s->check = createCheck(conn, &s->ownsCheck);
  // No PAM work before the user name is known.
  auto name = plat::SharedPtr<UiEdit>(new UiEdit("username"));
  name->echo = true;
  name->label = plat::String(intTextUnixText("intText_itvunix_username"));
  ElementList prompt{name};
  callback->sendPrompt(prompt, "username", false);
  sessions_[conn] = std::move(s);
}

void InteractiveTextVerifierItc::continueVerification(kqauth::SConn* conn,
                                                      const ResponseMap& answers) {
  auto i = sessions_.find(conn);
  PLAT_ASSERT(i != sessions_.end());
  ItcSession& s = *i->second;
  ElementList elements;
  plat::String condition;
  int32_t result;
  if (s.userName.isNull()) {
    auto it = answers.find(plat::String("username"));
    auto* text = it == answers.end() ? nullptr
                                     : dynamic_cast<const kqexpr::ExpressionStr*>(it->second.get());
    // A missing answer, one that is no string and a null text all count as an empty name, which
    // the check then judges.
    s.userName = plat::String(text && text->text() ? text->text() : "");
    result = s.check->begin(s.userName, elements, condition);
    // A verdict given without any prompt is negative and leaves the handle at -1, so the
    // destructor ends nothing.
    if (result >= 0) s.handle = result;
  } else {
    result = s.check->continueWith(s.handle, answers, s.userName, elements, condition);
  }
  // Both a new handle from begin, say 2, and CONTINUE (0) from continueWith mean that a prompt was
  // filled in.
  if (result >= 0) {
    s.callback->sendPrompt(elements, condition.c_str(), false);
    return;
  }
  InteractiveTextVerifierCallback* callback = s.callback;
  std::unique_ptr<kqauth::SSession> session;
  // After a refusal the session stays null, and that is how the callback learns of it.
  if (result == InteractiveTextCheck::SUCCESS) session = createSession(s.userName.c_str());
  // May end the dialogue (and so this record) at once.
  callback->verificationComplete(std::move(session), nullptr);
}

void InteractiveTextVerifierItc::endVerification(kqauth::SConn* conn) {
  auto i = sessions_.find(conn);
  if (i == sessions_.end()) return;
  // Taken out of the map before it is destroyed, so the entry is already gone when the destructor
  // ends the conversation. A repeated call finds nothing and returns above.
  std::unique_ptr<ItcSession> s = std::move(i->second);
  sessions_.erase(i);
}

}  // namespace intText
