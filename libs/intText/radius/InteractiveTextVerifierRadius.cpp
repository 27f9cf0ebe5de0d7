/*
 * Holds one dialogue per connection and passes what the viewer types to that dialogue's RADIUS
 * client. beginVerification() builds a Session, whose constructor reads the settings and creates
 * the client; begin() then prompts, or starts the client at once. An answer moves the dialogue to
 * kVerifying and starts the client, whose callbacks prompt again for a challenge or finish the
 * dialogue. The callbacks assert kVerifying, so the state has to be set whenever the client is
 * started. The sessions share one record of the last server that answered.
 */
#include "libs/intText/radius/InteractiveTextVerifierRadius.h"

#include <cstring>
#include <string>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "libs/intText/radius/RadiusConfig.h"
#include "libs/intText/radius/RadiusMessages.h"
#include "libs/intText/radius/RadiusParams.h"

namespace intText {

namespace {

plat::LogSrc vlog("InteractiveTextVerifierRadius");

constexpr const char* kBackend = "Radius";
// A challenge text this long or longer is shown as a message.
constexpr int kLongChallenge = 51;

void logAuthError(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  vlog.error("Auth error: %s", text);
}

// A missing id, a null value, a value that is no string and a null text all give "", so callers
// need no null check. The pointer is only borrowed from the map's value.
const char* textOf(const ResponseMap& responses, const char* id) {
  auto it = responses.find(id);
  if (it == responses.end() || !it->second) return "";
  const auto* s = dynamic_cast<const kqexpr::ExpressionStr*>(it->second.get());
  return s && s->text() ? s->text() : "";
}

// A null label leaves the field without one, which is how the answer field below a challenge
// message is made.
UiElementPtr edit(const char* id, const char* label, bool echo) {
  auto* e = new UiEdit(id);
  e->label = plat::String(label);
  e->echo = echo;
  return UiElementPtr(e);
}

// The user part of "domain\user@realm".
plat::String normalizedUser(const char* name) {
  std::string s = name;
  // The realm goes first, then the domain: "DOM\bob@REALM" is cut at index 7 to "DOM\bob", then
  // loses its first 4 characters and gives "bob". A backslash behind the '@' is already gone by
  // then and cannot be taken for a domain separator.
  size_t at = s.find('@');
  if (at != std::string::npos) s.resize(at);
  size_t slash = s.find('\\');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return plat::String(s.c_str());
}

// CR LF as LF, blanks trimmed at both ends.
std::string challengeText(const char* message) {
  std::string s;
  for (const char* p = message; *p; p++) {
    // Only a CR directly before an LF is dropped; a lone CR stays. Looking one character ahead is
    // within the string, as p[1] is at worst the terminator.
    if (p[0] == '\r' && p[1] == '\n') continue;
    s += *p;
  }
  size_t a = s.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks becomes empty. Otherwise both ends are inclusive: "  Code\n" has a
  // = 2 and b = 5, so 4 characters are kept.
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Initialising this constant registers both sets of messages at start-up; the comma operator runs
// the two calls in order and keeps the second one's value.
[[maybe_unused]] const int catalogue =
    (kqauth::registerKqauthMessages(), registerRadiusTranslations());

}  // namespace

class InteractiveTextVerifierRadius::Session : public RadiusClientCallback {
 public:
  // The kAsk states wait for the viewer, kVerifying waits for the client, and kFinished expects
  // neither.
  enum State { kAskUser, kAskUserAndPassword, kAskPassword, kVerifying, kAskChallenge, kFinished };

