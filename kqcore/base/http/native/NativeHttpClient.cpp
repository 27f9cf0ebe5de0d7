/*
 * Turns URLs into requests and supplies the connection pool with connectors. createRequest()
 * checks the URL and reduces it to a pool key of scheme, host and port; when the pool needs a
 * connection it hands such a key back to makeConnector(), which parses it again to choose the
 * proxy or direct path and the TLS layer. The key is thus all that passes between the two, and
 * both must read it alike. Completed requests come back through logRequest().
 */
#include "kqcore/base/http/native/NativeHttpClient.h"

#include <cstring>

#include "kqcore/base/http/HarDocument.h"
#include "kqcore/base/http/ProxyChoice.h"
#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/http/native/NativeHttpRequest.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {

namespace {

plat::LogSrc logSrc("HttpClient");

plat::BoolParameter harDump("_HttpHarDump", "Keep a log of HTTP requests in httpRequests.har",
                            false);

int defaultPort(const char* scheme) {
  return schemeDefaultPort(scheme, 80);
}

}  // namespace

NativeHttpClient::NativeHttpClient(SslConnectorFactory* sslFactory)
    : allowHttp(sslFactory == nullptr),
      sslFactory_(sslFactory),
      pool_(this),
      created(plat::getTime()) {}

NativeHttpClient::~NativeHttpClient() = default;

plat::String NativeHttpClient::poolKeyOf(const char* scheme, const char* host, int port) {
  plat::String bracketed = io::bracketHost(host);
  if (port == defaultPort(scheme))
    return plat::String::format("%s://%s", scheme, bracketed.c_str());
  return plat::String::format("%s://%s:%d", scheme, bracketed.c_str(), port);
}

HttpRequest* NativeHttpClient::createRequest(const char* method, const char* url) {
  io::EndpointUri uri;
  uri.parse(url);
  const char* scheme = uri.scheme.c_str();
  bool https = std::strcmp(scheme, "https") == 0;
  if (!https && std::strcmp(scheme, "http") != 0)
    throw plat::ExceptionFmt("Unsupported URL scheme \"%s\"", scheme);
  if (!uri.fragment.isNull()) throw plat::Exception("should not send request with fragment");
  // A client serves one kind of target; the other is its owner's mistake,
  // reported rather than fatal.
  if (https ? !sslFactory_ : !allowHttp)
    throw plat::ExceptionFmt("URL scheme \"%s\" not allowed for this HTTP client", scheme);
  checkText(isToken(method), "method");
  plat::String host;
  int port = defaultPort(scheme);
  io::parseEndpoint(uri.host, host, &port, port, 0);
  host = io::unbracketHost(host);
  plat::String key = poolKeyOf(scheme, host, port);
  const char* hostText = key.c_str() + std::strlen(scheme) + 3;
  checkText(isHostText(hostText), "host");
  auto* request =
      new NativeHttpRequest(this, "", hostText, key, uri.path.c_str(), uri.query.c_str(), method);
  // Owns the request until the end, since setBasicAuth() can throw on credentials that make no
  // valid header value.
  std::unique_ptr<NativeHttpRequest> keep(request);
  // The URL is filled in afterwards because target(), which encodes path and query, needs the
  // constructed request.
  request->setUrl(plat::String::format("%s%s", key.c_str(), request->target().c_str()));
  if (!uri.user.isNull() && !uri.password.isNull()) request->setBasicAuth(uri.user, uri.password);
  return keep.release();
}

void NativeHttpClient::closeIdleConnections() {
  pool_.closeIdle();
}

io::IoConnector* NativeHttpClient::makeConnector(const char* key) {
  io::EndpointUri uri;
  uri.parse(key);
  const char* scheme = uri.scheme.c_str();
  bool https = std::strcmp(scheme, "https") == 0;
  if (!https && std::strcmp(scheme, "http") != 0) return nullptr;
  plat::String host;
  int port = defaultPort(scheme);
  io::parseEndpoint(uri.host, host, &port, port, 0);
  host = io::unbracketHost(host);
  if (!https) return makeConnector(host, port);
  // createRequest() refuses "https" without a factory, so a key taken from one of its requests
  // passes here.
  PLAT_ASSERT(sslFactory_.get());
  plat::String peerName;
  // A literal address has no name to give the TLS layer, so the peer name stays null; a host name
  // gives "name.example::443".
  if (!isLiteralAddress(host))
    peerName = plat::String::format("%s::%d", io::bracketHost(host).c_str(), port);
  return sslFactory_->createConnector(makeConnector(host, port), peerName.get());
}

io::IoConnector* NativeHttpClient::makeConnector(const char* host, int port) {
  try {
    return makeProxyConnector(ProxyConfig::current(), host, port, nullptr);
  } catch (plat::Exception& e) {
    logSrc.error("Unable to read proxy settings: %s", e.str());
    return new io::TcpConnector(host, port);
  }
}

void NativeHttpClient::logRequest(NativeHttpRequest* request) {
  if (!harDump) return;
  try {
    HarDocument& doc = HarDocument::instance();
    // One page per client, added with its first logged request and stamped with the client's
    // creation time.
    if (harPageId.isNull()) harPageId = doc.addPage(created);
    doc.addEntry(harPageId, *request);
    // The whole document is written out again for each logged request, replacing the stored value.
    plat::String text = plat::JsonValue::toString(doc);
    plat::MBuf<unsigned char> value(reinterpret_cast<const unsigned char*>(text.c_str()),
                                    text.length());
    os::PersistentStore& store = harStore ? *harStore : os::PersistentStoreFile::getDefault();
    store.set("httpRequests.har", value);
  } catch (plat::Exception& e) {
    // The request itself succeeded; its owner still hears so.
    logSrc.error("Unable to store the HTTP request log: %s", e.str());
  }
}

}  // namespace http
