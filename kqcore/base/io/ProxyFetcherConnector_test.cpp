#include "kqcore/base/io/ProxyFetcherConnector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/io/ProxyFetcherSync.h"
#include "kqcore/base/io/ProxyTcpConnector.h"
#include "kqcore/base/io/Socks5TestServer_test.h"

namespace {

using iotest::bytes;

class Outcome : public io::IoConnected {
 public:
  ~Outcome() override {
    if (io) io->shutdown(false, false);
  }
  void connected(io::IoConnector*, io::Io* io_) override {
    io = io_;
    done = true;
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    done = true;
    text = e.str();
  }
  bool done = false;
  io::Io* io = nullptr;
  std::string text;
};

// Stands in for the HTTP layer's connector: it never connects.
class FakeHttpConnect : public io::ProxyTcpConnector {
 public:
  FakeHttpConnect(const char* host, int port, const char* proxy)
      : ProxyTcpConnector(host, port, proxy, plat::String::format("HTTP via %s", proxy), "HTTP",
                          nullptr, nullptr) {}
  void start(io::IoConnected*) override {}

 protected:
  void sendRequest() override {}
  bool processReply() override { return false; }
};

class FakeHttpLayer : public io::ProxyHttpConnectCallback {
 public:
  FakeHttpLayer() { io::ProxyFetcherConnector::setHttpConnectCallback(this); }
  ~FakeHttpLayer() override { io::ProxyFetcherConnector::setHttpConnectCallback(nullptr); }
  io::ProxyTcpConnector* makeHttpConnectConnector(const char* host, int port, const char* proxy,
                                                  io::ProxyPasswdPrompt*) override {
    return new FakeHttpConnect(host, port, proxy);
  }
};

io::ProxyCredentials credentials(const char* user, const char* password) {
  io::ProxyCredentials c;
  c.user = plat::String(user);
  c.password.assign(password);
  return c;
}

// A password with an unescaped "@" would end at its first "@" and leave its
// tail as the proxy's host: such a URL is refused, and no log line shows any
// part of the password. Escaped, it works.
TEST(ProxyFetcherConnectorTest, ChoosesTheConnectorForTheUrl) {
  const char* const kRefused =
      "The proxy URL's user information holds an unescaped \"@\"; write it as %40";
  struct Case {
    const char* url;
    const char* type;  // of the chosen connector, or null when refused
  } cases[] = {
      {"direct://", "Direct TCP"},
      {"192.0.2.9:3128", "Direct TCP"},
      {"ftp://192.0.2.9", "Direct TCP"},
      {"socks://192.0.2.9", "Direct TCP via SOCKS5 proxy 192.0.2.9::1080"},
      {"socks5://192.0.2.9:9050", "Direct TCP via SOCKS5 proxy 192.0.2.9::9050"},
      {"SOCKS://u:p@[2001:db8::7]:9050/", "Direct TCP via SOCKS5 proxy [2001:db8::7]::9050"},
      {"http://192.0.2.9", "HTTP via 192.0.2.9::80"},
      {"http://192.0.2.9:3128", "HTTP via 192.0.2.9::3128"},
      {"http://user:pw1@tail9@192.0.2.9:3128", nullptr},
      {"socks://user:pw1@tail9@192.0.2.9:1080/", nullptr},
      {"http://us@er:pw1tail9@192.0.2.9", nullptr},
      {"http://user:pw1%40tail9@192.0.2.9:3128", "HTTP via 192.0.2.9::3128"},
  };
  iotest::ScopedLog log("*:iotest:110");
  io::FdSelectManager mgr;
  FakeHttpLayer http;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    io::ProxyFetcherConnector c("192.0.2.5", 5900,
                                new io::ProxyFetcherSync(tc.url, io::ProxyCredentials()));
    EXPECT_STREQ(c.connectionType(false).c_str(), "Direct TCP via proxy settings");
    Outcome out;
    c.start(&out);
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return c.chosenConnector() || out.done; }));
    if (tc.type) {
      ASSERT_NE(c.chosenConnector(), nullptr) << out.text;
      EXPECT_STREQ(c.chosenConnector()->connectionType(false).c_str(), tc.type);
    } else {
      EXPECT_EQ(c.chosenConnector(), nullptr);
      EXPECT_EQ(out.text, kRefused);
    }
  }
  auto& captured = iotest::CaptureDest::instance();
  EXPECT_EQ(captured.count("ProxyFetcherConnector", "Unknown proxy type 'ftp', using direct"), 1);
  EXPECT_EQ(captured.count("ProxyFetcherConnector", kRefused), 3);
  for (auto& line : captured.lines())
    for (const char* part : {"pw1", "tail9"})
      EXPECT_EQ(line.text.find(part), std::string::npos) << line.text;
}

TEST(ProxyFetcherConnectorTest, HttpProxyWithoutTheHttpLayerFails) {
  iotest::ScopedLog log("ProxyFetcherConnector:iotest:100");
  io::FdSelectManager mgr;
  io::ProxyFetcherConnector c("192.0.2.5", 5900,
                              io::ProxyFetcherSync::create("http://192.0.2.9", {}));
  Outcome out;
  c.start(&out);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
  EXPECT_EQ(out.text, "HTTP CONNECT proxy support not available");
  EXPECT_EQ(iotest::CaptureDest::instance().count("ProxyFetcherConnector",
                                                  "Error connecting to proxy: HTTP CONNECT"),
            1);
}

