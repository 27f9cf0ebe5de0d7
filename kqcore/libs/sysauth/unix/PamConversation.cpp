/*
 * Runs logins, account checks, password changes and sessions through the PAM library, whose
 * functions are looked up at run time. PAM calls back into converse, which turns its messages into
 * prompts for the running callback and copies the answers into the response array. Exceptions are
 * not thrown through PAM: converse stores them, returns an error code, and checkResult or
 * openSession reports them once PAM has returned. The callback, the refusal flag and the stored
 * exception are shared by the whole process, so conversations must not overlap. The handle lives
 * from constructor to destructor, and sessions are opened after authentication where PAM did it.
 */
#include "kqcore/libs/sysauth/unix/PamConversation.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace sysauth {

namespace {

plat::LogSrc pamLog("PamConversation");

constexpr const char* kLibs = "pam[0,1],pam";
constexpr int kPromptEchoOff = 1, kPromptEchoOn = 2, kErrorMsg = 3, kTextInfo = 4;
constexpr int kSuccess = 0, kPermDenied = 6, kAuthErr = 7, kUserUnknown = 10, kMaxTries = 11,
              kNewAuthtokReqd = 12, kAcctExpired = 13, kConvErr = 19, kAuthtokErr = 20,
              kAuthtokRecoveryErr = 21;
constexpr int kItemUser = 2, kItemRhost = 4;
constexpr int kEstablishCred = 0x2, kDeleteCred = 0x4, kChangeExpiredAuthtok = 0x20;

// Each entry point bound once for the process.
const plat::DynamicFn& fn(const char* name) {
  // A function-local static, so the lookups happen at the first call and not at program start. An
  // entry that was not found tests false, which callers use to skip optional functions.
  static struct Table {
    plat::DynamicFn start{kLibs, "pam_start"}, end{kLibs, "pam_end"},
        authenticate{kLibs, "pam_authenticate"}, strerror{kLibs, "pam_strerror"},
        acctMgmt{kLibs, "pam_acct_mgmt"}, getItem{kLibs, "pam_get_item"},
        getenvlist{kLibs, "pam_getenvlist"}, putenv{kLibs, "pam_putenv"},
        setItem{kLibs, "pam_set_item"}, setcred{kLibs, "pam_setcred"},
        openSession{kLibs, "pam_open_session"}, closeSession{kLibs, "pam_close_session"},
        chauthtok{kLibs, "pam_chauthtok"};
  } t;
  const struct {
    const char* name;
    const plat::DynamicFn* f;
  } all[] = {{"pam_start", &t.start},
             {"pam_end", &t.end},
             {"pam_authenticate", &t.authenticate},
             {"pam_strerror", &t.strerror},
             {"pam_acct_mgmt", &t.acctMgmt},
             {"pam_get_item", &t.getItem},
             {"pam_getenvlist", &t.getenvlist},
             {"pam_putenv", &t.putenv},
             {"pam_set_item", &t.setItem},
             {"pam_setcred", &t.setcred},
             {"pam_open_session", &t.openSession},
             {"pam_close_session", &t.closeSession},
             {"pam_chauthtok", &t.chauthtok}};
  for (const auto& e : all)
    if (std::strcmp(e.name, name) == 0) return *e.f;
  return t.start;
}

using HandleIntFn = int (*)(void*, int);

// The process-wide conversation state.
PamConversationCallback* running = nullptr;
// Tells a callback that returned false from one that threw. Both reach PAM as kConvErr, but
// checkResult returns false for the first and rethrows the stored exception for the second.
bool refused = false;
std::unique_ptr<plat::Exception> pending;

plat::String trimmed(const char* text) {
  plat::String s(text ? text : "");
  plat::strTrimLeft(s.data());
  plat::strTrimRight(s.data());
  return s;
}

// PAM releases responses with free.
PamConversation::Response* zeroedResponses(int count) {
  return static_cast<PamConversation::Response*>(
      std::calloc(size_t(count), sizeof(PamConversation::Response)));
}

}  // namespace

// Gives the one known password to the first prompt. used_ outlasts the call, so a second prompt
// throws whether it comes in the same batch or a later one. Informational records (kind 2) need no
// answer and do not use up the password.
bool PamSingleConversationCallback::handle(std::vector<PamPrompt>& prompts) {
  for (PamPrompt& p : prompts) {
    if (p.kind == 2) continue;
    if (used_)
      throw plat::Exception(
          "PAM failed due to too many requests for data; please reconfigure PAM to only "
          "request a single password, or use the 'interactive' authentication mechanism.");
    p.answer = std::move(password_);
    used_ = true;
  }
  return true;
}