  // Reads the settings; a bad one throws.
  Session(kqauth::SConn* conn, InteractiveTextVerifierCallback* callback, RadiusLastServer* last)
      : conn_(conn), verifierCallback_(callback) {
    std::vector<plat::String> servers = radiusServerEntries(radiusServerParam().c_str());
    if (servers.empty()) throw plat::Exception("RadiusServer parameter not configured");
    int protocol = radiusAuthenticationProtocolParam();
    plat::String nasId(radiusNasIdParam().c_str());

    plat::MBuf<unsigned char> stored(0, true);
    radiusSecretParam().getBinary(stored);
    stored.setWipe(true);
    plat::SecureString secretText;
    // The error is replaced by one that names the parameter, and an empty secret is reported in
    // the same words.
    try {
      secretText = plat::deobfuscatePassword(stored);
    } catch (plat::Exception&) {
      throw plat::Exception("RadiusSecret parameter invalid");
    }
    if (secretText.empty()) throw plat::Exception("RadiusSecret parameter invalid");
    plat::MBuf<unsigned char> secret(reinterpret_cast<const unsigned char*>(secretText.get()),
                                     secretText.length(), true);

    std::unique_ptr<io::IpInfo> bind;
    const char* address = radiusAddressParam().c_str();
    // The address has to be an IP address; a host name is refused, not looked up. Without an
    // address the NAS id must be set, so that the request carries at least one of the two.
    if (*address) {
      try {
        bind = std::make_unique<io::IpInfo>(address, 0);
      } catch (plat::Exception&) {
        throw plat::Exception("RadiusAddress parameter invalid");
      }
    } else if (nasId.empty()) {
      throw plat::Exception("RadiusAddress is mandatory if RadiusNasId is empty");
    }

    // The client copies the secret and the bind address, so both may be locals here. The address
    // pointer is null when none is configured.
    client_ = std::make_unique<RadiusClient>(
        last, this, servers, protocol, nasId, secret, bind.get(), radiusTimeoutParam(),
        radiusRequestPacketsParam(), radiusPacketIntervalParam());

    if (kqauth::SSession* earlier = conn->getSession()) {
      // The name itself: the session's display name stands in for an
      // empty one.
      const char* name = earlier->kqauth::SSession::getUserName();
      // With no usable name userName_ stays empty, and begin() takes that as the sign to ask for
      // one.
      if (name && *name)
        userName_ = radiusNormalizeUsernameParam() ? normalizedUser(name) : plat::String(name);
    }
  }

  // Prompts, or starts the client when nothing is to be asked.
  void begin() {
    const char* prompt = radiusPromptParam().c_str();
    if (!userName_.empty()) {
      if (!*prompt) {
        state_ = kVerifying;
        client_->start(userName_, "");
        return;
      }
      state_ = kAskPassword;
      verifierCallback_->sendPrompt({edit("radius_password", prompt, false)}, nullptr, false);
      return;
    }
    ElementList elements{edit("username", LOC_TRANSLATE("intText_radius_prompt_username"), true)};
    if (*prompt) elements.push_back(edit("radius_password", prompt, false));
    // Remembered for radiusResult(), where a typed name leads to a system user's session and a
    // name from an earlier step does not.
    userPrompted_ = true;
    state_ = *prompt ? kAskUserAndPassword : kAskUser;
    verifierCallback_->sendPrompt(elements, "username", false);
  }

  void answer(const ResponseMap& responses) {
    switch (state_) {
      case kAskUser:
        // Kept as typed, without normalisation, both for the final session and for the requests
        // that answer later challenges.
        userName_ = plat::String(textOf(responses, "username"));
        state_ = kVerifying;
        client_->start(userName_, "");
        break;
      case kAskUserAndPassword:
        userName_ = plat::String(textOf(responses, "username"));
        state_ = kVerifying;
        client_->start(userName_, textOf(responses, "radius_password"));
        break;
      case kAskPassword:
        state_ = kVerifying;
        client_->start(userName_, textOf(responses, "radius_password"));
        break;
      // The answer to a challenge travels as the password of a new request for the same user; the
      // client adds the state that came with the challenge.
      case kAskChallenge:
        state_ = kVerifying;
        client_->start(userName_, textOf(responses, "radius_response"));
        break;
      default:
        PLAT_ASSERT(false);
    }
  }

  void radiusChallenge(const char* message) override {
    PLAT_ASSERT(state_ == kVerifying);
    std::string text = message ? challengeText(message) : std::string();
    if (!message) text = LOC_TRANSLATE("intText_radius_prompt_challenge");
    bool lines = text.find('\n') != std::string::npos;
    ElementList elements;
    // 50 bytes on one line still make a label, 51 make a message. The built-in prompt used for a
    // null message is always a label, whatever its length in the current language.
    if (message && (int(text.size()) >= kLongChallenge || lines)) {
      elements.push_back(UiMessage::create("radius_challenge", text.c_str()));
      elements.push_back(edit("radius_response", nullptr, false));
    } else {
      elements.push_back(edit("radius_response", text.c_str(), false));
    }
    state_ = kAskChallenge;
    // The client makes this call from its own event handling, so an exception could not reach the
    // caller of the verifier; it closes the connection instead.
    try {
      verifierCallback_->sendPrompt(elements, nullptr, lines);
    } catch (plat::Exception& e) {
      fail(e);
    }
  }

