/*
 * Checks the HAR document by reading back its JSON tree, using a fake request that is already
 * complete and needs no network. One test adds two pages and two entries, the first on a new
 * connection and the second on a reused one, and compares ids, times, sizes and masked headers.
 * The other checks which header names count as secret. The fake's setters do nothing; the test
 * changes its fields directly.
 */
#include "kqcore/base/http/HarDocument.h"

#include <gtest/gtest.h>

#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Date.h"

namespace http {
namespace {

// A completed request with chosen times and headers.
struct DoneRequest : HttpRequest {
  void setTimeout(int) override {}
  void setBasicAuth(const char*, const char*) override {}
  void setMaxResponseSize(int) override {}
  void setHeader(const char*, const char*) override {}
  void setBody(const char*, const plat::MBuf<unsigned char>&) override {}
  void closeIfNewConnection() override {}
  void start(HttpCallback*) override {}
  unsigned state() const override { return kComplete; }
  const char* url() const override { return "https://h.example/p?q=1"; }
  const char* method() const override { return "POST"; }
  const plat::MBuf<unsigned char>& requestBody() const override { return body; }
  // Request and response share one map, so a secret placed in it would also show up if the request
  // headers were logged unmasked.
  const HttpHeaderMap& requestHeaders() const override { return headers; }
  plat::Time startTime() const override { return tStart; }
  plat::Time connectTime() const override { return tConnect; }
  plat::Time sendTime() const override { return tSend; }
  plat::Time endTime() const override { return tEnd; }
  int status() const override { return 200; }
  const HttpHeaderMap& responseHeaders() const override { return headers; }
  plat::SharedPtr<plat::MBuf<unsigned char>> responseBody() const override { return response; }
  int progress(int*) const override { return 0; }

  // The request body has 3 bytes and the response 7, so that mixing them up would show.
  plat::MBuf<unsigned char> body{3};
  HttpHeaderMap headers;
  plat::SharedPtr<plat::MBuf<unsigned char>> response{new plat::MBuf<unsigned char>(7)};
  // In 100-ns units: connecting begins 20 ms after the start, sending 30 ms later, and the end
  // follows after another 100 ms.
  plat::Time tStart = 1000000, tConnect = 1200000, tSend = 1500000, tEnd = 2500000;
};

// The named member must exist and be an object, as the result of get is used directly.
const plat::JsonObject& member(const plat::JsonObject& o, const char* name) {
  return o.get(name)->asObject();
}

int64_t number(const plat::JsonObject& o, const char* name) {
  return o.get(name)->asNumber().value();
}

std::string text(const plat::JsonObject& o, const char* name) {
  return o.get(name)->asString().c_str();
}

TEST(HarDocument, PagesAndEntries) {
  // The names must be set before the document is made, because its constructor reads the display
  // name.
  os::AppInfo::setApp("httptest");
  os::AppInfo::setDisplayName("Test App");
  // A local document, unlike instance(), starts without pages, so the first id is client_0.
  HarDocument doc;
  // The added 6780000 units are 678 ms, which must appear as .678 in the page's start time.
  EXPECT_EQ(doc.addPage(plat::makeTime(2025, 1, 2, 3, 4, 5) + 6780000), plat::String("client_0"));
  EXPECT_EQ(doc.addPage(0), plat::String("client_1"));
  const plat::JsonObject& log = member(doc, "log");
  EXPECT_EQ(text(log, "version"), "1.2");
  const plat::JsonObject& page = log.get("pages")->asArray().get(0)->asObject();
  EXPECT_EQ(text(page, "startedDateTime"), "2025-01-02T03:04:05.678+00:00");
  EXPECT_EQ(text(page, "title"), "Test App, client 0");

  DoneRequest fresh;
  fresh.headers[plat::String("Set-Cookie")] = plat::String("session=secret");
  fresh.headers[plat::String("X-Other")] = plat::String("shown");
  doc.addEntry("client_0", fresh);
  DoneRequest reused;
  // This makes addEntry treat the connection as reused.
  reused.tConnect = -1;
  reused.headers[plat::String("Content-Type")] = plat::String("application/json");
  doc.addEntry("client_0", reused);

  const plat::JsonArray& entries = log.get("entries")->asArray();
  ASSERT_EQ(entries.size(), 2);
  const plat::JsonObject& e0 = entries.get(0)->asObject();
  EXPECT_EQ(text(e0, "pageref"), "client_0");
  EXPECT_EQ(number(e0, "time"), 150);  // end - start
  EXPECT_EQ(number(member(e0, "timings"), "blocked"), 20);
  EXPECT_EQ(number(member(e0, "timings"), "connect"), 30);
  EXPECT_EQ(number(member(e0, "timings"), "wait"), 100);
  EXPECT_EQ(number(member(e0, "request"), "bodySize"), 3);
  EXPECT_EQ(text(member(member(e0, "response"), "content"), "mimeType"), "text/plain");
  EXPECT_EQ(number(member(e0, "response"), "bodySize"), 7);
  const plat::JsonArray& headers = member(e0, "response").get("headers")->asArray();
  ASSERT_EQ(headers.size(), 2);
  // Set-Cookie precedes X-Other both by insertion and by name, so these indexes hold for either
  // order.
  EXPECT_EQ(text(headers.get(0)->asObject(), "name"), "Set-Cookie");
  EXPECT_EQ(text(headers.get(0)->asObject(), "value"), "***");
  EXPECT_EQ(text(headers.get(1)->asObject(), "value"), "shown");
  // Searching the whole text also catches the value if it turns up outside the response headers.
  EXPECT_EQ(std::string(plat::JsonValue::toString(doc).c_str()).find("secret"), std::string::npos);

  const plat::JsonObject& e1 = entries.get(1)->asObject();
  EXPECT_EQ(number(member(e1, "timings"), "connect"), -1);
  EXPECT_EQ(number(member(e1, "timings"), "blocked"), 50);  // send - start
  EXPECT_EQ(text(member(member(e1, "response"), "content"), "mimeType"), "application/json");
}

TEST(HarDocument, SecretHeaders) {
  // The mixed spellings show that letter case does not matter.
  for (const char* name : {"authorization", "Proxy-Authorization", "COOKIE", "Set-Cookie"})
    EXPECT_TRUE(isSecretHeader(name)) << name;
  EXPECT_FALSE(isSecretHeader("Content-Type"));
}

}  // namespace
}  // namespace http