// Lets PAM calls other than authenticate reach a callback. authenticate replaces this pointer and
// leaves it null, so a callback meant for later calls must be set after it.
void PamConversation::setRunningCallback(PamConversationCallback* callback) {
  running = callback;
}

int PamConversation::converse(int count, const Message** messages, Response** responses, void*) {
  std::vector<PamPrompt> records;
  std::vector<plat::String> errors;
  int prompts = 0;
  for (int i = 0; i < count; i++) {
    const Message* m = messages[i];
    switch (m->style) {
      case kPromptEchoOff:
      case kPromptEchoOn: {
        PamPrompt p;
        p.kind = m->style == kPromptEchoOff ? 0 : 1;
        p.text = trimmed(m->msg);
        // Remembers the message's place, because skipped messages make records shorter than PAM's
        // array. With an empty info text at 0 and a password prompt at 1, the only record is
        // records[0], yet its answer belongs in response 1.
        p.index = i;
        records.push_back(std::move(p));
        prompts++;
        break;
      }
      case kErrorMsg:
        pamLog.debug("PAM error: %s", m->msg ? m->msg : "");
        if (running && running->showsErrors()) {
          PamPrompt p;
          p.kind = 3;
          p.text = trimmed(m->msg);
          p.index = i;
          if (!p.text.empty()) records.push_back(std::move(p));
          break;
        }
        errors.push_back(trimmed(m->msg));
        break;
      case kTextInfo: {
        pamLog.debug("PAM info: %s", m->msg ? m->msg : "");
        plat::String t = trimmed(m->msg);
        if (t.empty()) break;
        PamPrompt p;
        p.kind = 2;
        p.text = std::move(t);
        p.index = i;
        records.push_back(std::move(p));
        break;
      }
      default:
        break;
    }
  }
  // Errors the callback does not show end the conversation, even if prompts came with them. Two
  // texts "a" and "b" are stored as "a; b".
  if (!errors.empty()) {
    plat::DString joined;
    for (size_t i = 0; i < errors.size(); i++) {
      if (i) joined.append("; ");
      joined.append(errors[i].c_str());
    }
    pending =
        std::make_unique<plat::Exception>(0, "PAM error during conversation: %s", joined.c_str());
    return kConvErr;
  }
  if (records.empty()) {
    *responses = zeroedResponses(count);
    return kSuccess;
  }
  if (!running) {
    // Without a callback nobody can answer, so a prompt is an error. This is what happens when
    // account rules ask for data after authenticate has cleared running.
    if (prompts) {
      pending = std::make_unique<plat::Exception>(
          "PAM failed due to unexpected request for data; please reconfigure PAM so that it "
          "only prompts for data during the 'auth' phase.");
      return kConvErr;
    }
    return kSuccess;
  }
  try {
    if (!running->handle(records)) {
      refused = true;
      return kConvErr;
    }
  } catch (const plat::Exception& e) {
    pending = std::make_unique<plat::Exception>(e);
    return kConvErr;
  }
  // One zeroed element per message, as PAM expects. Messages without an answer keep a null resp,
  // and answers are allocated with malloc because PAM frees them.
  Response* out = zeroedResponses(count);
  for (PamPrompt& p : records)
    if (!p.answer.isNull()) out[p.index].resp = plat::strDupMalloc(p.answer.c_str());
  *responses = out;
  return kSuccess;
}

PamConversation::PamConversation(const char* applicationName, const char* user) : user_(user) {
  plat::DString missing;
  // Only these three functions are indispensable. The others are tested where they are used, so a
  // PAM library lacking them still allows a plain password check.
  for (const char* name : {"pam_start", "pam_end", "pam_authenticate"}) {
    if (fn(name)) continue;
    if (!missing.empty()) missing.append(", ");
    missing.append(name);
  }
  if (!missing.empty()) {
    missing.append(" not found");
    throw UserPasswdCheck::NotAvailable(missing.c_str());
  }
  const char* app = applicationName ? applicationName : "";
  // PAM may use the name as a file name under /etc/pam.d, so a name such as "../x" could lead out
  // of that directory.
  if (std::strchr(app, '/') || app[0] == '.') throw plat::Exception("Invalid PAM application name");
  using StartFn = int (*)(const char*, const char*, const Conv*, void**);
  last_ = fn("pam_start").as<StartFn>()(app, user, &conv_, &handle_);
  if (last_ != kSuccess) {
    int code = last_;
    throw plat::Exception(0, "pam_start failed: %s (%d)", errorText(code), code);
  }
}

