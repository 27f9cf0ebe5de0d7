#include "kqcore/base/http/native/NativeHttpRequest.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"

namespace http {
namespace {

using httptest::Answer;
using httptest::split;

size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Records the outcome of one request.
struct Outcome : HttpCallback {
  bool acceptStatus(HttpRequest*, int status) override { return refuse != std::to_string(status); }
  void requestComplete(HttpRequest* r) override {
    calls++;
    complete = true;
    auto body = r->responseBody();
    this->body.assign(reinterpret_cast<const char*>(body->data()), size_t(body->length()));
    status = r->status();
    if (after) after(r);
  }
  void requestFailed(HttpRequest* r, const plat::Exception& e) override {
    calls++;
    error = e.str();
    type = e.type();
    if (after) after(r);
  }
  std::string refuse;  // status codes (as text) to refuse
  int calls = 0;
  bool complete = false;
  int status = 0;
  std::string body, error, type;
  std::function<void(HttpRequest*)> after;
};

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { os::AppInfo::setApp("httptest"); }

  // Runs a request to completion; the request stays for inspection.
  std::unique_ptr<HttpRequest> run(const char* method, const std::string& path,
                                   const std::function<void(HttpRequest*)>& setup = nullptr) {
    std::unique_ptr<HttpRequest> r(client.createRequest(method, server.url(path).c_str()));
    if (setup) setup(r.get());
    outcome = Outcome();
    r->start(&outcome);
    EXPECT_EQ(outcome.calls, 0);  // never inside start
    EXPECT_TRUE(iotest::runUntil(loop, [&] { return outcome.calls > 0; }));
    for (int i = 0; i < 3; i++) loop.processEvents(5);
    EXPECT_EQ(outcome.calls, 1);
    return r;
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  httptest::HttpTestServer server;
  NativeHttpClient client{nullptr};
  Outcome outcome;
};

TEST_F(HttpRequestTest, SendsTheMinimalRequestAndReusesTheConnection) {
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto first = run("GET", "/");
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.body, "hello");
  EXPECT_GE(first->connectTime(), 1);
  EXPECT_EQ(client.pool().idleCount(), 1);
  auto second = run("GET", "/a b/%41?q=x y");
  EXPECT_EQ(outcome.body, "ok");
  EXPECT_EQ(second->connectTime(), -1);
  EXPECT_STREQ(second->url(),
               ("http://127.0.0.1:" + std::to_string(server.port) + "/a%20b/%41?q=x%20y").c_str());

  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  std::string host = "127.0.0.1:" + std::to_string(server.port);
  std::string ua = userAgent().c_str();
  EXPECT_EQ(got[0].request,
            "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + ua + "\r\n\r\n");
  EXPECT_EQ(got[1].request.substr(0, got[1].request.find("\r\n")),
            "GET /a%20b/%41?q=x%20y HTTP/1.1");
}

TEST_F(HttpRequestTest, BackToBackRequestsShareOneConnection) {
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
  std::unique_ptr<HttpRequest> a(client.createRequest("GET", server.url().c_str()));
  std::unique_ptr<HttpRequest> b(client.createRequest("GET", server.url().c_str()));
  Outcome oa, ob;
  a->start(&oa);
  b->start(&ob);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return oa.calls > 0 && ob.calls > 0; }));
  EXPECT_EQ(oa.body, "1");
  EXPECT_EQ(ob.body, "2");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(b->connectTime(), -1);
}

