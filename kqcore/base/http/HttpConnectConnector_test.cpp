/*
 * Runs the connector against a scripted proxy, and in the last test against a real tinyproxy, and
 * checks the requests sent, the connections used and the outcome reported. The fixture owns the
 * event loop and a Reports object; runConnector starts a connector and turns the loop until a
 * report arrives. Reports keeps the transport it was given and shuts it down on reset, so a test
 * that goes through several cases resets it before each one.
 */
#include "kqcore/base/http/HttpConnectConnector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace http {
namespace {

// Records the connector's report.
struct Reports : io::IoConnected {
  ~Reports() override { reset(); }
  void reset() {
    if (io) io->shutdown(false, false);
    io = nullptr;
    calls = 0;
    error.clear();
    reason.clear();
  }
  void connected(io::IoConnector*, io::Io* i) override {
    calls++;
    io = i;
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    calls++;
    error = e.str();
    if (auto* pe = dynamic_cast<const io::ProxyError*>(&e)) reason = pe->reason();
  }
  int calls = 0;
  io::Io* io = nullptr;
  std::string error, reason;
};

// Echoes every byte back, one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd = httptest::listenLoopback(&port);
    thread = std::thread([this] {
      while (!stop) {
        // The short wait lets the thread look at stop again even when nobody connects.
        if (!httptest::waitReadable(fd, 20)) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        while (!stop) {
          if (!httptest::waitReadable(c, 20)) continue;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          // recv gives 0 once the peer has closed; MSG_NOSIGNAL turns a write to a closed socket
          // into an error instead of a SIGPIPE that would end the test program.
          if (n <= 0 || ::send(c, buf, size_t(n), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    // stop must be set before join, or the thread would never leave its loops; fd is closed last
    // because the thread accepts on it until then.
    stop = true;
    thread.join();
    ::close(fd);
  }
  int port = 0;

 private:
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::string proxyEndpoint(int port) {
  return "127.0.0.1::" + std::to_string(port);
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { os::AppInfo::setApp("httptest"); }

  // Runs a connector to its report.
  void runConnector(HttpConnectConnector& c) {
    c.start(&reports);
    ASSERT_TRUE(iotest::runUntil(loop, [&] { return reports.calls > 0; }));
    // A few more turns of the loop give a wrong second report the chance to show up before the
    // count is checked.
    for (int i = 0; i < 3; i++) loop.processEvents(5);
    EXPECT_EQ(reports.calls, 1);
  }

  // Runs a connector to `host`:`port` through `proxy` with the stored
  // credentials user / secret; the CONNECT requests the proxy saw.
  std::vector<httptest::Received> runWithCredentials(httptest::HttpTestServer& proxy,
                                                     const char* host, int port) {
    HttpConnectConnector c(host, port, proxyEndpoint(proxy.port).c_str(), nullptr, nullptr);
    c.setProxyCredentials("user", "secret");
    runConnector(c);
    return proxy.received();
  }

  // Sends `text` through the tunnel and reads it back.
  std::string echo(const std::string& text) {
    reports.io->out->writeBytes(text.data(), int(text.size()));
    reports.io->out->flush();
    std::string back;
    struct Reader : io::IoHandler {
      void ioReadable(io::Io* io) override {
        while (io->in->check(false, 1)) {
          int n = io->in->nUnread();
          got->append(reinterpret_cast<const char*>(io->in->getPtr()), size_t(n));
          io->in->skip(n);
        }
      }
      std::string* got;
    } reader;
    reader.got = &back;
    reports.io->setHandler(&reader, true);
    iotest::runUntil(loop, [&] { return back.size() >= text.size(); });
    // reader lives in this stack frame, so the transport must let go of it before the return.
    reports.io->setHandler(nullptr, false);
    return back;
  }

  // Declared before reports and therefore destroyed after it: the Reports destructor may still
  // shut down a transport that this loop serves.
  io::FdSelectManager loop;
  Reports reports;
};

// The Base64 form of user:secret, with the line breaks around it so that a match is a whole header
// line.
const char kAuthLine[] = "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";

TEST_F(ConnectTest, WritesTheConnectRequestAndKeepsBytesAfterTheAnswer) {
  httptest::HttpTestServer proxy;
  // The five bytes after the empty line are not part of the answer, which has no Content-Length;
  // the connector must leave them in the stream for the tunnel's owner.
  proxy.add("HTTP/1.1 200 Connection established\r\n\r\nextra");
  auto got = runWithCredentials(proxy, "::1", 443);
  ASSERT_NE(reports.io, nullptr) << reports.error;
  ASSERT_EQ(got.size(), 1u);
  const std::string& r = got[0].request;
  EXPECT_EQ(r.rfind("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nDate: ", 0), 0u) << r;
  EXPECT_NE(r.find(" GMT\r\nProxy-Connection: keep-alive\r\nUser-Agent: httptest"),
            std::string::npos);
  EXPECT_NE(r.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
  // Credentials go only to a proxy that asked for them.
  EXPECT_EQ(r.find("Proxy-Authorization"), std::string::npos);
  EXPECT_TRUE(iotest::runUntil(loop, [&] { return reports.io->in->check(false, 5); }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reports.io->in->getPtr()), 5), "extra");
}

TEST_F(ConnectTest, ProxyAnswers) {
  // The four bytes of body have to be skipped before the next answer is read, or "nope" would
  // stand in front of its status line.
  const std::string basic407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 4\r\n\r\nnope";
  // Each row is a proxy script and its outcome. The length 1000001 is one over kMaxSkippedBody, so
  // the connector gives up before a second request; a 403 gives ConnectDenied or, once credentials
  // went out, AuthenticationFailed.
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool credentials;
    std::string reason;  // empty: the tunnel comes up
    int connects;        // CONNECT requests the proxy saw
  } cases[] = {
      {"basic auth", {basic407, "HTTP/1.1 200 OK\r\n\r\n"}, true, "", 2},
      {"refused twice", {basic407, basic407}, true, "AuthenticationFailed", 2},
      {"no credentials", {basic407}, false, "AuthenticationRequired", 1},
      {"other scheme",
       {"HTTP/1.1 407 No\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n"},
       true,
       "AuthenticationUnsupported",
       1},
      {"no offer", {"HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n"}, true, "BadProtocol", 1},
      {"403", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, false, "ConnectDenied", 1},
      {"403 after credentials",
       {basic407, "HTTP/1.1 403 Forbidden\r\n\r\n"},
       true,
       "AuthenticationFailed",
       2},
      {"502", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, false, "ConnectFailed", 1},
      {"301", {"HTTP/1.1 301 Moved\r\n\r\n"}, false, "BadProtocol", 1},
      {"garbage", {"SSH-2.0-x\r\n\r\n"}, false, "BadProtocol", 1},
      {"huge body",
       {"HTTP/1.1 407 A\r\nProxy-Authenticate: Basic\r\nContent-Length: 1000001\r\n\r\n"},
       true,
       "ConnectionError",
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    httptest::HttpTestServer proxy;
    for (const std::string& a : k.answers) proxy.add(httptest::split(a, 3));
    reports.reset();
    HttpConnectConnector c("127.0.0.1", 9, proxyEndpoint(proxy.port).c_str(), nullptr, nullptr);
    if (k.credentials) c.setProxyCredentials("user", "secret");
    runConnector(c);
    EXPECT_EQ(reports.reason, k.reason) << reports.error;
    EXPECT_EQ(reports.io != nullptr, k.reason.empty());
    auto got = proxy.received();
    ASSERT_EQ(int(got.size()), k.connects);
    EXPECT_EQ(got[0].request.find("Proxy-Authorization"), std::string::npos);
    if (k.connects == 2) {
      EXPECT_NE(got[1].request.find(kAuthLine), std::string::npos);
      // This 407 does not announce a close, so the retry must use the same connection.
      EXPECT_EQ(got[0].connection, got[1].connection);
    }
    if (k.reason == "AuthenticationUnsupported") {
      EXPECT_NE(reports.error.find("[Proxy-Authenticate:Negotiate]"), std::string::npos);
    }
    if (k.reason == "ConnectionError") {
      EXPECT_NE(reports.error.find("Bad Content-Length header (1000001)"), std::string::npos);
    }
  }
}

// The 407 says Connection: close, so authenticate shuts the transport down and passwordProvided
// goes through reconnect; the retry with the credentials must arrive on another connection.
TEST_F(ConnectTest, ClosingAnswerMakesItReconnect) {
  httptest::HttpTestServer proxy;
  httptest::Answer closing = httptest::split(
      "HTTP/1.1 407 A\r\nProxy-Authenticate: Basic\r\nConnection: close\r\n\r\n", 1000, true);
  proxy.add(closing);
  proxy.add("HTTP/1.1 200 OK\r\n\r\n");
  auto got = runWithCredentials(proxy, "127.0.0.1", 9);
  EXPECT_NE(reports.io, nullptr) << reports.error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].connection, got[1].connection);
  EXPECT_NE(got[1].request.find(kAuthLine), std::string::npos);
}

// Answers later, from the loop, as a dialog would.
struct LaterPrompt : io::ProxyPasswdPrompt, plat::Timer::Callback {
  using Answered = io::ProxyPasswdPrompt::Callback;
  void ask(bool, bool, const char* name, Answered* cb) override {
    asked = name;
    callback = cb;
    // The answer comes from a later turn of the loop, after ask has returned, so the connector
    // really has to wait with reading switched off.
    timer.start(0);
  }
  void cancel(Answered* cb) override {
    // A timer that fires after this finds no callback and leaves the connector alone.
    if (cb == callback) callback = nullptr;
  }
  bool handleTimeout(plat::Timer*) override {
    if (callback) callback->passwordProvided("user", "secret");
    return false;
  }
  std::string asked;
  Answered* callback = nullptr;
  plat::Timer timer{this};
};

// No credentials are stored, so the 407 makes authenticate turn to the prompt. The two bytes of
// body are still unskipped while it is open and are dropped by finish once the credentials have
// come.
TEST_F(ConnectTest, PromptSuppliesTheCredentials) {
  httptest::HttpTestServer proxy;
  proxy.add("HTTP/1.1 407 A\r\nProxy-Authenticate: Basic\r\nContent-Length: 2\r\n\r\nno");
  proxy.add("HTTP/1.1 200 OK\r\n\r\n");
  LaterPrompt prompt;
  HttpConnectConnector c("127.0.0.1", 9, proxyEndpoint(proxy.port).c_str(), nullptr, &prompt);
  runConnector(c);
  EXPECT_NE(reports.io, nullptr) << reports.error;
  EXPECT_EQ(prompt.asked, proxyEndpoint(proxy.port));
  auto got = proxy.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].request.find(kAuthLine), std::string::npos);
}

// The constructor itself must throw, so no connector is ever started. A line break would end the
// request line early, and a blank would split the target in two.
TEST_F(ConnectTest, RefusesATargetThatWouldEndTheLine) {
  EXPECT_THROW(HttpConnectConnector("evil\r\nX: 1", 443, "127.0.0.1::1", nullptr, nullptr),
               plat::Exception);
  EXPECT_THROW(HttpConnectConnector("a b", 443, "127.0.0.1::1", nullptr, nullptr), plat::Exception);
}

TEST_F(ConnectTest, TunnelsThroughTinyproxyWithBasicAuth) {
  plat::FileTestDir dir;
  httptest::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  EchoServer target;
  // A null user means that setProxyCredentials is not called; with no prompt either, the 407 ends
  // in AuthenticationRequired.
  struct Case {
    const char* user;
    const char* password;
    std::string reason;
  } cases[] = {
      {"user", "secret", ""},
      {nullptr, nullptr, "AuthenticationRequired"},
      // This proxy refuses wrong credentials with 401, which is no CONNECT answer.
      {"user", "wrong", "BadProtocol"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    reports.reset();
    HttpConnectConnector c("127.0.0.1", target.port, proxyEndpoint(proxy.port).c_str(), nullptr,
                           nullptr);
    if (k.user) c.setProxyCredentials(k.user, k.password);
    runConnector(c);
    EXPECT_EQ(reports.reason, k.reason) << reports.error;
    if (k.reason.empty()) {
      ASSERT_NE(reports.io, nullptr);
      EXPECT_EQ(echo("ping through the tunnel"), "ping through the tunnel");
      // Ends the connection so that EchoServer can go back to accepting, and io is cleared so that
      // reset does not shut it down twice.
      reports.io->shutdown(false, false);
      reports.io = nullptr;
    }
  }
}

}  // namespace
}  // namespace http
