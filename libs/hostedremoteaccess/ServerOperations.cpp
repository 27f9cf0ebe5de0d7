/*
 * Runs one directory operation at a time as a small state machine over HTTP requests. A public
 * method claims the idle object through begin(), builds its body and starts a request; the answer
 * arrives in requestComplete or requestFailed, which go back to idle and then act on the state the
 * request was made in. Registering, and renewing with a new principal, continue in a propagating
 * state, where a timer polls the server's "ready" resource until propagated() settles the outcome.
 * Between those polls record_, notAllGroupsAdded_, serverId_ and serverSecret_ carry what the
 * final callback and the next check need.
 */
#include "libs/hostedremoteaccess/ServerOperations.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CodeText.h"
#include "libs/hostedremoteaccess/ServerDescription.h"

namespace hostedremoteaccess {

const char* const kCodeDirServerDeleted = "DIRServerDeleted";
const char* const kCodeDirServerNameTaken = "DIRServerNameTaken";
const char* const kCodeDirMaxServersReached = "DIRMaxServersReached";
const char* const kCodeDirNoPrincipal = "DIRNoPrincipal";
const char* const kCodeDirBadHostname = "DIRBadHostname";

namespace {

plat::LogSrc vlog("ServerOperations");

const char* const kServers = "/directory/1.0/servers";
// Each further delay is three times the last: 50, 150, 450, 1350 and 4050 ms. As 4050 is not below
// kLastCheckMs, the fifth check, 6050 ms after the start, ends the polling.
const int kFirstCheckMs = 50;
// A check armed this long ago or longer is the last one.
const int kLastCheckMs = 4001;

// The ServerOpsException constructor that takes a code looks its text up here, so a new directory
// code needs an entry as well as its constant.
const CodeText dirTexts[] = {
    {kCodeDirServerDeleted, "The server has been deleted from the Directory"},
    {kCodeDirServerNameTaken, "The server name is already in use"},
    {kCodeDirMaxServersReached,
     "The plan's limit on the number of joined servers has been reached"},
    {kCodeDirNoPrincipal,
     "Awaiting creation of the server's principal while the services are undergoing "
     "maintenance"},
    {kCodeDirBadHostname, "Invalid computer name"},
};

bool codeIs(const hosted::HostedException& e, const char* code) {
  return std::strcmp(e.code(), code) == 0;
}

// The "conditions" member is left out altogether when there are none, rather than sent as an empty
// array.
void addConditions(plat::JsonObject& body) {
  if (serverConditions().empty()) return;
  auto* list = new plat::JsonArray;
  body.set("conditions", plat::SharedPtr<plat::JsonValue>(list));
  list->appendStrings(serverConditions());
}

// Called inside the try block of requestComplete, so a plat::Exception thrown while parsing ends
// the operation as a JSON failure.
plat::SharedPtr<plat::JsonObject> parseObject(const plat::MBuf<unsigned char>& body,
                                              const char* contentType) {
  return plat::jsonAsObject(plat::JsonValue::parse(body.data(), body.length(), contentType));
}

// The "Warning" header names groups the team does not have.
bool notAllGroups(const char* warning) {
  if (!warning) return false;
  // The header value is split in a copy because strTok works on a writable buffer. One header can
  // hold several warnings separated by commas, and a match in one piece is enough.
  plat::String copy(warning);
  char* cursor = copy.data();
  while (char* piece = plat::strTok(&cursor, ','))
    if (std::strstr(piece, "299 - \"NotAllGroupsAdded\"")) return true;
  return false;
}

}  // namespace

const plat::StringSet& serverConditions() {
  static const plat::StringSet conditions{plat::String("vessin")};
  return conditions;
}

// Copies the text one character at a time and drops whitespace only outside string literals, so
// {"a b": 1} becomes {"a b":1} with the blank in the key kept.
plat::String compactJson(const plat::JsonValue& value) {
  plat::String text = plat::JsonValue::toString(value);
  plat::DString out;
  bool inString = false;
  for (const char* p = text.c_str(); *p; p++) {
    char c = *p;
    if (inString) {
      out.append(p, 1);
      // An escaped character is copied together with its backslash, so the quote in \" does not
      // end the string. The test of p[1] keeps the loop from stepping over the terminator.
      if (c == '\\' && p[1]) {
        out.append(++p, 1);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.append(p, 1);
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out.append(p, 1);
    }
  }
  return plat::String(out.c_str());
}

ServerOpsException::ServerOpsException(const char* code)
    : hosted::HostedException(kApplication, code, findCodeText(dirTexts, code)) {}

ServerOperations::ServerOperations(CapsClient& caps, ServerOpsCallback* callback)
    : caps_(caps), callback_(callback), readyTimer_(this) {}

ServerOperations::~ServerOperations() = default;

// Runs before the caller changes any member, so a call made during another operation stops at the
// assertion with that operation's data intact. The state must be set before the request goes out,
// since acceptStatus and both completion handlers read it.
void ServerOperations::begin(State next) {
  PLAT_ASSERT(state_ == kIdle);
  state_ = next;
}

void ServerOperations::send(const char* method, const char* path, const plat::JsonObject* body,
                            const char* secret) {
  plat::MBuf<unsigned char> bytes;
  if (body) {
    plat::String text = compactJson(*body);
    bytes.assign(reinterpret_cast<const unsigned char*>(text.c_str()), text.length());
    // The body of a registration holds the join token, hence the wiping of the buffer.
    bytes.setWipe(true);
  }
  request_ =
      std::make_unique<CapsRequest>(caps_, CapsClient::kDirectoryKey, path, this, method, bytes);
  // The identifier decides whether credentials go along. registerServer clears it first and so
  // sends none, while the checks after a registration use the identity that registered() stored.
  if (!serverId_.isNull()) request_->setBasicCredentials(serverId_, secret);
  request_->start();
}

void ServerOperations::registerServer(const char* token, const ServerDescription& description,
                                      const char* serverHostId, const plat::StringSet& groupNames) {
  begin(kRegistering);
  vlog.debug("Registering for new Cloud identifier...");
  // A leftover identifier from an earlier operation would make send() attach the old server's
  // credentials to the registration.
  serverId_ = plat::String();
  serverSecret_ = plat::String();
  plat::JsonObject body;
  body.setString("token", token);
  addConditions(body);
  if (!groupNames.empty()) {
    auto* groups = new plat::JsonArray;
    body.set("groupNames", plat::SharedPtr<plat::JsonValue>(groups));
    groups->appendStrings(groupNames);
  }
  writeServerDescription(description, body);
  body.setString("serverHostId", serverHostId);
  send("POST", kServers, &body, nullptr);
}

// Unlike reading and unregistering, a renewal may need further requests, so the secret is kept for
// the "ready" checks and the refresh flag for renewed(), which decides by it whether to wait for
// propagation.
void ServerOperations::renewServer(const char* serverId, const char* serverSecret,
                                   const ServerDescription& description, bool refreshPrincipal) {
  begin(kRenewing);
  vlog.debug("Renewing Cloud identifier %s...", serverId);
  serverId_ = plat::String(serverId);
  serverSecret_ = plat::String(serverSecret);
  refreshPrincipal_ = refreshPrincipal;
  plat::JsonObject body;
  addConditions(body);
  writeServerDescription(description, body);
  if (refreshPrincipal) body.setBool("refreshPrincipal", true);
  send("POST", plat::String::format("%s/%s", kServers, serverId), &body, serverSecret_);
}

// Builds its request directly instead of through send(), because the credentials come from the
// provider and not from the server's identifier and secret. The identifier is kept only for the
// log line on completion.
void ServerOperations::readServer(const char* serverId, CapsCredProvider& creds) {
  begin(kReading);
  vlog.debug("Reading Cloud identifier %s...", serverId);
  serverId_ = plat::String(serverId);
  request_ = std::make_unique<CapsRequest>(creds, CapsClient::kDirectoryKey,
                                           plat::String::format("%s/%s", kServers, serverId), this,
                                           true, "GET", plat::MBuf<unsigned char>());
  request_->start();
}

void ServerOperations::readServer(const char* serverId, const char* serverSecret) {
  begin(kReading);
  vlog.debug("Reading Cloud identifier %s...", serverId);
  serverId_ = plat::String(serverId);
  send("GET", plat::String::format("%s/%s", kServers, serverId), nullptr, serverSecret);
}

void ServerOperations::unregisterServer(const char* serverId, const char* serverSecret) {
  begin(kUnregistering);
  vlog.debug("Unregistering Cloud identifier %s...", serverId);
  serverId_ = plat::String(serverId);
  send("DELETE", plat::String::format("%s/%s", kServers, serverId), nullptr, serverSecret);
}

// The state stays at the propagating value while this request runs, which is how requestComplete
// knows to pass the answer to propagated(). Another check happens only if that method starts the
// timer again.
bool ServerOperations::handleTimeout(plat::Timer*) {
  vlog.debug("Checking propagation status of Cloud address...");
  send("GET", plat::String::format("%s/%s/ready", kServers, serverId_.c_str()), nullptr,
       serverSecret_);
  return false;
}

// A success status that does not fit the operation counts as a failure: 201 is accepted for a
// registration but not for a read, and 204 only for unregistering.
bool ServerOperations::acceptStatus(CapsRequest*, int status) {
  return status == 200 || (status == 201 && state_ == kRegistering) ||
         (status == 204 && state_ == kUnregistering);
}

void ServerOperations::requestRetrying(int delayMs) {
  callback_->serverOpRetrying(delayMs);
}

void ServerOperations::requestComplete(CapsRequest* request, plat::MBuf<unsigned char>&& body,
                                       const char* contentType) {
  // Holding the request in a local keeps `request` valid to the end of this method, even if a
  // callback starts a new operation and fills request_ again.
  std::unique_ptr<CapsRequest> done = std::move(request_);
  State was = state_;
  // Idle comes before any callback, so that the callback may begin the next operation without
  // hitting the assertion in begin(). Handlers that still have to wait set a propagating state
  // again.
  state_ = kIdle;
  try {
    switch (was) {
      case kRegistering:
        registered(*request, *parseObject(body, contentType));
        break;
      case kRegisterPropagating:
      case kRenewPropagating:
        propagated(was, *parseObject(body, contentType));
        break;
      case kRenewing:
        renewed(*request, *parseObject(body, contentType));
        break;
      case kReading: {
        vlog.debug("Got server %s", serverId_.c_str());
        auto entry = readDirServerEntry(*parseObject(body, contentType));
        if (!entry) throw plat::Exception("Expected entry with server ID");
        callback_->serverRead(entry);
        break;
      }
      // The body is not parsed here, since a 204 answer has none.
      case kUnregistering:
        vlog.debug("Unregistered Cloud identifier %s", serverId_.c_str());
        callback_->serverUnregistered();
        break;
      case kIdle:
        break;
    }
  } catch (const plat::Exception& e) {
    // Whatever a handler rejects, such as a missing secret or a changed identifier, reaches the
    // callback as one failure with the JSON code and the exception's text.
    hosted::HostedException error(hosted::HostedException::kApplication, hosted::kCodeJson,
                                  e.str());
    vlog.debug("Error processing response: %s", error.str());
    // Drops any propagating state or armed timer, so that no check can follow the failure about to
    // be reported.
    state_ = kIdle;
    readyTimer_.stop();
    callback_->serverOpFailed(error);
  }
}

// Checks the answer completely before storing anything. A missing password is accepted only when
// the directory says the principal needs a refresh; the registration is then reported at once,
// because there is no usable principal to wait for.
void ServerOperations::registered(CapsRequest& request, const plat::JsonObject& answer) {
  SCredentialsData record;
  readRegistration(answer, request.clockOffset(), record);
  bool refreshRequired = readPrincipalRefreshRequired(answer);
  if (record.serverSecret.isNull()) throw plat::Exception("Expected secret");
  if (record.principalPassword.isNull() && !refreshRequired)
    throw plat::Exception("Expected password");
  bool notAll = notAllGroups(request.getResponseHeader("Warning"));
  vlog.debug("Registered new Cloud identifier %s", record.serverId.c_str());
  if (refreshRequired) {
    vlog.info("Cloud identifier created but principal not usable");
    callback_->registrationComplete(record, notAll);
    return;
  }
  // The callback has to wait for propagation, so the record and the group warning are kept until
  // then. The new identifier and secret are stored because the checks authenticate with them.
  record_ = record;
  notAllGroupsAdded_ = notAll;
  serverId_ = record.serverId;
  serverSecret_ = record.serverSecret;
  state_ = kRegisterPropagating;
  readyTimer_.start(kFirstCheckMs);
}

// "none" completes the operation and "pending" leads to another check while time remains.
// "missing", or "pending" at the last check, gives up on the principal, and any other word is an
// error.
void ServerOperations::propagated(State was, const plat::JsonObject& answer) {
  plat::String changes(answer.get("changes")->asString().c_str());
  vlog.debug("Fetched propagation status of Cloud identifier, '%s'", changes.c_str());
  if (std::strcmp(changes, "none") == 0) {
    vlog.debug("%s Cloud identifier", was == kRegisterPropagating ? "Registered" : "Renewed");
    callback_->registrationComplete(record_, notAllGroupsAdded_);
    return;
  }
  bool pending = std::strcmp(changes, "pending") == 0;
  // getInterval() is the delay that led to this check. After 1350 ms a further check is armed for
  // 4050 ms; after 4050 ms the test fails and the code below decides.
  if (pending && readyTimer_.getInterval() < kLastCheckMs) {
    state_ = was;
    readyTimer_.start(readyTimer_.getInterval() * 3);
    return;
  }
  if (!pending && std::strcmp(changes, "missing") != 0) throw plat::Exception("Unexpected changes");
  // A registration is reported as complete even now, because the directory has already issued the
  // identifier and secret and the caller needs the record to use them. A renewal fails instead.
  if (was == kRegisterPropagating) {
    vlog.info("Cloud identifier created but principal not usable");
    callback_->registrationComplete(record_, notAllGroupsAdded_);
  } else {
    renewalWithoutPrincipal();
  }
}

void ServerOperations::renewalWithoutPrincipal() {
  ServerOpsException error(kCodeDirNoPrincipal);
  vlog.debug("Failed to renew Cloud identifier: %s", error.str());
  callback_->serverOpFailed(error);
}

void ServerOperations::renewed(CapsRequest& request, const plat::JsonObject& answer) {
  SCredentialsData record;
  readRegistration(answer, request.clockOffset(), record);
  // The answer must be about the server that asked; otherwise the caller would be handed another
  // server's record.
  if (plat::strCompare(record.serverId, serverId_) != 0) throw plat::Exception("Cloud ID changed");
  if (readPrincipalRefreshRequired(answer)) {
    renewalWithoutPrincipal();
    return;
  }
  if (refreshPrincipal_) {
    record_ = record;
    // Groups are sent only when registering, so a warning kept from an earlier registration must
    // not show up in this result.
    notAllGroupsAdded_ = false;
    state_ = kRenewPropagating;
    readyTimer_.start(kFirstCheckMs);
    return;
  }
  vlog.debug("Renewed Cloud identifier %s", record.serverId.c_str());
  callback_->registrationComplete(record, false);
}

void ServerOperations::requestFailed(CapsRequest* request, const hosted::HostedException& e) {
  std::unique_ptr<CapsRequest> done = std::move(request_);
  State was = state_;
  state_ = kIdle;
  plat::String type(request->getResponseHeader("Content-Type"));
  plat::StringSet codes = readErrorCodes(request->responseBody(), type);
  plat::StringSet fields = readErrorFields(e, request->responseBody(), type);
  ServerOpsException error(e);
  // Registration is handled before the general mapping below: a 401 here concerns the join token,
  // not a deleted server, and keeps its HTTP code. The error codes are tested before the field,
  // because an answer that the name is taken can also name the field "name".
  if (was == kRegistering) {
    if (codes.count(plat::String("NameLimitReached")))
      error = ServerOpsException(kCodeDirServerNameTaken);
    else if (codes.count(plat::String("MaxServersReached")))
      error = ServerOpsException(kCodeDirMaxServersReached);
    else if (fields.count(plat::String("name")))
      error = ServerOpsException(kCodeDirBadHostname);
    vlog.debug("Failed to register Cloud identifier: %s", error.str());
    callback_->serverOpFailed(error);
    return;
  }
  // From here on the request was made in the name of an existing server, so being refused or not
  // found is taken to mean that the directory no longer has it.
  if (codeIs(error, "HTTPForbidden") || codeIs(error, "HTTPUnauthorized") ||
      codeIs(error, "HTTPNotFound"))
    error = ServerOpsException(kCodeDirServerDeleted);
  switch (was) {
    // The server is already registered at this point, so a failed check still delivers the stored
    // record as a success.
    case kRegisterPropagating:
      vlog.debug("Failed to register Cloud identifier: %s", error.str());
      vlog.info("Cloud identifier created but principal not usable");
      callback_->registrationComplete(record_, notAllGroupsAdded_);
      break;
    // The caller gets the code for a missing principal whatever the check's own error was, which
    // goes only to the log.
    case kRenewPropagating:
      vlog.debug("Failed to renew Cloud identifier: %s", error.str());
      callback_->serverOpFailed(ServerOpsException(kCodeDirNoPrincipal));
      break;
    case kRenewing:
      vlog.debug("Failed to renew Cloud identifier: %s", error.str());
      callback_->serverOpFailed(error);
      break;
    case kReading:
      vlog.debug("Failed to read Cloud identifier: %s", error.str());
      callback_->serverOpFailed(error);
      break;
    case kUnregistering:
      // The goal is reached if the server is already gone: a 404 has become kCodeDirServerDeleted
      // above and is reported as success.
      if (codeIs(error, kCodeDirServerDeleted)) {
        vlog.debug("Unregistered Cloud identifier: already unregistered");
        callback_->serverUnregistered();
      } else {
        vlog.debug("Failed to unregister Cloud identifier: %s", error.str());
        callback_->serverOpFailed(error);
      }
      break;
    // Only kIdle ends up here, as kRegistering has returned above.
    default:
      callback_->serverOpFailed(error);
      break;
  }
}

}  // namespace hostedremoteaccess
