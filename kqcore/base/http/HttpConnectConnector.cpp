/*
 * Opens a tunnel by sending CONNECT to the proxy and reading the answer through a small state
 * machine: readHeaders, for a 407 authenticate, then finish. On a 407, finish skips the body and
 * sends the request again, now with credentials, which leads back to readHeaders; on a 2xx it
 * marks the tunnel as ready. readHeaders and finish may stop for lack of input and be entered
 * again, so progress is kept in members. credentialsSent limits the exchange to one login try.
 */
#include "kqcore/base/http/HttpConnectConnector.h"

#include <cstring>

#include "kqcore/base/http/HttpDate.h"
#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/HttpMessages.h"
#include "kqcore/base/http/HttpParseException.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/NumParse.h"

namespace http {

namespace {

[[maybe_unused]] const int registered = registerHttpMessages();

struct Maker : io::ProxyHttpConnectCallback {
  io::ProxyTcpConnector* makeHttpConnectConnector(const char* targetHost, int targetPort,
                                                  const char* proxyEndpoint,
                                                  io::ProxyPasswdPrompt* prompt) override {
    return new HttpConnectConnector(targetHost, targetPort, proxyEndpoint, nullptr, prompt);
  }
};

}  // namespace

HttpConnectConnector::HttpConnectConnector(const char* targetHost, int targetPort,
                                           const char* proxyEndpoint, io::Io* proxyConnection,
                                           io::ProxyPasswdPrompt* prompt_)
    : io::ProxyTcpConnector(
          targetHost, targetPort, proxyEndpoint,
          plat::String::format("Direct TCP via HTTP CONNECT proxy %s",
                               proxyEndpoint ? proxyEndpoint : ""),
          loc::formatWith(LOC_TRANSLATE_RAW("http_httpconnect_connection_type"), proxyEndpoint)
              .c_str(),
          proxyConnection, prompt_) {
  // sendConnect prints the host unescaped into the request line and the Host field, so it is
  // checked here, before a request can exist.
  checkText(isHostText(targetHost_), "host");
}

HttpConnectConnector::~HttpConnectConnector() {
  // A prompt still open was given a pointer to this object and must not answer it after its
  // destruction.
  if (prompt) prompt->cancel(this);
  authHeader.reset();
}

void HttpConnectConnector::install() {
  static Maker maker;
  io::ProxyFetcherConnector::setHttpConnectCallback(&maker);
}

void HttpConnectConnector::abortConnect() {
  if (prompt) prompt->cancel(this);
  io::ProxyTcpConnector::abortConnect();
}

void HttpConnectConnector::sendConnect() {
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 443
  // becomes [::1]:443.
  plat::String host = io::bracketHost(targetHost_);
  plat::DString request("CONNECT %s:%d HTTP/1.1\r\n", host.c_str(), targetPort_);
  request.appendf("Host: %s:%d\r\n", host.c_str(), targetPort_);
  request.appendf("Date: %s\r\n", formatHttpDate(plat::getTime()).c_str());
  request.append("Proxy-Connection: keep-alive\r\n");
  request.appendf("User-Agent: %s\r\n", userAgent().c_str());
  request.append("Content-Length: 0\r\n");
  if (!authHeader.isNull()) request.append(authHeader);
  request.append("\r\n");
  int len = request.length();
  os->writeBytes(request.c_str(), len);
  // With authHeader appended the buffer holds the password in merely encoded form, so it is wiped
  // once written.
  plat::secureZero(request.data(), size_t(len));
  os->flush();
  authHeader.reset();
  // A new parser for every request keeps the status and fields of a 407 out of the answer that
  // follows it.
  parser.reset(new HttpResponseHeaderParser(is));
  skipping = false;
  reader.stateFn = &HttpConnectConnector::readHeaders;
}

bool HttpConnectConnector::readConnectResponse() {
  try {
    if (!reader.step(this, is)) {
      if (!ready) return false;
      // Whatever follows the answer belongs to the tunnel's owner.
      is->setCheckpoint();
      tunnelReady();
      return false;
    }
    return true;
  } catch (HttpParseException& e) {
    throw io::ProxyError(io::ProxyError::kBadProtocol, proxyEndpoint_, e.str());
  } catch (HttpError& e) {
    int st = e.status;
    // A 403 after the login is taken as a refusal of the credentials; without them it is reported
    // below as kConnectDenied.
    if ((st == 403 || st == 407) && credentialsSent)
      throw io::ProxyError(io::ProxyError::kAuthenticationFailed, proxyEndpoint_, nullptr);
    const char* reason = io::ProxyError::kBadProtocol;
    if (st == 403)
      reason = io::ProxyError::kConnectDenied;
    else if (st == 404 || st == 502 || st == 503 || st == 504)
      reason = io::ProxyError::kConnectFailed;
    else if (st == 407)
      reason = io::ProxyError::kAuthenticationUnsupported;
    throw io::ProxyError(reason, proxyEndpoint_, e.str());
  }
}

bool HttpConnectConnector::readHeaders() {
  parser->parse();
  int st = parser->status;
  if (st == 407) {
    reader.stateFn = &HttpConnectConnector::authenticate;
    return true;
  }
  if (st >= 200 && st <= 299) {
    reader.stateFn = &HttpConnectConnector::finish;
    return true;
  }
  throw HttpError(st);
}

bool HttpConnectConnector::authenticate() {
  if (credentialsSent)
    throw io::ProxyError(io::ProxyError::kAuthenticationFailed, proxyEndpoint_, nullptr);
  // Both parts must be set; a user without a password counts as no stored credentials.
  bool stored = !proxyUser.empty() && !proxyPassword.empty();
  if (!prompt && !stored)
    throw io::ProxyError(io::ProxyError::kAuthenticationRequired, proxyEndpoint_, nullptr);
  const char* offer = parser->getHeader("Proxy-Authenticate");
  if (!offer) throw io::ProxyError(io::ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  if (!plat::strCaseFind(offer, "basic")) {
    io::ProxyError e(io::ProxyError::kAuthenticationUnsupported, proxyEndpoint_, nullptr);
    e.appendf(" [Proxy-Authenticate:%s]", offer);
    throw e;
  }
  // Chosen before passwordProvided can run, because that call turns reading on again and the next
  // step must skip the body of the 407.
  reader.stateFn = &HttpConnectConnector::finish;
  // A proxy that closes after its 407 cannot take the second request, so the connection is dropped
  // here and passwordProvided opens another through reconnect.
  if (listHasToken(parser->getHeader("Connection"), "close") && proxyIo) {
    io::Io* closing = proxyIo;
    proxyIo = nullptr;
    is = nullptr;
    os = nullptr;
    closing->shutdown(false, false);
  }
  if (proxyIo) proxyIo->setHandler(this, false);
  if (stored) {
    plat::SecureString user(proxyUser), password(proxyPassword);
    passwordProvided(user, password);
  } else {
    // The protocol timeout must not run while a person types; passwordProvided starts it again.
    protocolTimer.stop();
    prompt->ask(true, true, proxyEndpoint_, this);
  }
  return false;
}

void HttpConnectConnector::passwordProvided(const char* user, const char* password) {
  plat::SecureString joined(
      plat::String::format("%s:%s", user ? user : "", password ? password : ""));
  plat::SecureString encoded(
      plat::base64Encode(joined.length(), reinterpret_cast<const unsigned char*>(joined.c_str())));
  authHeader = plat::SecureString(
      plat::String::format("Proxy-Authorization: Basic %s\r\n", encoded.c_str()));
  credentialsSent = true;
  prompt = nullptr;
  if (proxyIo) {
    proxyIo->setHandler(this, true);
    // The body may have been buffered before the handler was switched off, and no new arrival
    // would announce it.
    proxyIo->markReadable();
  } else {
    reconnect();
  }
  protocolTimer.start(kProtocolTimeoutMs);
}

bool HttpConnectConnector::finish() {
  if (!skipping) {
    skipRemaining = 0;
    if (const char* cl = parser->getHeader("Content-Length")) {
      plat::String value = trimmed(cl);
      // The first character must be a digit, which rules out an empty value and a sign. A length
      // of 4 leaves 4 bytes to skip; 1000001 exceeds kMaxSkippedBody, makes parseUInt throw and
      // ends the attempt.
      bool ok = value.c_str()[0] >= '0' && value.c_str()[0] <= '9';
      try {
        if (ok) skipRemaining = int(plat::parseUInt(value, 10, nullptr, 0, kMaxSkippedBody));
      } catch (plat::BadNum&) {
        ok = false;
      }
      if (!ok) throw plat::ExceptionFmt("Bad Content-Length header (%s)", cl);
    }
    skipping = true;
  }
  while (skipRemaining > 0) {
    if (is->nUnread() == 0 && !is->check(false, 1)) return false;
    int n = is->nUnread() < skipRemaining ? is->nUnread() : skipRemaining;
    is->skip(n);
    skipRemaining -= n;
    // skipRemaining no longer counts these bytes, so a rewind of the stream must not bring them
    // back.
    is->setCheckpoint();
  }
  skipping = false;
  if (parser->status == 407) {
    sendConnect();
    return true;
  }
  ready = true;
  return false;
}

}  // namespace http
