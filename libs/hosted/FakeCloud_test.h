// Test helper: the fake cloud (test/fakecloud/fakecloud.py) as a process of
// its own on free loopback ports, serving HTTPS with leaves of a test vendor
// CA made at test time by test/bootstrap-pki.sh (keys stay in a private
// directory removed at exit), and plain http where asked. A test scripts
// its answers and reads its request log through the fake's JSON control
// socket, and the fake is stopped by its pid.
//
//   hosted::test::FakeCloud fake({"https", "http"});
//   if (!fake.ok()) GTEST_SKIP() << fake.error();
//   fake.script("PUT", "/1.6/audit", {FakeAnswer::bed(R"({"any/name": "x"})")});
//   ... requests to fake.url(0, "/1.6/audit") ...
//   auto log = fake.log();
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/FirstLineChild_test.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/HostedRequestContext.h"

#ifndef HOSTED_TEST_DIR
#error "HOSTED_TEST_DIR names libs/hosted/test"
#endif

namespace hosted {
namespace test {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON string literal of `text`.
inline std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Sends `message` to a TCP port on 127.0.0.1 and reads the reply until the
// peer closes (or, with `untilNewline`, until a reply ending a line); empty
// when nothing came back within 10 s.
inline std::string loopbackExchange(int port, const std::string& message, bool untilNewline) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string();
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      reply.append(buf, size_t(n));
      if (untilNewline && reply.back() == '\n') break;
    }
  }
  close(fd);
  return reply;
}

// The test vendor PKI of the bootstrap tests (Pki, made once per test
// program), so that one CA both signs configurations and serves TLS: "ca"
// with intermediate "inter" and the leaves "signer" (serverAuth for
// localhost and 127.0.0.1), "expired", "clientonly", and "other" under
// another root "otherca".
class FakeCloudPki {
 public:
  static FakeCloudPki& instance() {
    static FakeCloudPki pki;
    return pki;
  }
  bool ok() const { return Pki::instance().ok(); }
  std::string path(const std::string& name) const { return Pki::instance().path(name); }
  std::string pem(const std::string& name) const { return Pki::instance().pem(name); }
  // The leaf followed by its issuer's chain, as a TLS server sends it.
  std::string chainFile(const std::string& leaf) const {
    std::string chain = pem(leaf);
    if (leaf != "other") chain += pem("inter");
    return files_.write(leaf + "-chain.pem", chain);
  }
  // What a server needs to verify client leaves: the root and the
  // intermediate (a client sends its leaf alone).
  std::string clientCaFile() const {
    return files_.write("client-ca.pem", pem("ca") + pem("inter"));
  }
  // A trust manager over the named root only.
  std::unique_ptr<ssl::SslTrustManager> trust(const std::string& root = "ca") const {
    std::unique_ptr<ssl::SslCertLookupCustom> lookup(new ssl::SslCertLookupCustom);
    lookup->addCertificate(ssl::SslCertificate::fromPem(pem(root).c_str()));
    return ssl::SslTrustManager::create(std::move(lookup));
  }

 private:
  FakeCloudPki() = default;
  plat::FileTestDir files_;
};

// One scripted answer of the fake.
struct FakeAnswer {
  int status = 200;
  std::string bedJson;  // the body as the JSON form of a BED value (see fakecloud.py)
  std::string text;     // else a plain body
  std::string contentType;
  Headers headers;
  int delayMs = 0;
  bool drop = false;  // never answer, keep the connection
  bool cut = false;   // close the connection without an answer
  int times = 1;      // -1: every request

  static FakeAnswer bed(const std::string& json, int status = 200) {
    FakeAnswer a;
    a.status = status;
    a.bedJson = json;
    return a;
  }
  static FakeAnswer withStatus(int status) {
    FakeAnswer a;
    a.status = status;
    return a;
  }

  std::string json() const {
    std::string j =
        "{\"status\": " + std::to_string(status) + ", \"delay_ms\": " + std::to_string(delayMs) +
        ", \"times\": " + std::to_string(times) + ", \"drop\": " + (drop ? "true" : "false") +
        ", \"cut\": " + (cut ? "true" : "false");
    if (!bedJson.empty())
      j += ", \"body_bed\": " + bedJson;
    else if (!text.empty())
      j += ", \"body_text\": " + jsonQuote(text);
    if (!contentType.empty()) j += ", \"content_type\": " + jsonQuote(contentType);
    j += ", \"headers\": {";
    for (size_t i = 0; i < headers.size(); i++)
      j += (i ? ", " : "") + jsonQuote(headers[i].first) + ": " + jsonQuote(headers[i].second);
    return j + "}}";
  }
};

// One request as the fake received it.
struct FakeRequest {
  int server = -1;
  std::string scheme, method, path, query, body;
  std::string clientCert;  // the common name of the TLS client's certificate
  Headers headers;
  // The decoded BED body in its JSON form; null when the body is not BED.
  plat::SharedPtr<plat::JsonValue> bed;