PamConversation::~PamConversation() {
  // pam_end takes the status of the last PAM call, which lets modules clean up according to
  // success or failure; last_ is kept for this.
  if (handle_) fn("pam_end").as<HandleIntFn>()(handle_, last_);
}

const char* PamConversation::errorText(int code) {
  const plat::DynamicFn& f = fn("pam_strerror");
  const char* text = f ? f.as<const char* (*)(void*, int)>()(handle_, code) : nullptr;
  return text ? text : "unknown error";
}

// When pam_acct_mgmt is missing the rules count as passed and last_ keeps the earlier status.
int PamConversation::accountRules() {
  const plat::DynamicFn& f = fn("pam_acct_mgmt");
  if (!f) {
    pamLog.info("Skipping PAM 'account' rules (pam_acct_mgmt not found)");
    return kSuccess;
  }
  last_ = f.as<HandleIntFn>()(handle_, 0);
  return last_;
}

// Runs up to three phases, and phase names the one whose code is reported. With changeExpired, an
// account result of 12 (kNewAuthtokReqd) leads to a password change, whose own code then decides.
// Without it, the 12 goes to checkResult, which throws AuthDenied.
bool PamConversation::authenticate(PamConversationCallback* callback, bool accountCheck,
                                   bool changeExpired) {
  running = callback;
  refused = false;
  pending.reset();
  last_ = fn("pam_authenticate").as<HandleIntFn>()(handle_, 0);
  // Kept only when a password change may follow, since that has to ask for the old and new
  // passwords.
  if (!changeExpired) running = nullptr;
  int code = last_;
  const char* phase = "auth";
  if (code == kSuccess && accountCheck) {
    code = accountRules();
    phase = "account";
  }
  const plat::DynamicFn& chauthtok = fn("pam_chauthtok");
  if (changeExpired && code == kNewAuthtokReqd && chauthtok && !pending) {
    pamLog.info("Password of %s expired: changing it", user_.c_str());
    last_ = code = chauthtok.as<HandleIntFn>()(handle_, kChangeExpiredAuthtok);
    phase = "password";
  }
  // Cleared before checkResult, which may throw, so that no later PAM call reaches a callback that
  // is gone.
  running = nullptr;
  // Set only if the account and password phases that ran succeeded too; openSession uses it to
  // decide whether errors are fatal.
  if (code == kSuccess) authenticated_ = true;
  return checkResult(code, phase);
}

void PamConversation::checkAccount() {
  refused = false;
  pending.reset();
  // A plain refusal would be false, but this method returns nothing, so it becomes an AuthDenied.
  if (!checkResult(accountRules(), "account"))
    throw kqauth::AuthDenied(sysauthText("sysauth_auth_account_error_general"));
}

// Sorts a PAM code into three outcomes: true for success, false for a refusal such as a wrong
// password, and an exception for the rest. The phase matters: code 11 (kMaxTries) returns false in
// "password" but throws in "auth".
bool PamConversation::checkResult(int code, const char* phase) {
  if (code == kSuccess) return true;
  if (code == kConvErr) {
    if (refused) return false;
    if (pending) {
      // Copied before the reset, which destroys the stored object.
      plat::Exception e(*pending);
      pending.reset();
      throw e;
    }
  }
  plat::String text =
      plat::String::format("Failed PAM '%s' rules: %s (%d)", phase, errorText(code), code);
  pamLog.info("%s", text.c_str());
  // A refused password change (wrong current password, a new one the
  // rules reject, too many tries) is a refusal like a wrong password.
  bool change = std::strcmp(phase, "password") == 0;
  if (change && (code == kMaxTries || code == kAuthtokErr || code == kAuthtokRecoveryErr))
    return false;
  switch (code) {
    case kPermDenied:
    case kAuthErr:
    case kUserUnknown:
      return false;
    case kNewAuthtokReqd:
      throw kqauth::AuthDenied(sysauthText("sysauth_auth_password_change_required"));
    case kAcctExpired:
      throw kqauth::AuthDenied(sysauthText("sysauth_auth_account_expired"));
    default:
      throw plat::Exception(text.c_str());
  }
}