TEST_F(HttpRequestTest, ReadsEveryFramingInAnySplit) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    std::string body;
    std::string header;  // "Name=value" expected among the response headers
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length:  11 \r\n\r\nhello world", "hello world",
       ""},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0x6\r\n world\r\n"
       "0\r\nX-Trailer: yes\r\n\r\n",
       "hello world", "X-Trailer=yes"},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", "", ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "", ""},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {1u, 3u, 1000u}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      server.add(split(c.answer, step));
      auto r = run(c.method, "/x");
      ASSERT_TRUE(outcome.complete) << outcome.error;
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(r->state(), HttpRequest::kComplete);
      if (!c.header.empty()) {
        size_t eq = c.header.find('=');
        EXPECT_STREQ(findHeader(r->responseHeaders(), c.header.substr(0, eq).c_str()),
                     c.header.substr(eq + 1).c_str());
      }
    }
  }
  // Every answer above left its connection reusable: one connection served all.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpRequestTest, ResponseHeaderIsFoundByNameInAnyCase) {
  server.add(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Mixed-Case: v1\r\n"
      "Content-Length: 2\r\n\r\nok");
  auto r = run("GET", "/");
  ASSERT_TRUE(outcome.complete) << outcome.error;
  struct {
    const char* name;
    const char* value;
  } cases[] = {{"Content-Type", "text/plain"}, {"content-type", "text/plain"},
               {"X-MIXED-CASE", "v1"},         {"x-mixed-case", "v1"},
               {"Content-Typ", nullptr},       {"X-Absent", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = r->getResponseHeader(c.name);
    if (c.value)
      EXPECT_STREQ(got, c.value);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST_F(HttpRequestTest, Http10AnswerIsNotPooled) {
  server.add("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  run("GET", "/");
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(client.pool().idleCount(), 0);
}

TEST_F(HttpRequestTest, BadAnswersFail) {
  struct Case {
    std::string answer;
    bool closeAfter;
    int maxSize;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nbody", true, -1,
       "Error reading response: Unsupported response: no length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, -1,
       "Error reading response: Unsupported response: no length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, -1,
       "Error reading response: Unsupported Transfer-Encoding: gzip, chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", false,
       -1, "Error reading response: Unsupported chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", false, -1,
       "Error reading response: Invalid chunked encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(130, '0') + "\r\n",
       false, -1, "Error reading response: Chunk size too long"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false, 10,
       "Error reading response: Maximum body size of 10 bytes exceeded"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
       "\r\n5\r\nworld\r\n0\r\n\r\n",
       false, 10, "Error reading response: Maximum body size of 10 bytes exceeded"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", false, -1,
       "Error reading response: Line exceeds maximum length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, -1,
       "Error reading response: End of"},
      {"HTTP/1.1 2000 Odd\r\n\r\n", false, -1, "Error reading response: Bad first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.add(split(c.answer, c.answer.size() > 1000 ? 1000 : 7, c.closeAfter));
    auto r = run("GET", "/", [&](HttpRequest* r) {
      if (c.maxSize >= 0) r->setMaxResponseSize(c.maxSize);
    });
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
    EXPECT_EQ(r->state(), HttpRequest::kFailed);
    // A failed exchange never leaves its connection in the pool.
    EXPECT_EQ(client.pool().idleCount(), 0);
  }
}

TEST_F(HttpRequestTest, AnnouncedLengthReservesNothing) {
  // A huge announcement, then a trickle: the buffer holds what arrived.
  Answer a = split("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nabcde", 1000);
  a.slices.push_back("");
  server.add(a);
  std::unique_ptr<HttpRequest> r(client.createRequest("GET", server.url().c_str()));
  size_t before = allocatedBytes();
  r->start(&outcome);
  int total = 0;
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return r->progress(&total) == 5; }));
  EXPECT_EQ(total, 1000000000);
  EXPECT_LT(allocatedBytes(), before + (16u << 20));
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(HttpRequestTest, SlowAnswerCompletesAndSilenceTimesOut) {
  Answer slow = split("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow", 4);
  slow.pauseMs = 30;
  server.add(slow);
  run("GET", "/");
  EXPECT_EQ(outcome.body, "slow");

  Answer silent;
  silent.silent = true;
  server.add(silent);
  auto r = run("GET", "/", [](HttpRequest* r) { r->setTimeout(200); });
  EXPECT_EQ(outcome.error, "Timed out fetching resource");
  EXPECT_EQ(r->state(), HttpRequest::kFailed);
}

TEST_F(HttpRequestTest, RefusedStatusIsAnHttpError) {
  server.add("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto r = run("GET", "/", [&](HttpRequest*) {});
  EXPECT_TRUE(outcome.complete);  // accepted by default

  server.add("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  std::unique_ptr<HttpRequest> refused(client.createRequest("GET", server.url().c_str()));
  Outcome o;
  o.refuse = "404";
  refused->start(&o);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return o.calls > 0; }));
  EXPECT_EQ(o.error, "HTTP status 404 (Not Found)");
  EXPECT_EQ(o.type, "HttpStatus404");
  EXPECT_EQ(refused->state(), HttpRequest::kRefused);
}