  // The first header of that name (any case), or null.
  const std::string* header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    return nullptr;
  }
  int headerCount(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
  }
};

class FakeCloud {
 public:
  // One server per entry: "https" (a leaf of the vendor CA), "https-client"
  // (the same, requiring a client certificate of the vendor CA, such as
  // "clientonly"), "https-other" (a leaf of another CA) or "http".
  // `program` may be a script that adds services and runs fakecloud.py's main;
  // `addr` is where every server and the control socket listen.
  explicit FakeCloud(const std::vector<std::string>& serves,
                     const std::string& program = HOSTED_TEST_DIR "/fakecloud/fakecloud.py",
                     const std::string& addr = "127.0.0.1") {
    FakeCloudPki& pki = FakeCloudPki::instance();
    if (std::system("command -v python3 > /dev/null") != 0) {
      error_ = "python3 is not installed";
      return;
    }
    if (!pki.ok()) {
      error_ = "the test PKI could not be made (openssl)";
      return;
    }
    std::vector<std::string> args = {"python3", program, "--addr", addr};
    for (const std::string& s : serves) {
      args.push_back("--serve");
      if (s == "http")
        args.push_back("http");
      else if (s == "https-client")
        args.push_back("https:" + pki.chainFile("signer") + ":" + pki.path("signer.key") + ":" +
                       pki.clientCaFile());
      else if (s == "https-other")
        args.push_back("https:" + pki.chainFile("other") + ":" + pki.path("other.key"));
      else
        args.push_back("https:" + pki.chainFile("signer") + ":" + pki.path("signer.key"));
    }
    start(args);
  }
  ~FakeCloud() { stop(); }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  bool ok() const { return pid_ > 0 && control_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  int port(int server) const { return ports_.at(size_t(server)); }
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(int server, const std::string& path = "") const {
    return schemes_.at(size_t(server)) + "://127.0.0.1:" + std::to_string(port(server)) + path;
  }

  // Queues answers for `method` ("*" any) and `path` (without the query,
  // "*" any) on one server (-1 any).
  bool script(const std::string& method, const std::string& path,
              const std::vector<FakeAnswer>& answers, int server = -1) {
    std::string j =
        "{\"op\": \"script\", \"method\": " + jsonQuote(method) + ", \"path\": " + jsonQuote(path);
    if (server >= 0) j += ", \"server\": " + std::to_string(server);
    j += ", \"answers\": [";
    for (size_t i = 0; i < answers.size(); i++) j += (i ? ", " : "") + answers[i].json();
    return ok(control(j + "]}"));
  }
  bool clear() { return ok(control("{\"op\": \"clear\"}")); }
  // One control operation that answers only whether it worked.
  bool op(const std::string& json) {
    auto reply = control(json);
    if (!ok(reply) && reply) error_ = plat::JsonValue::toString(*reply).c_str();
    return ok(reply);
  }

  // The services' tables (see test/fakecloud/services.py); JSON arguments
  // are in the fake's JSON form of BED values.
  bool discoverySet(const std::string& prefix, const std::string& servicesJson,
                    const std::string& auth = "") {
    return op("{\"op\": \"discovery_set\", \"prefix\": " + jsonQuote(prefix) + ", \"services\": " +
              servicesJson + (auth.empty() ? "" : ", \"auth\": " + jsonQuote(auth)) + "}");
  }
  // Every exclude list PUT to Discovery: [{"prefix", "name", "uris"}...].
  plat::SharedPtr<plat::JsonArray> discoveryExcludes() {
    auto reply = control("{\"op\": \"discovery_excludes\"}");
    if (!ok(reply)) return plat::SharedPtr<plat::JsonArray>();
    return plat::jsonAsObject(reply)->getArray("excludes");
  }
  bool regionSet(int server, const std::string& name, int delayMs) {
    return op("{\"op\": \"region_set\", \"server\": " + std::to_string(server) + ", \"name\": " +
              jsonQuote(name) + ", \"delay_ms\": " + std::to_string(delayMs) + "}");
  }
  // `configs`: {"N": ANSWER, ...} for GET path/N on one server.
  bool bootstrapSet(int server, const std::string& path, const std::string& configsJson) {
    return op("{\"op\": \"bootstrap_set\", \"server\": " + std::to_string(server) +
              ", \"path\": " + jsonQuote(path) + ", \"configs\": " + configsJson + "}");
  }
  // The fake's own reading of the client's seeded URL order (see
  // services.py): `requestJson` holds the fields after "op".
  std::vector<std::string> bootstrapOrder(const std::string& requestJson) {
    std::vector<std::string> out;
    auto reply = control("{\"op\": \"bootstrap_order\", " + requestJson + "}");
    if (!ok(reply)) return out;
    for (const auto& e : plat::jsonAsObject(reply)->getArray("order")->elements())
      out.push_back(e->asString().c_str());
    return out;
  }
  bool auditSet(int status) {
    return op("{\"op\": \"audit_set\", \"status\": " + std::to_string(status) + "}");
  }
  // Failed TLS handshakes seen by one server.
  int tlsFailures(int server) {
    auto reply = control("{\"op\": \"tls_failures\"}");
    if (!ok(reply)) return -1;
    auto failures = plat::jsonAsObject(plat::jsonAsObject(reply)->get("failures"));
    auto n = failures->getOptional(std::to_string(server).c_str());
    return n ? n->asNumber().asInt() : 0;
  }
  std::vector<FakeRequest> log() {
    std::vector<FakeRequest> out;
    auto reply = control("{\"op\": \"log\"}");
    if (!ok(reply)) return out;
    auto entries = plat::jsonAsObject(reply)->getArray("log");
    for (const auto& e : entries->elements()) {
      plat::JsonObject& o = e->asObject();
      FakeRequest r;
      r.server = o.get("server")->asNumber().asInt();
      r.scheme = o.get("scheme")->asString().c_str();
      r.method = o.get("method")->asString().c_str();
      r.path = o.get("path")->asString().c_str();
      r.query = o.get("query")->asString().c_str();
      for (const auto& h : o.getArray("headers")->elements()) {
        auto pair = plat::jsonAsArray(h);
        r.headers.emplace_back(pair->get(0)->asString().c_str(), pair->get(1)->asString().c_str());
      }
      plat::MBuf<unsigned char> body;
      if (plat::base64Decode(o.get("body_b64")->asString().c_str(), &body))
        r.body.assign(reinterpret_cast<const char*>(body.data()), size_t(body.length()));
      r.bed = o.getOptional("body");
      if (auto cn = o.getOptional("client_cert")) r.clientCert = cn->asString().c_str();
      out.push_back(std::move(r));
    }
    return out;
  }

  // One control message and its reply (null when the fake did not answer);
  // for the operations that services add.
  plat::SharedPtr<plat::JsonValue> control(const std::string& line) {
    // One message per line: JSON's own line breaks are blanks.
    std::string message = line;
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    std::string reply = loopbackExchange(control_, message + "\n", true);
    if (reply.empty()) return nullptr;
    try {
      return plat::JsonValue::parse(reply.data(), int(reply.size()));
    } catch (const plat::Exception&) {
      return nullptr;
    }
  }

 private:
  static bool ok(const plat::SharedPtr<plat::JsonValue>& reply) {
    if (!reply) return false;
    auto okValue = plat::jsonAsObject(reply)->getOptional("ok");
    return okValue && okValue->asBool().value();
  }

  void start(const std::vector<std::string>& args) {
    std::string line = os::test::startReadingFirstLine(args, &pid_);
    try {
      auto ready = plat::jsonAsObject(plat::JsonValue::parse(line.data(), int(line.size())));
      control_ = ready->get("control")->asNumber().asInt();
      for (const auto& s : ready->getArray("servers")->elements()) {
        plat::JsonObject& o = s->asObject();
        schemes_.push_back(o.get("scheme")->asString().c_str());
        ports_.push_back(o.get("port")->asNumber().asInt());
      }
    } catch (const plat::Exception& e) {
      error_ = std::string("the fake cloud did not start: ") + e.str();
      stop();
    }
  }
  void stop() {
    os::test::stopChild(pid_);
    control_ = 0;
    ports_.clear();
  }

  pid_t pid_ = -1;
  int control_ = 0;
  std::vector<std::string> schemes_;
  std::vector<int> ports_;
  std::string error_;
};

// A test suite whose tests share one fake cloud serving `Suite::serves()`;
// each test starts with the fake cleared, and is skipped without it.
template <typename Suite>
class FakeCloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    os::AppInfo::setApp("hostedtest");
    fake = new FakeCloud(Suite::serves());
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    if (!fake->ok()) GTEST_SKIP() << fake->error();
    ASSERT_TRUE(fake->clear());
  }

  static inline FakeCloud* fake = nullptr;
};

// A cloud context for tests: credentials set directly, the test vendor CA
// (or another root) as the only trust.
class FakeCloudContext : public HostedRequestContext {
 public:
  explicit FakeCloudContext(const std::string& root = "ca")
      : trust_(FakeCloudPki::instance().trust(root)) {}

  Credentials requestCredentials() const override {
    Credentials c;
    c.principalName = text(name);
    c.principalPassword = text(password);
    c.principalToken = text(token);
    c.businessOperationId = businessOperationId.c_str();
    return c;
  }
  ssl::SslTrustManager* vendorTrustManager() const override { return trust_.get(); }
  const plat::MBuf<unsigned char>& tlsClientCertificate() const override { return cert; }
  const plat::MBuf<unsigned char>& tlsClientKey() const override { return key; }

  // Empty texts stand for null.
  std::string name, password, token;
  std::string businessOperationId = "5a0c9b51-1d1e-4f7c-9d55-7f7c3c2f0b10";
  plat::MBuf<unsigned char> cert, key;

 private:
  static const char* text(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
  std::unique_ptr<ssl::SslTrustManager> trust_;
};

}  // namespace test
}  // namespace hosted