  void radiusResult(bool accepted, const char* message) override {
    PLAT_ASSERT(state_ == kVerifying);
    state_ = kFinished;
    if (!accepted) {
      // The RADIUS server said no: the viewer may learn so before the
      // session begins, not only that something went wrong.
      rfb::ConnClose refusal(message ? message : LOC_TRANSLATE("kqauth_bad_userpasswd"),
                             "AuthFailure", rfb::ConnClose::kRefused | rfb::ConnClose::kFlag2);
      verifierCallback_->verificationComplete(nullptr, &refusal);
      return;
    }
    std::unique_ptr<kqauth::SSession> session;
    try {
      // This setting is tested first, so it also covers a user from an earlier step, whose session
      // then carries userName_ and not an empty name.
      if (radiusAllowNonSystemUserParam())
        session = std::make_unique<kqauth::SSessionWithPerms>(userName_, kBackend,
                                                              kqauth::Permissions("d"));
      else if (userPrompted_)
        session = std::make_unique<sysauth::UnixSession>(userName_, kBackend);
      else
        session =
            std::make_unique<kqauth::SSessionWithPerms>("", kBackend, kqauth::Permissions("d"));
    } catch (plat::Exception& e) {
      // For instance a typed name without a system account: the connection is closed and
      // verificationComplete() is not called.
      fail(e);
      return;
    }
    verifierCallback_->verificationComplete(std::move(session), nullptr);
  }

  void radiusFailed(const plat::Exception& e) override {
    PLAT_ASSERT(state_ == kVerifying);
    logAuthError(e);
    state_ = kFinished;
    // Only a time-out has a text of its own for the viewer; the details of other failures go to
    // the log alone.
    if (dynamic_cast<const plat::TimedOut*>(&e))
      conn_->authClose(kqauth::AuthFailure(LOC_TRANSLATE("intText_radius_error_timedout")));
    else
      conn_->authClose(kqauth::AuthError(LOC_TRANSLATE("kqauth_error_auth_error")));
  }

 private:
  // A failure outside a call from the method closes the connection.
  void fail(const plat::Exception& e) {
    logAuthError(e);
    state_ = kFinished;
    conn_->authClose(kqauth::AuthError(LOC_TRANSLATE("kqauth_error_auth_error")));
  }

  // Both pointers are borrowed and have to outlive the session.
  kqauth::SConn* conn_;
  InteractiveTextVerifierCallback* verifierCallback_;
  bool userPrompted_ = false;
  plat::String userName_;
  State state_ = kAskUser;
  // Declared last and so destroyed first, while the other members still exist.
  std::unique_ptr<RadiusClient> client_;
};

// Defined here, like the destructor, because the map owns Session objects and the header only
// declares that class.
InteractiveTextVerifierRadius::InteractiveTextVerifierRadius() = default;

InteractiveTextVerifierRadius::~InteractiveTextVerifierRadius() = default;

void InteractiveTextVerifierRadius::beginVerification(kqauth::SConn* conn,
                                                      InteractiveTextVerifierCallback* callback) {
  PLAT_ASSERT(!sessions.count(conn));
  // If the constructor throws over a bad setting, the map has no entry yet and nothing needs
  // undoing.
  auto session = std::make_unique<Session>(conn, callback, &lastServer);
  Session* s = session.get();
  sessions[conn] = std::move(session);
  try {
    s->begin();
  } catch (...) {
    // Without this a failed start would leave its entry behind, and the next attempt on the same
    // connection would hit the assertion above.
    sessions.erase(conn);
    throw;
  }
}

void InteractiveTextVerifierRadius::continueVerification(kqauth::SConn* conn,
                                                         const ResponseMap& responses) {
  auto i = sessions.find(conn);
  PLAT_ASSERT(i != sessions.end());
  i->second->answer(responses);
}

void InteractiveTextVerifierRadius::endVerification(kqauth::SConn* conn) {
  auto i = sessions.find(conn);
  // An unknown connection is accepted, since a dialogue that failed to begin has no entry.
  if (i == sessions.end()) return;
  // Taken out first: the session's client may still be calling out.
  std::unique_ptr<Session> s = std::move(i->second);
  sessions.erase(i);
}

}  // namespace intText
