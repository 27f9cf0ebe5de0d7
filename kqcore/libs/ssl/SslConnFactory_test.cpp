/*
 * Runs HTTPS requests end to end: a Python server in a child process presents a certificate of the
 * test PKI, and a client built over the factory fetches its page. The Server constructor waits for
 * the port to listen before it returns, and get then drives the event loop until the Outcome
 * callback reports success or failure. Refusals are told apart by words in the error text.
 */
#include "kqcore/libs/ssl/SslConnFactory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/http/ProxyConfigParam.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using ssltest::Pki;

// An HTTPS server on a free loopback port with the test PKI's certificate
// `cert` (and the intermediate), answering every GET with a fixed page.
class Server {
 public:
  explicit Server(const std::string& cert) : port_(tcptest::freePort()) {
    Pki& pki = Pki::instance();
    // One file per process: the PKI directory is shared by parallel tests, and
    // a chain rewritten under another test's server breaks its load.
    chain_ = pki.path(cert + "-chain-" + std::to_string(getpid()) + ".pem");
    const std::string& chain = chain_;
    // The leaf comes first and the intermediate after it, the order load_cert_chain requires.
    std::string cmd =
        "cat '" + pki.path(cert + ".pem") + "' '" + pki.path("inter.pem") + "' > '" + chain + "'";
    if (system(cmd.c_str()) != 0) abort();
    std::string script =
        "import http.server,ssl,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    b=b'served over ' + self.connection.version().encode()\n"
        "    self.send_response(200); self.send_header('Content-Length', str(len(b)))\n"
        "    self.end_headers(); self.wfile.write(b)\n"
        "  def log_message(self, *a): pass\n"
        "s=http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
        "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "s.socket=c.wrap_socket(s.socket, server_side=True)\n"
        "s.serve_forever()\n";
    // The child's arguments are all built before the fork, which leaves it nothing to do but exec.
    std::string port = std::to_string(port_), key = pki.path(cert + ".key");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", "-c", script.c_str(), port.c_str(), chain.c_str(), key.c_str(),
             nullptr);
      // _exit skips the exit handlers and the buffered output inherited from the test program,
      // which exit would run and write a second time.
      _exit(127);
    }
    // The child needs time to start Python and bind the port; a request sent earlier would be
    // refused.
    ssltest::waitListening(port_);
  }
  ~Server() {
    // The server loop does not end by itself, so it is killed, and waitpid then collects the child
    // so that no zombie stays behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    unlink(chain_.c_str());
  }
  int port() const { return port_; }

 private:
  int port_;
  std::string chain_;
  pid_t pid_ = -1;
};

struct Outcome : http::HttpCallback {
  // No status is turned down here, so a test judges the number itself through the status member.
  bool acceptStatus(http::HttpRequest*, int) override { return true; }
  void requestComplete(http::HttpRequest*) override { done = true; }
  void requestFailed(http::HttpRequest*, const plat::Exception& e) override {
    done = true;
    error = e.str();
  }
  bool done = false;
  std::string error;
};

class SslConnFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { os::AppInfo::setApp("ssltest"); }

  // GETs the server's status page as "localhost"; the body when it worked.
  std::string get(http::HttpClient* raw, const Server& server) {
    // Takes ownership of the client. The request is declared later and so is destroyed first,
    // while its client still exists.
    std::unique_ptr<http::HttpClient> client(raw);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    std::unique_ptr<http::HttpRequest> r(client->createRequest("GET", url.c_str()));
    // Clears the result of an earlier request; a leftover done flag would end the loop below at
    // once.
    outcome = Outcome();
    r->start(&outcome);
    EXPECT_TRUE(iotest::runUntil(
        loop, [&] { return outcome.done; }, 60000));
    std::string body;
    if (outcome.error.empty()) {
      status = r->status();
      auto b = r->responseBody();
      if (b) body.assign(reinterpret_cast<const char*>(b->data()), size_t(b->length()));
    }
    return body;
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  Outcome outcome;
  int status = 0;
};

TEST_F(SslConnFactoryTest, HttpsRequestThroughTheFactory) {
  // Only the root is trusted in this test, so the intermediate has to come from the chain the
  // server sends.
  Server server("san");
  std::string body =
      get(ssl::makeHttpClient(new ssl::SslConnFactory(Pki::instance().lookup({"root"}), nullptr)),
          server);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(status, 200);
  // The page names the protocol version the server negotiated, so this also checks that TLS 1.2
  // was used.
  EXPECT_EQ(body, "served over TLSv1.2");
}

TEST_F(SslConnFactoryTest, ServersThatMustBeRefused) {
  // Without a verifier the factory checks the server usage: a client-only
  // certificate for the right name is refused.
  {
    Server server("clientonly");
    get(ssl::makeHttpClient(new ssl::SslConnFactory(Pki::instance().lookup({"root"}), nullptr)),
        server);
    // The error has to mention the usage; otherwise a server that failed to start would pass for a
    // refused certificate.
    EXPECT_NE(outcome.error.find("usage"), std::string::npos) << outcome.error;
  }
  // The system's trust store knows nothing of the test root.
  {
    // The same certificate that is accepted above; only the trust store differs.
    Server server("san");
    get(ssl::makeHttpsClient(nullptr), server);
    EXPECT_NE(outcome.error.find("issuer"), std::string::npos) << outcome.error;
  }
}

TEST_F(SslConnFactoryTest, HttpsThroughAProxyThatWantsCredentials) {
  plat::FileTestDir dir;
  httptest::Tinyproxy proxy(dir.path());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  Server server("san");
  plat::Configuration& global = plat::Configuration::global();
  http::ProxyConfigParam config(plat::kPriorityPreference, global, 0);
  config.setServer(("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
  config.setUserName("user");
  config.setPassword("secret");
  http::ProxyConfig* saved = http::ProxyConfig::current();
  http::ProxyConfig::current() = &config;
  std::string body =
      get(ssl::makeHttpClient(new ssl::SslConnFactory(Pki::instance().lookup({"root"}), nullptr)),
          server);
  // The current configuration is a process-wide pointer to a local object, so it is set back
  // before that object goes out of scope.
  http::ProxyConfig::current() = saved;
  // The object was built over the global Configuration, which outlives this test, so its settings
  // are reset as well as the pointer.
  config.setServer("<system>");
  config.setUserName("");
  config.setPassword("");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(body, "served over TLSv1.2");
}

}  // namespace