plat::String PamConversation::getUser() {
  const plat::DynamicFn& f = fn("pam_get_item");
  if (!f) return user_;
  const void* item = nullptr;
  int rc = f.as<int (*)(void*, int, const void**)>()(handle_, kItemUser, &item);
  if (rc != kSuccess) {
    pamLog.error("pam_get_item(PAM_USER) failed: %s (%d)", errorText(rc), rc);
    return user_;
  }
  // PAM modules may change the user name during login, so PAM's value is preferred to the name
  // given at the start.
  return item ? plat::String(static_cast<const char*>(item)) : user_;
}

std::vector<plat::String> PamConversation::getEnvironment() {
  std::vector<plat::String> env;
  const plat::DynamicFn& f = fn("pam_getenvlist");
  if (!f) return env;
  char** list = f.as<char** (*)(void*)>()(handle_);
  if (!list) {
    pamLog.error("pam_getenvlist() failed");
    return env;
  }
  // Compared as prefixes, so "LD_" drops LD_LIBRARY_PATH, and "MAIL" also drops a name like
  // MAILCHECK.
  static const char* const dropped[] = {"SHELL",  "HOME", "LOGNAME", "MAIL",
                                        "CDPATH", "IFS",  "PATH",    "LD_"};
  for (char** p = list; *p; p++) {
    bool keep = true;
    for (const char* prefix : dropped)
      if (plat::strStartsWith(*p, prefix)) keep = false;
    if (keep) env.emplace_back(*p);
    // pam_getenvlist gives the strings and the array to its caller, so each string is freed
    // whether it was kept or dropped.
    std::free(*p);
  }
  std::free(list);
  return env;
}

void PamConversation::putEnv(const char* name, const char* value) {
  const plat::DynamicFn& f = fn("pam_putenv");
  if (!f) return;
  // A null value passes the bare name, which makes pam_putenv delete the variable; an empty value
  // gives "NAME=", which sets it empty.
  plat::String text = value ? plat::String::format("%s=%s", name, value) : plat::String(name);
  int rc = f.as<int (*)(void*, const char*)>()(handle_, text.c_str());
  if (rc != kSuccess) pamLog.error("pam_putenv() failed: %s (%d)", errorText(rc), rc);
}

void PamConversation::openSession(const char* remoteHost) {
  const plat::DynamicFn& setItem = fn("pam_set_item");
  if (remoteHost && setItem) {
    int rc = setItem.as<int (*)(void*, int, const void*)>()(handle_, kItemRhost, remoteHost);
    if (rc != kSuccess)
      throw plat::Exception(0, "pam_set_item(PAM_RHOST,%s) failed: %s (%d)", remoteHost,
                            errorText(rc), rc);
  }
  // Failures before a real authentication are only noted: the caller used
  // another way to establish who the user is.
  auto step = [this](const char* name, int flags, const char* what, bool& flag) {
    const plat::DynamicFn& f = fn(name);
    if (!f) return;
    // Removes an error left by an earlier conversation, which would otherwise be reported as the
    // cause of this step's failure.
    pending.reset();
    int rc = f.as<HandleIntFn>()(handle_, flags);
    if (rc == kSuccess) {
      flag = true;
      return;
    }
    plat::String text = rc == kConvErr && pending
                            ? plat::String::format("%s%s", what, pending->str())
                            : plat::String::format("%s%s (%d)", what, errorText(rc), rc);
    if (authenticated_) throw plat::Exception(text.c_str());
    pamLog.debug("ignoring error (pam_authenticate not used): %s", text.c_str());
  };
  // Credentials come first, and if this step throws, no session is opened. If the second step
  // throws, credentials_ is already true, so closeSession still deletes them.
  step("pam_setcred", kEstablishCred, "pam_setcred(PAM_ESTABLISH_CRED) failed: ", credentials_);
  step("pam_open_session", 0, "pam_open_session() failed: ", session_);
}

void PamConversation::closeSession() {
  // Each flag is true only if its step succeeded, so only that is undone. It is cleared even when
  // PAM reports an error, so a second call does nothing.
  if (credentials_) {
    int rc = fn("pam_setcred").as<HandleIntFn>()(handle_, kDeleteCred);
    if (rc != kSuccess)
      pamLog.error("pam_setcred(PAM_DELETE_CRED) failed: %s (%d)", errorText(rc), rc);
    credentials_ = false;
  }
  if (session_) {
    int rc = fn("pam_close_session").as<HandleIntFn>()(handle_, 0);
    if (rc != kSuccess) pamLog.error("pam_close_session() failed: %s (%d)", errorText(rc), rc);
    session_ = false;
  }
}

}  // namespace sysauth
