/*
 * Builds the code and message of a failed hosted operation, either from a code text or from an
 * exception caught in another layer. Both paths run begin() first, which empties the fixed buffers
 * and writes the message prefix, then fill code_, and only then choose the message tail, because
 * the default text is looked up by the stored code. Two static tables serve the lookups, one from
 * code to default text and one from HTTP status to code.
 */
#include "libs/hosted/HostedException.h"

#include <cstring>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/HttpSyntax.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/plat/String.h"

namespace hosted {

const char* const kCodeGeneralError = "GeneralError";
const char* const kCodeNetwork = "Network";
const char* const kCodeBed = "BED";
const char* const kCodeJson = "JSON";
const char* const kCodeConfigPkg = "ConfigPkg";
const char* const kCodeAppData = "AppData";
const char* const kCodePeerAppData = "PeerAppData";

namespace {

struct DefaultText {
  const char* code;
  const char* text;
};

const DefaultText kDefaultTexts[] = {
    {kCodeNetwork, "Network failure"},
    {kCodeBed, "Invalid BED"},
    {kCodeJson, "Invalid JSON"},
    {kCodeConfigPkg, "Invalid Bootstrap package"},
    {kCodeAppData, "Handshake could not be started"},
    {kCodePeerAppData, "Peer sent invalid handshake"},
};

struct StatusCode {
  int status;
  const char* code;
};

const StatusCode kStatusCodes[] = {
    {201, "HTTPCreated"},
    {202, "HTTPAccepted"},
    {204, "HTTPNoContent"},
    {307, "HTTPTemporaryRedirect"},
    {308, "HTTPPermanentRedirect"},
    {400, "HTTPBadRequest"},
    {401, "HTTPUnauthorized"},
    {402, "HTTPPaymentRequired"},
    {403, "HTTPForbidden"},
    {404, "HTTPNotFound"},
    {405, "HTTPMethodNotAllowed"},
    {409, "HTTPConflict"},
    {410, "HTTPGone"},
    {412, "HTTPPreconditionFailed"},
    {413, "HTTPRequestTooLarge"},
    {429, "HTTPTooManyRequests"},
    {500, "HTTPInternalServerError"},
    {501, "HTTPNotImplemented"},
    {503, "HTTPServiceUnavailable"},
    {-1, "Network"},
};

}  // namespace

const char* hostedErrorDefaultText(const char* code) {
  if (!code) return nullptr;
  // Compares content, not pointers, so a code copied into code_ still matches; case matters.
  for (const DefaultText& d : kDefaultTexts)
    if (std::strcmp(d.code, code) == 0) return d.text;
  return nullptr;
}

const char* HostedException::kindText(Kind kind) {
  static const char* const texts[] = {"NoError",    "Configuration",     "Bootstrap",
                                      "Discovery",  "Connection-Broker", "Rendezvous",
                                      "Data-Relay", "Peer-to-Peer",      "Application"};
  // Kind is unsigned, so this one test covers every value outside the table, such as 99. The texts
  // must stay in the order of the enum's values.
  return kind < sizeof texts / sizeof texts[0] ? texts[kind] : "Unknown";
}

void HostedException::statusCode(char (&out)[kCodeSize], int status) {
  out[0] = '\0';
  for (const StatusCode& s : kStatusCodes) {
    if (s.status == status) {
      plat::bufAppend(out, kCodeSize, s.code);
      return;
    }
  }
  // Statuses outside the table get a code made from their phrase: 406 gives "Not Acceptable",
  // hence "HTTPNotAcceptable". The spaces are removed in place, so this works on a copy.
  plat::String phrase(http::statusText(status));
  plat::strRemoveChars(phrase.data(), " ");
  plat::bufAppendf(out, kCodeSize, "HTTP%s", phrase.c_str());
}

void HostedException::begin(Kind kind) {
  // The two buffers have no initializers and bufAppend adds to what is there, so they must be
  // terminated before a constructor fills them.
  kind_ = kind;
  code_[0] = '\0';
  proxyReason_[0] = '\0';
  setType("Hosted");
  setText(nullptr);
  appendf("Hosted %s error", kindText(kind));
}

HostedException::HostedException(Kind kind, const char* code, const char* detail) {
  begin(kind);
  plat::bufAppend(code_, kCodeSize, code ? code : kCodeGeneralError);
  const char* text = detail ? detail : hostedErrorDefaultText(code_);
  if (text) appendf(": %s", text);
}

HostedException::HostedException(Kind kind, const plat::Exception& cause, const char* detail) {
  begin(kind);
  if (auto* proxy = dynamic_cast<const io::ProxyError*>(&cause))
    plat::bufAppend(proxyReason_, kProxyReasonSize, proxy->reason());
  auto* httpError = dynamic_cast<const http::HttpError*>(&cause);
  if (httpError)
    statusCode(code_, httpError->status);
  else
    plat::bufAppend(code_, kCodeSize, kCodeNetwork);
  // Without a detail, 503 finds no default text and takes the phrase branch below, while -1 became
  // "Network" and gets "Network failure". A cause that isn't an HttpError always has a default
  // text here.
  const char* text = detail ? detail : hostedErrorDefaultText(code_);
  if (text)
    appendf(": %s", text);
  else
    appendf(": HTTP %s", http::statusText(httpError ? httpError->status : 0));
  if (!httpError) appendf(": %s", cause.str());
}

void HostedException::setProxyReason(const char* reason) {
  proxyReason_[0] = '\0';
  plat::bufAppend(proxyReason_, kProxyReasonSize, reason ? reason : "");
}

HostedException::HostedException(Kind kind, const HostedException& other) : HostedException(other) {
  // The delegated copy already holds the result when `other` has a real kind, and `kind` is then
  // ignored.
  if (other.kind_ == kNoError) *this = HostedException(kind, nullptr, nullptr);
}

}  // namespace hosted
