#include "kqcore/base/http/native/NativeHttpClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/http/ProxyConfigParam.h"
#include "kqcore/base/http/native/NativeHttpRequest.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {
namespace {

// Stands in for TLS: records the peer name and connects in the clear.
struct RecordingTls : SslConnectorFactory {
  explicit RecordingTls(std::string* peer) : peer(peer) {}
  // Hands the underlying connector back unchanged, and its ownership with it, so an "https"
  // request can talk to the plain test server.
  io::IoConnector* createConnector(io::IoConnector* underlying, const char* peerName) override {
    *peer = peerName ? peerName : "<null>";
    return underlying;
  }
  std::string* peer;
};

struct Outcome : HttpCallback {
  // Accepting each status lets the request go on to the body; a refusal would end in
  // requestFailed().
  bool acceptStatus(HttpRequest*, int) override { return true; }
  void requestComplete(HttpRequest*) override { calls++; }
  void requestFailed(HttpRequest*, const plat::Exception& e) override {
    calls++;
    error = e.str();
  }
  int calls = 0;
  std::string error;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Creating a request builds the User-Agent text, which asserts that an application name is set.
  void SetUp() override { os::AppInfo::setApp("httptest"); }

  // The request is gone when this returns, as the client requires before its own destruction. A
  // failed ASSERT leaves only this helper, so the calling test carries on.
  void runRequest(HttpClient& client, const std::string& url) {
    std::unique_ptr<HttpRequest> r(client.createRequest("GET", url.c_str()));
    outcome = Outcome();
    r->start(&outcome);
    ASSERT_TRUE(iotest::runUntil(loop, [&] { return outcome.calls > 0; }));
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  Outcome outcome;
};

TEST_F(HttpClientTest, PoolKeysHostsAndPeerNames) {
  std::string peer;
  NativeHttpClient client(new RecordingTls(&peer));
  EXPECT_FALSE(client.allowHttp);
  // An empty path becomes "/", the default port 443 and an empty query are dropped, the case of
  // the host is kept, and literal addresses give no peer name.
  struct Case {
    const char* url;
    const char* full;
    const char* host;
    const char* peer;
  } cases[] = {
      {"https://name.example/a", "https://name.example/a", "name.example", "name.example::443"},
      {"https://name.example:8443", "https://name.example:8443/", "name.example:8443",
       "name.example::8443"},
      {"https://NAME.example:443/x?", "https://NAME.example/x", "NAME.example",
       "NAME.example::443"},
      {"https://[::1]:8443/", "https://[::1]:8443/", "[::1]:8443", "<null>"},
      {"https://10.1.2.3/", "https://10.1.2.3/", "10.1.2.3", "<null>"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<HttpRequest> r(client.createRequest("GET", c.url));
    EXPECT_STREQ(r->url(), c.full);
    EXPECT_STREQ(findHeader(r->requestHeaders(), "Host"), c.host);
    auto* native = static_cast<NativeHttpRequest*>(r.get());
    // The overload taking a key is protected in NativeHttpClient, so it is called through the
    // Factory base.
    io::IoPool::Factory& factory = client;
    // The connector is never started; creating it is enough to record the peer name.
    delete factory.makeConnector(native->poolKey());
    EXPECT_EQ(peer, c.peer) << c.url;
  }
  // A client made for TLS refuses plain URLs unless told otherwise.
  EXPECT_THROW(client.createRequest("GET", "http://name.example/"), plat::Exception);
  client.allowHttp = true;
  delete client.createRequest("GET", "http://name.example/");
}

TEST_F(HttpClientTest, TlsSeamCarriesTheRequest) {
  httptest::HttpTestServer server;
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string peer;
  NativeHttpClient client(new RecordingTls(&peer));
  runRequest(client, "https://localhost:" + std::to_string(server.port) + "/");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(peer, "localhost::" + std::to_string(server.port));
  // Basic credentials may go over the protected connection.
  std::unique_ptr<HttpRequest> r(client.createRequest(
      "GET", ("https://u:p@localhost:" + std::to_string(server.port) + "/").c_str()));
  // "dTpw" is the Base64 form of "u:p".
  EXPECT_STREQ(findHeader(r->requestHeaders(), "Authorization"), "Basic dTpw");
  // The first request ended without "Connection: close", so its connection went back to the pool
  // and could still be idle here.
  client.closeIdleConnections();
  EXPECT_EQ(client.pool().idleCount(), 0);
}

TEST_F(HttpClientTest, RequestLogIsPrivateAndRedacted) {
  plat::FileTestDir dir;
  os::PersistentStoreFile store((dir / "store").c_str());
  httptest::HttpTestServer server;
  server.add("HTTP/1.1 200 OK\r\nSet-Cookie: id=topsecret\r\nContent-Length: 2\r\n\r\nok");
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Neither a length nor chunked encoding: the client rejects this answer with an error, which
  // makes "/fails" the failing request.
  server.add("HTTP/1.1 200 OK\r\n\r\nno length");
  NativeHttpClient client(nullptr);
  client.setHarStore(&store);

  runRequest(client, server.url("/off"));
  plat::MBuf<unsigned char> value;
  EXPECT_FALSE(store.get("httpRequests.har", value));  // off by default

  plat::BoolParameter* dump = plat::Configuration::global().getBoolParam("_HttpHarDump");
  dump->setParam("1", plat::kPriorityPreference);
  runRequest(client, server.url("/on"));
  runRequest(client, server.url("/fails"));
  // Switched off before the first check that could leave the test, so the log does not stay on for
  // later tests.
  dump->unsetParam(plat::kPriorityPreference, false);
  // `outcome` is reset for each request, so this is the error of "/fails".
  EXPECT_NE(outcome.error, "");

  ASSERT_TRUE(store.get("httpRequests.har", value));
  std::string har(reinterpret_cast<const char*>(value.data()), size_t(value.length()));
  EXPECT_NE(har.find("/on\""), std::string::npos);
  EXPECT_EQ(har.find("/fails"), std::string::npos);  // failed requests are not logged
  EXPECT_EQ(har.find("/off"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir / "store/httpRequests.har").c_str(), &st), 0);
  // The log must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first answer's cookie was logged by the time of the second? No:
  // only logged requests appear, and none shows a cookie value.
  EXPECT_EQ(har.find("topsecret"), std::string::npos);
}

TEST_F(HttpClientTest, ThroughTinyproxyWithStoredCredentials) {
  plat::FileTestDir dir;
  httptest::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  httptest::HttpTestServer server;
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nviaprx");
  // The configured proxy and its credentials, as the parameters hold them.
  plat::Configuration& global = plat::Configuration::global();
  ProxyConfigParam config(plat::kPriorityPreference, global, 0);
  config.setServer(("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
  config.setUserName("user");
  config.setPassword("secret");
  // current() gives a reference to the process-wide pointer. It must be restored before this test
  // returns, as `config` is a local object.
  ProxyConfig* saved = ProxyConfig::current();
  ProxyConfig::current() = &config;
  NativeHttpClient client(nullptr);
  runRequest(client, server.url("/through"));
  ProxyConfig::current() = saved;
  // These values sit in the global configuration and would outlast `config`, so they are reset
  // before the checks.
  config.setServer("<system>");
  config.setUserName("");
  config.setPassword("");
  EXPECT_EQ(outcome.error, "");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // rfind() with position 0 matches only at the start, so this is a "starts with" test: the origin
  // sees the plain path, not an absolute URL.
  EXPECT_EQ(got[0].request.rfind("GET /through HTTP/1.1\r\n", 0), 0u);
  // The origin server never sees the proxy's credentials.
  EXPECT_EQ(got[0].request.find("Proxy-Authorization"), std::string::npos);
}

}  // namespace
}  // namespace http