// The user name and password of the URL replace those of the settings, and
// the tunnel comes back through the chosen SOCKS5 connector.
TEST(ProxyFetcherConnectorTest, SocksUrlCredentialsWinAndTunnelArrives) {
  iotest::ScopedLog log("*:iotest:110");
  io::FdSelectManager mgr;
  iotest::Socks5TestServer server;
  std::string auth = bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
  std::string connect = bytes({5, 1, 0, 1, 192, 0, 2, 5, 0x17, 0x0C});
  server.run({{true, bytes({5, 2, 2, 0}), bytes({5, 2})},
              {false, auth, bytes({1, 0})},
              {false, connect, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
  std::string url = "socks://alice:s3cret@127.0.0.1:" + std::to_string(server.port());
  Outcome out;
  {
    io::ProxyFetcherConnector c(
        "192.0.2.5", 5900, io::ProxyFetcherSync::create(url.c_str(), credentials("bob", "other")));
    c.start(&out);
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
    ASSERT_NE(out.io, nullptr) << out.text;
    EXPECT_STREQ(out.io->peerEndpoint(), "192.0.2.5::5900");
    EXPECT_EQ(std::string(c.connectionType(false).c_str()),
              "Direct TCP via SOCKS5 proxy " + server.endpoint());
    out.io->shutdown(false, false);
    out.io = nullptr;
  }
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return server.done(); }));
  server.join();
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], bytes({5, 2, 2, 0}) + auth + connect);
  for (auto& line : iotest::CaptureDest::instance().lines())
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
}

// Answers every request with a failure it keeps, as a fetcher that looked
// the proxy up elsewhere would.
class FailingFetcher : public io::ProxyFetcher {
 public:
  void fetch(io::ProxyFetcherCallback* cb) override { cb->proxyFetchError(this, error); }
  plat::Exception error{"proxy lookup failed"};
};

// An HTTP layer whose connector fails, from its start timer, with an error
// it keeps.
class FailingHttpLayer : public io::ProxyHttpConnectCallback {
 public:
  class Connector : public FakeHttpConnect {
   public:
    using FakeHttpConnect::FakeHttpConnect;
    void start(io::IoConnected* cb) override { IoConnectorBase::start(cb); }

   protected:
    void startConnect() override { failed(error); }

   private:
    plat::Exception error{"proxy refused"};
  };
  FailingHttpLayer() { io::ProxyFetcherConnector::setHttpConnectCallback(this); }
  ~FailingHttpLayer() override { io::ProxyFetcherConnector::setHttpConnectCallback(nullptr); }
  io::ProxyTcpConnector* makeHttpConnectConnector(const char* host, int port, const char* proxy,
                                                  io::ProxyPasswdPrompt*) override {
    return new Connector(host, port, proxy);
  }
};

// Deletes the connector from inside its report.
struct DeletingOutcome : Outcome {
  void connected(io::IoConnector* c, io::Io* io_) override {
    delete connector;
    connector = nullptr;
    Outcome::connected(c, io_);
  }
  void connectFailed(io::IoConnector* c, const plat::Exception& e) override {
    delete connector;
    connector = nullptr;
    Outcome::connectFailed(c, e);
  }
  io::IoConnector* connector = nullptr;
};

// Each way the connector ends, with a report that deletes it (ASan sees any
// touch afterwards).
TEST(ProxyFetcherConnectorTest, ReportMayDeleteTheConnector) {
  io::FdSelectManager mgr;
  FakeHttpLayer http;
  iotest::Socks5TestServer server;
  server.run({{true, bytes({5, 1, 0}), bytes({5, 0})},
              {false, bytes({5, 1, 0, 1, 192, 0, 2, 5, 0x17, 0x0C}),
               bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
  int closedPort;
  {
    iotest::Socks5TestServer probe;
    closedPort = probe.port();
  }
  std::string socks = "socks://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::function<io::ProxyFetcher*()> fetcher;
    bool connects;
  } cases[] = {
      {"DirectRefused", "127.0.0.1", closedPort,
       [] { return io::ProxyFetcherSync::createDirect(); }, false},
      {"SocksTunnel", "192.0.2.5", 5900,
       [&] { return io::ProxyFetcherSync::create(socks.c_str(), {}); }, true},
      {"SocksProxyRefused", "192.0.2.5", 5900,
       [&] {
         std::string url = "socks://127.0.0.1:" + std::to_string(closedPort);
         return io::ProxyFetcherSync::create(url.c_str(), {});
       },
       false},
      {"FetchError", "192.0.2.5", 5900, [] { return new FailingFetcher; }, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DeletingOutcome out;
    out.connector = new io::ProxyFetcherConnector(tc.host.c_str(), tc.port, tc.fetcher());
    out.connector->start(&out);
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
    EXPECT_EQ(out.connector, nullptr);
    EXPECT_EQ(out.io != nullptr, tc.connects) << out.text;
    if (std::string(tc.name) == "FetchError") {
      EXPECT_EQ(out.text, "proxy lookup failed");
    }
  }
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return server.done(); }));
  server.join();

  FailingHttpLayer failingHttp;
  DeletingOutcome out;
  out.connector = new io::ProxyFetcherConnector(
      "192.0.2.5", 5900, io::ProxyFetcherSync::create("http://192.0.2.9", {}));
  out.connector->start(&out);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return out.done; }));
  EXPECT_EQ(out.connector, nullptr);
  EXPECT_EQ(out.text, "proxy refused");
}

}  // namespace
