// The HTTP client: turns URLs into requests and makes, for its pool, each
// new connection directly or through the configured proxy, wrapped in TLS
// for "https" by the TLS connector factory it was given.
#pragma once

#include <memory>

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/io/IoPool.h"

namespace os {
class PersistentStore;
}

namespace http {

class NativeHttpRequest;

class NativeHttpClient : public HttpClient, public io::IoPool::Factory {
 public:
  // Takes ownership of `sslFactory` (may be null: then only "http").
  explicit NativeHttpClient(SslConnectorFactory* sslFactory);
  // Every request must be gone.
  ~NativeHttpClient() override;

  HttpRequest* createRequest(const char* method, const char* url) override;
  SslConnectorFactory* sslFactory() override { return sslFactory_.get(); }
  void closeIdleConnections() override;

  // The pool key "scheme://host[:port]" of a URL (default port dropped,
  // IPv6 in brackets).
  static plat::String poolKeyOf(const char* scheme, const char* host, int port);

  // The connector of the raw byte path to host and port: the proxy choice
  // of the process, or a direct TCP connection when the proxy settings
  // cannot be read.
  virtual io::IoConnector* makeConnector(const char* host, int port);

  // Called by a request that completed: logged when `_HttpHarDump` is on.
  void logRequest(NativeHttpRequest* request);
  // Where the request log goes; null: the application's default store.
  void setHarStore(os::PersistentStore* store) { harStore = store; }

  io::IoPool& pool() { return pool_; }

  // Whether "http" URLs are allowed; true when made without TLS factory.
  bool allowHttp;

 protected:
  io::IoConnector* makeConnector(const char* key) override;

 private:
  std::unique_ptr<SslConnectorFactory> sslFactory_;
  io::IoPool pool_;
  plat::Time created;
  plat::String harPageId;
  os::PersistentStore* harStore = nullptr;
};

}  // namespace http
