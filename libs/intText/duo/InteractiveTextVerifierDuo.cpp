/*
 * Runs the Duo dialogue for each connection as a small state machine. The verifier keeps one
 * Session per connection; the Session's constructor sends the preauth call, and from then on it
 * alternates between waiting for the service and waiting for the viewer. Service answers arrive
 * through the HTTP callbacks and are read according to the current state, while viewer answers
 * arrive through continueVerification. Each outcome goes to the callback's verificationComplete,
 * which may end the dialogue and destroy the Session on the spot, so that call comes last on every
 * path.
 */
#include "libs/intText/duo/InteractiveTextVerifierDuo.h"

#include <cstring>

#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslConnFactory.h"
#include "libs/intText/duo/DuoMessages.h"
#include "libs/intText/duo/DuoMethods.h"

namespace intText {

namespace {

plat::LogSrc vlog("InteractiveTextVerifierDuo");

[[maybe_unused]] const int duoVerifierRegistered =
    (registerDuoMessages(), kqauth::registerKqauthMessages(), 0);

const char kPreauthPath[] = "/auth/v2/preauth";
const char kAuthPath[] = "/auth/v2/auth";
// A push or a call waits for the person to answer on the device.
constexpr int kWaitForPersonMs = 120000;

// The numeric address of the viewer, without IPv6 brackets; null when the
// transport has none.
plat::String numericPeerAddress(kqauth::SConn* conn) {
  try {
    io::Io* io = conn->getIo();
    // A connection without an Io, or without a peer endpoint, gives a null string and not an
    // error: the address is an optional extra in the calls.
    const char* endpoint = io ? io->resolvedPeerEndpoint() : nullptr;
    if (!endpoint || !*endpoint) return plat::String();
    plat::String host;
    int port = 0;
    io::parseEndpoint(endpoint, host, &port, 0, 0);
    io::IpInfo ip(host, port);
    return io::unbracketHost(ip.addressText());
  } catch (const plat::Exception&) {
    return plat::String();
  }
}

const char* orEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

InteractiveTextVerifierDuo::InteractiveTextVerifierDuo()
    : httpClient(ssl::makeHttpsClient(nullptr)) {}

// Members are destroyed in reverse order of declaration, and the map is declared before the
// client, so without the explicit clear the client would go first.
InteractiveTextVerifierDuo::~InteractiveTextVerifierDuo() {
  // Requests go before the client they came from.
  sessions.clear();
}

void InteractiveTextVerifierDuo::beginVerification(kqauth::SConn* c,
                                                   InteractiveTextVerifierCallback* callback) {
  PLAT_ASSERT(!sessions.count(c));
  // The constructor throws on a missing user name or bad keys. Building the session before
  // touching the map means that such a failure leaves no entry behind.
  auto session = std::make_unique<Session>(httpClient.get(), c, callback);
  sessions[c] = std::move(session);
}

void InteractiveTextVerifierDuo::continueVerification(kqauth::SConn* c,
                                                      const ResponseMap& responses) {
  auto i = sessions.find(c);
  PLAT_ASSERT(i != sessions.end());
  i->second->answer(responses);
}

void InteractiveTextVerifierDuo::endVerification(kqauth::SConn* c) {
  auto i = sessions.find(c);
  // Ending a dialogue that never began, or has already ended, does nothing, so callers need not
  // keep track.
  if (i == sessions.end()) return;
  // Out of the map first: the session's destructor may not find itself.
  std::unique_ptr<Session> gone = std::move(i->second);
  sessions.erase(i);
}

InteractiveTextVerifierDuo::Session::Session(http::HttpClient* client, kqauth::SConn* c,
                                             InteractiveTextVerifierCallback* callback)
    : httpClient(client), conn(c), verifierCallback(callback) {
  // The earlier session must exist and carry a non-empty name, because the name is what the
  // service is asked about. This is tested before the keys are read and before any call goes out.
  kqauth::SSession* earlier = conn->getSession();
  // The name itself: the permission session shows "(anonymous)" for none.
  const char* user = earlier ? earlier->SSession::getUserName() : nullptr;
  if (!user || !*user)
    throw plat::Exception(
        "Duo authentication must be used after a primary authenticator which provides the Duo "
        "username");
  userName = plat::String(user);
  keys = parseDuoKeys(duoCredentialsParam().getValue().c_str());
  viewerAddress = numericPeerAddress(conn);
  DuoParams params = {{plat::String("username"), userName}};
  if (!viewerAddress.isNull()) params.emplace_back(plat::String("ipaddr"), viewerAddress);
  // Set before the call starts, since the answer is interpreted by the state alone.
  state = kWaitPreauth;
  request.reset(startDuoCall(*httpClient, keys, kPreauthPath, params, plat::getTime(), 0, this));
}

InteractiveTextVerifierDuo::Session::~Session() = default;

// Exceptions thrown here go to the caller of continueVerification and not through error(); the
// state is then still the prompt's, as sendAuth changes it only after the answers were read.
void InteractiveTextVerifierDuo::Session::answer(const ResponseMap& responses) {
  PLAT_ASSERT(state == kPromptMethod || state == kPromptCode);
  auto text = [&](const char* id) -> const char* {
    auto it = responses.find(plat::String(id));
    auto* s = it == responses.end() ? nullptr
                                    : dynamic_cast<const kqexpr::ExpressionStr*>(it->second.get());
    if (!s) throw plat::ExceptionFmt("no text answer for '%s'", id);
    return orEmpty(s->text());
  };
  if (state == kPromptCode) {
    sendAuth(kDuoPasscode, nullptr, text("passcode"), kWaitAuth);
    return;
  }
  auto it = responses.find(plat::String("choice"));
  if (it == responses.end() || !it->second) throw plat::Exception("no answer for 'choice'");
  int index = it->second->asNum();
  // The negative test has to come first: converted to size_t, -1 would become a huge number. The
  // lists include the passcode entry, so with three methods the valid choices are 0 to 3.
  if (index < 0 || size_t(index) >= optionFactors.size())
    throw plat::ExceptionFmt("choice %d out of range", index);
  uint32_t factor = optionFactors[size_t(index)];
  const char* device = optionDevices[size_t(index)].get();
  switch (factor) {
    // The answer to this call only concerns the sending of the message, so it gets a waiting state
    // of its own that leads to a passcode prompt and not to a verdict.
    case kDuoSms:
      sendAuth(factor, device, nullptr, kWaitSms);
      break;
    case kDuoPasscode:
      sendAuth(factor, nullptr, text("passcode"), kWaitAuth);
      break;
    default:
      sendAuth(factor, device, nullptr, kWaitAuth);
  }
}

// Builds the auth call for one factor. The device is sent for push, sms and phone, the passcode
// for the passcode factor alone, which therefore needs a non-null passcode.
void InteractiveTextVerifierDuo::Session::sendAuth(uint32_t factor, const char* device,
                                                   const char* passcode, State next) {
  DuoParams params = {{plat::String("username"), userName},
                      {plat::String("factor"), plat::String(duoFactorName(factor))}};
  if (!viewerAddress.isNull()) params.emplace_back(plat::String("ipaddr"), viewerAddress);
  if (factor != kDuoPasscode && device)
    params.emplace_back(plat::String("device"), plat::String(device));
  if (factor == kDuoPasscode) params.emplace_back(plat::String("passcode"), plat::String(passcode));
  if (factor == kDuoPush)
    params.emplace_back(plat::String("type"),
                        plat::String(LOC_TRANSLATE("intText_duo_push_app_prompt")));
  int timeout = factor == kDuoPush || factor == kDuoPhone ? kWaitForPersonMs : 0;
  state = next;
  // The previous request was moved out of the member when it completed, so this reset replaces an
  // empty pointer.
  request.reset(startDuoCall(*httpClient, keys, kAuthPath, params, plat::getTime(), timeout, this));
}

bool InteractiveTextVerifierDuo::Session::acceptStatus(http::HttpRequest*, int status) {
  // A refusal's body says why.
  return status == 200 || (status >= 400 && status <= 499);
}

void InteractiveTextVerifierDuo::Session::requestComplete(http::HttpRequest*) {
  // The local takes over the request because handling the answer may destroy this session. With
  // the member empty, the session's destructor does not delete the request whose callback is still
  // running.
  std::unique_ptr<http::HttpRequest> done = std::move(request);
  try {
    handleAnswer(*done);
  } catch (const plat::Exception& e) {
    error(e);
  }
}

void InteractiveTextVerifierDuo::Session::requestFailed(http::HttpRequest*,
                                                        const plat::Exception& e) {
  std::unique_ptr<http::HttpRequest> done = std::move(request);
  error(e);
}

// Reads the answer by state. A missing "result" is no error but counts as not allowed: in preauth
// it ends as denied, after an auth call as failed.
void InteractiveTextVerifierDuo::Session::handleAnswer(http::HttpRequest& done) {
  plat::SharedPtr<plat::JsonObject> response = duoAnswer(done);
  const char* result = duoOptionalText(*response, "result");
  const char* statusMsg = orEmpty(duoOptionalText(*response, "status_msg"));
  bool allow = result && std::strcmp(result, "allow") == 0;
  switch (state) {
    case kWaitPreauth:
      if (allow) {
        vlog.info("Granting access to %s, Duo does not require authentication ('%s')",
                  userName.c_str(), statusMsg);
        succeed();
      } else if (result && std::strcmp(result, "auth") == 0) {
        offerMethods(response->getOptionalArray("devices"));
      } else if (result && std::strcmp(result, "enroll") == 0) {
        vlog.info("Denying access to %s, %s ('%s')", userName.c_str(), "Duo enrollment required",
                  statusMsg);
        fail("intText_duo_enroll");
      } else {
        vlog.info("Denying access to %s, %s ('%s')", userName.c_str(), "Duo denies access",
                  statusMsg);
        fail("intText_duo_denied");
      }
      return;
    case kWaitAuth:
      if (allow) {
        vlog.info("Granting access to %s, Duo permits access ('%s')", userName.c_str(), statusMsg);
        succeed();
      } else {
        vlog.info("Denying access to %s, Duo denies access ('%s')", userName.c_str(), statusMsg);
        fail("intText_duo_bad");
      }
      return;
    // The result is not looked at here; a null device list then leads offerMethods to ask for the
    // passcode alone.
    case kWaitSms:
      vlog.debug("Text message requested for %s ('%s')", userName.c_str(), statusMsg);
      offerMethods(nullptr);
      return;
    default:
      PLAT_ASSERT(false);
  }
}

// Prompts either for a choice of methods or, when there are none, for the passcode only, and moves
// to the matching prompt state. The option lists are kept so that answer() can map the chosen
// index back to factor and device.
void InteractiveTextVerifierDuo::Session::offerMethods(const plat::JsonArray* devices) {
  // The viewer reads no longer list, and the passcode takes one place.
  DuoMethods methods =
      duoMethodsFor(devices, duoDeviceChoiceParam().getInt(), UiChoice::kMaxChoices - 1);
  if (methods.leftOut)
    vlog.info("Offering %s the first %zu Duo methods: %zu more left out", userName.c_str(),
              methods.factors.size(), methods.leftOut);
  optionFactors = methods.factors;
  optionDevices = methods.devices;
  ElementList elements;
  auto passcode = plat::SharedPtr<UiEdit>(new UiEdit("passcode"));
  passcode->echo = true;
  plat::SharedPtr<UiElement> nextCode;
  if (!methods.nextCode.empty()) nextCode = UiMessage::create("nextCode", methods.nextCode);
  if (optionFactors.empty()) {
    // The label depends on the state that led here, so it has to be chosen before the state
    // changes below: after a text message the short label, otherwise the one naming Duo.
    passcode->label = plat::String(LOC_TRANSLATE(
        state == kWaitSms ? "intText_duo_prompt_passcode" : "intText_duo_prompt_duo_passcode"));
    elements.push_back(passcode);
    if (nextCode) elements.push_back(nextCode);
    state = kPromptCode;
    verifierCallback->sendPrompt(elements, "passcode", false);
    return;
  }
  // Mirrors the passcode entry appended to the choices, keeping all lists aligned; its device
  // stays unset.
  optionFactors.push_back(kDuoPasscode);
  optionDevices.emplace_back();
  std::vector<plat::String> choices = methods.texts;
  choices.emplace_back(LOC_TRANSLATE("intText_duo_desc_passcode"));
  // With push, sms and phone offered there are four choices, so the index is 3 and the condition
  // "choice=3" ties the passcode field and the next-code text to the passcode entry.
  int index = int(choices.size()) - 1;
  plat::String condition = plat::String::format("choice=%d", index);
  auto choice = plat::SharedPtr<UiChoice>(new UiChoice("choice", choices));
  choice->label = plat::String(LOC_TRANSLATE("intText_duo_prompt_choose_duo_method"));
  elements.push_back(choice);
  if (nextCode) {
    nextCode->condition = condition;
    elements.push_back(nextCode);
  }
  passcode->condition = condition;
  passcode->label = plat::String(LOC_TRANSLATE("intText_duo_prompt_passcode"));
  elements.push_back(passcode);
  state = kPromptMethod;
  // The prompt's condition becomes "!(choice=3)|passcode" in that example: another method needs no
  // passcode, the passcode entry does.
  verifierCallback->sendPrompt(elements, plat::String::format("!(choice=%d)|passcode", index),
                               false);
}

void InteractiveTextVerifierDuo::Session::succeed() {
  state = kFinished;
  verifierCallback->verificationComplete(
      std::make_unique<kqauth::SSessionWithPerms>("", "Duo", kqauth::Permissions("f")), nullptr);
}

// The failure lives on this stack frame, so its pointer is good only during the callback.
void InteractiveTextVerifierDuo::Session::fail(const char* textKey) {
  state = kFinished;
  kqauth::AuthFailure failure(LOC_TRANSLATE(textKey));
  verifierCallback->verificationComplete(nullptr, &failure);
}

// The details go to the log, while the viewer gets a general text. Logging comes first because the
// callback may destroy the session.
void InteractiveTextVerifierDuo::Session::error(const plat::Exception& e) {
  char shown[plat::Exception::kDisplaySize];
  e.display(shown, sizeof shown);
  vlog.error("Auth error: %s", shown);
  state = kFinished;
  kqauth::AuthError failure(kqauth::kqauthText("kqauth_error_auth_error"));
  verifierCallback->verificationComplete(nullptr, &failure);
}

}  // namespace intText