TEST_F(HttpRequestTest, PostsItsBody) {
  server.add("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  std::string payload(100000, 'p');
  run("POST", "/upload", [&](HttpRequest* r) {
    r->setBody("text/plain",
               plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(payload.data()),
                                         int(payload.size())));
    r->setHeader("X-Custom", "1");
  });
  EXPECT_EQ(outcome.status, 201);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].request.find("\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\n"),
            std::string::npos);
  EXPECT_NE(got[0].request.find("\r\nX-Custom: 1\r\n"), std::string::npos);
  EXPECT_EQ(got[0].request.substr(got[0].request.size() - payload.size()), payload);
}

TEST_F(HttpRequestTest, RefusesTextsThatWouldChangeTheMessage) {
  std::unique_ptr<HttpRequest> r(client.createRequest("GET", server.url().c_str()));
  EXPECT_THROW(r->setHeader("X", "a\r\nInjected: 1"), plat::Exception);
  EXPECT_THROW(r->setHeader("X\r\nY", "1"), plat::Exception);
  EXPECT_THROW(r->setHeader("Bad Name", "1"), plat::Exception);
  EXPECT_THROW(r->setHeader("Content-Length", "0"), plat::Exception);
  EXPECT_THROW(r->setHeader("Proxy-Authorization", "Basic eDp5"), plat::Exception);
  EXPECT_THROW(client.createRequest("GE T", server.url().c_str()), plat::Exception);
  EXPECT_THROW(client.createRequest("GET\r\n", server.url().c_str()), plat::Exception);
  EXPECT_THROW(client.createRequest("GET", "http://a b/"), plat::Exception);
  EXPECT_THROW(client.createRequest("GET", "http://host/#frag"), plat::Exception);
  // Schemes this client does not serve are errors, never aborts.
  EXPECT_THROW(client.createRequest("GET", "ftp://host/"), plat::Exception);
  EXPECT_THROW(client.createRequest("GET", "https://host/"), plat::Exception);
}

TEST_F(HttpRequestTest, BasicCredentialsNeverGoOverPlainHttp) {
  auto r = run("GET", "/", [](HttpRequest* r) { r->setBasicAuth("user", "secret"); });
  EXPECT_EQ(outcome.error, "Refusing to send Basic credentials over plain HTTP");
  std::unique_ptr<HttpRequest> fromUrl(client.createRequest(
      "GET", ("http://user:secret@127.0.0.1:" + std::to_string(server.port) + "/").c_str()));
  EXPECT_STREQ(findHeader(fromUrl->requestHeaders(), "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  outcome = Outcome();
  fromUrl->start(&outcome);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.error, "Refusing to send Basic credentials over plain HTTP");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpRequestTest, ConnectFailureIsReported) {
  int port = 0;
  ::close(httptest::listenLoopback(&port));  // nothing listens there now
  std::unique_ptr<HttpRequest> r(
      client.createRequest("GET", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str()));
  r->start(&outcome);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.error.rfind("Error connecting: ", 0), 0u) << outcome.error;
  EXPECT_EQ(r->state(), HttpRequest::kFailed);
}

TEST_F(HttpRequestTest, DestroyingARunningRequestReportsNothing) {
  Answer silent;
  silent.silent = true;
  server.add(silent);
  std::unique_ptr<HttpRequest> r(client.createRequest("GET", server.url().c_str()));
  r->start(&outcome);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return server.received().size() == 1; }));
  r.reset();
  for (int i = 0; i < 5; i++) loop.processEvents(10);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(client.pool().idleCount(), 0);
}

TEST_F(HttpRequestTest, TimeoutCountsFromItsStart) {
  Answer silent;
  silent.silent = true;
  server.add(silent);
  std::unique_ptr<HttpRequest> r(client.createRequest("GET", server.url().c_str()));
  r->setTimeout(60000);
  r->start(&outcome);
  // Shortening a running time-out keeps what has elapsed counted.
  r->setTimeout(100);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.error, "Timed out fetching resource");
}

}  // namespace
}  // namespace http
