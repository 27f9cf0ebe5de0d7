/*
 * Runs real requests against a fake cloud on the local machine and checks both ends of the
 * exchange. A typical test scripts the fake's answers, sets credentials or parameters, starts a
 * request and turns the event loop until the Owner has recorded an outcome. It then compares that
 * record with the fake's log of what arrived. The fixture shares one loop, context, client and
 * Owner within a test, so tables of cases clear the fake and reset the Owner before each row. Dump
 * tests also route the log into a capture and search it for secrets in several encodings. Pure
 * helpers such as HostedUri and the time-out arithmetic are tested without the fake.
 */
#include "libs/hosted/HostedRequest.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedFormat.h"
#include "libs/hosted/HostedTestUtil_test.h"
#include "libs/hosted/HostedUri.h"

namespace hosted {
namespace {

using test::FakeAnswer;
using test::FakeCloudContext;
using test::FakeRequest;
using test::ScopedParam;

// Used both to build expected Authorization values and to search dumps for the encoded form of a
// secret.
std::string b64(const std::string& s) {
  return plat::base64Encode(int(s.size()), reinterpret_cast<const unsigned char*>(s.data()))
      .c_str();
}

// Every log line of every source while it is routed.
class LogCapture : public plat::LogDest {
 public:
  // The object is created on first use and never deleted, so a log line written late in the
  // process still finds a live destination.
  static LogCapture& instance() {
    static LogCapture* c = new LogCapture;
    return *c;
  }
  void write(int, const char* src, const char* text) override {
    // Lines may come from several threads; the lock keeps two appends from running into each
    // other.
    plat::Lock l(mutex_);
    all += std::string(src) + ": " + text + "\n";
  }
  std::string all;

 private:
  LogCapture() : plat::LogDest("hostedcap") {}
  plat::Mutex mutex_;
};

// Routes the log to the capture for the lifetime of this object. Text is collected in the one
// shared LogCapture, so two of these must not overlap: the second would clear what the first had
// gathered.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    // Calling instance() first also creates the destination, so the name "hostedcap" exists before
    // the route below refers to it.
    LogCapture::instance().all.clear();
    // The destructor takes the setting away with the same 60, so the two numbers have to stay
    // equal.
    plat::LogSrc::logParam().setParam("*:hostedcap:110", 60);
  }
  ~ScopedLogCapture() { plat::LogSrc::logParam().unsetParam(60, true); }
  // A reference into the shared capture, which the next ScopedLogCapture empties. Copy the text if
  // it is needed after that.
  const std::string& text() const { return LogCapture::instance().all; }
};

// The owner of one request: records its one outcome.
struct Owner : HostedRequestCallback {
  void requestComplete(HostedRequest* r, const plat::MBuf<unsigned char>& b,
                       const char* type) override {
    // Both outcomes raise the same counter, so a request that reported success and then failure
    // would show as 2.
    calls++;
    complete = true;
    body.assign(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
    // The marker keeps a null content type apart from an empty one in the comparisons.
    contentType = type ? type : "<null>";
    elapsed = r->elapsedMs();
    // This has to stay the last step: the hook may delete the request, after which `r` must not be
    // touched.
    if (after) after();
  }
  void requestFailed(HostedRequest* r, const plat::Exception& e) override {
    calls++;
    error = e.str();
    // A HostedException brings its own code and kind, as with the refusal of an insecure URL.
    // Other errors get their code further down, by wrapping them as a discovery failure.
    if (auto* h = dynamic_cast<const HostedException*>(&e)) {
      hosted = true;
      code = h->code();
      kind = h->kind();
    }
    if (auto* h = dynamic_cast<const http::HttpError*>(&e)) status = h->status;
    // What the owner's service makes of it at its boundary.
    if (!hosted) code = HostedException(HostedException::kDiscovery, e, nullptr).code();
    // Read before the hook runs, for the same reason as in requestComplete.
    elapsed = r->elapsedMs();
    if (after) after();
  }
  bool acceptStatus(HostedRequest* r, int s) override {
    // An empty set means the interface's default, which takes 200 alone. A set that is not empty
    // replaces that default, so {307} refuses a 200 and a test that wants both must list both.
    return accept.empty() ? HostedRequestCallback::acceptStatus(r, s) : accept.count(s) > 0;
  }

  std::set<int> accept;
  std::function<void()> after;
  int calls = 0;
  bool complete = false, hosted = false;
  std::string body, contentType, error, code;
  // `status` is filled from an HttpError and stays 0 for success and for transport failures;
  // `elapsed` stays -1 until an outcome arrives.
  int status = 0, elapsed = -1;
  HostedException::Kind kind = HostedException::kNoError;
};

plat::MBuf<unsigned char> bytesOf(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

class HostedRequestTest : public test::FakeCloudSuite<HostedRequestTest> {
 public:
  // The positions here are the server numbers of the enum below, so a new server goes at the end
  // of both.
  static std::vector<std::string> serves() {
    return {"https", "http", "https-other", "https-client"};
  }

 protected:
  enum { kHttps = 0, kHttp = 1, kOtherCa = 2, kClientAuth = 3 };

  // Builds a request that reports to the fixture's `owner` and uses its context. `via` replaces
  // the client, for instance to get another dump format, while the context stays the same.
  std::unique_ptr<HostedRequest> make(const std::string& url, bool authenticate,
                                      const char* method = "GET", const std::string& body = "",
                                      HostedClient* via = nullptr,
                                      HostedException::Kind kind = HostedException::kDiscovery) {
    try {
      return std::make_unique<HostedRequest>(via ? *via : client, url.c_str(), &owner, *context,
                                             authenticate, method, bytesOf(body), bedContentType,
                                             kind);
    } catch (const plat::Exception& e) {
      // Records which URL was refused before the exception ends the test. The rethrow is needed
      // because there is no request to return.
      ADD_FAILURE() << url << ": " << e.str();
      throw;
    }
  }
  // Starts the request and runs the loop until its one outcome.
  void run(HostedRequest* r, Owner& o) {
    // `o` must be the callback the request was built with, otherwise the wait below ends in its
    // time limit.
    r->start();
    EXPECT_EQ(o.calls, 0);  // never inside start
    // The 30 seconds guard against a hang and lie well above the time-outs under test. A failed
    // ASSERT leaves run() but not the calling test, which goes on to its own checks.
    ASSERT_TRUE(iotest::runUntil(
        loop, [&] { return o.calls > 0; }, 30000));
    // A few more rounds give a wrong second outcome the chance to arrive before the count is
    // checked.
    for (int i = 0; i < 3; i++) loop.processEvents(5);
    EXPECT_EQ(o.calls, 1);
  }
  void run(HostedRequest* r) { run(r, owner); }

  // Encodes a map with a single text entry, the smallest body that the fake can decode and the
  // tests can recognise.
  static std::string bedBody(const char* key, const char* value) {
    BedMap m;
    m.setString(key, value);
    plat::MBuf<unsigned char> b = encodeBed(m);
    return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
  }

  // The order of these members matters. The client is built from the context and so follows it,
  // and since members are destroyed in reverse, the client goes before the loop does. Requests are
  // locals of the tests and are gone before either.
  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::SharedPtr<FakeCloudContext> context{new FakeCloudContext};
  HostedClient client{context, bedFormatCallback};
  Owner owner;
};

// The version segment "1.6" is added to the base in each row. A null first segment adds nothing
// after it, whereas an empty one still adds its slash. The first query is joined with "?" and
// later ones with "&", so {"a", -1} and {"b", 2} give "?a=-1&b=2".
TEST(HostedUriTest, BuildsServiceUrls) {
  struct Case {
    const char* first;
    std::vector<const char*> paths;
    std::vector<std::pair<const char*, int>> queries;
    const char* want;
  } cases[] = {
      {"peer", {}, {{"timeout", 25}}, "https://r.test/x/1.6/peer?timeout=25"},
      {nullptr, {}, {}, "https://r.test/x/1.6"},
      {"", {}, {}, "https://r.test/x/1.6/"},
      {"service", {"stun"}, {}, "https://r.test/x/1.6/service/stun"},
      {nullptr, {"audit"}, {{"a", -1}, {"b", 2}}, "https://r.test/x/1.6/audit?a=-1&b=2"},
      {"a b", {"c&d"}, {}, "https://r.test/x/1.6/a b/c&d"},  // nothing is escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HostedUri uri("https://r.test/x", c.first);
    for (const char* p : c.paths) uri.addPath(p);
    for (auto& q : c.queries) uri.addQuery(q.first, q.second);
    EXPECT_STREQ(uri.str(), c.want);
    // This compares pointers, not characters: both calls must return the same buffer, so a
    // caller's pointer stays good after a second str().
    EXPECT_EQ(uri.str(), uri.str());  // built once
  }
}

TEST(HostedUriTest, ChangingABuiltUrlIsFatal) {
  HostedUri uri("https://r.test", "peer");
  // str() fixes the URL. The two death checks depend on this call, because adding parts is allowed
  // until then. Each check runs in a child process, so the first does not end the test.
  uri.str();
  EXPECT_DEATH(uri.addPath("x"), "!str");
  EXPECT_DEATH(uri.addQuery("x", 1), "!str");
}

// The seconds rows sit on both sides of the cap: 2147483 s gives 2147483000 ms, which still fits
// an int, while 2147484 s would give 2147484000, above INT_MAX, and is capped.
TEST(HostedRequestTimeTest, TimeoutsAndTheLongPollMargin) {
  struct {
    int seconds, ms;
  } plain[] = {{15, 15000}, {0, 0}, {2147483, 2147483000}, {2147484, INT_MAX}, {INT_MAX, INT_MAX}};
  for (auto& c : plain) EXPECT_EQ(HostedRequest::requestTimeoutMs(c.seconds), c.ms) << c.seconds;
  // The rows fit a margin of 15000 ms plus a quarter of the poll, at most 30000. A poll of 20000
  // gets 15000 + 5000 and ends at 40000; 59999 gets 15000 + 14999 and ends at 89998; from 60000 on
  // the margin stays at 30000.
  struct {
    int poll, ms;
  } polls[] = {{240000, 270000}, {20000, 40000}, {0, 15000},
               {60000, 90000},   {59999, 89998}, {INT_MAX, INT_MAX}};
  for (auto& c : polls) EXPECT_EQ(HostedRequest::longPollTimeoutMs(c.poll), c.ms) << c.poll;
}

TEST_F(HostedRequestTest, EveryRequestCarriesTheStandardHeaders) {
  // One answer for whichever request comes first. The GET uses it up, so the PUT below meets the
  // fake's default 404.
  ASSERT_TRUE(fake->script("*", "*", {FakeAnswer::bed(R"({"any/name": "ok"})")}));
  auto get = make(fake->url(kHttps, "/1.6/service/discovery"), false);
  run(get.get());
  ASSERT_TRUE(owner.complete) << owner.error;
  EXPECT_EQ(owner.contentType, bedContentType);

  // The second request reports to an owner of its own, because `owner` already holds the outcome
  // of the first and its count must stay at 1.
  Owner second;
  std::string body = bedBody("any/name", "server-1");
  auto put =
      std::make_unique<HostedRequest>(client, fake->url(kHttps, "/1.6/peer").c_str(), &second,
                                      *context, false, "PUT", bytesOf(body), bedContentType);
  run(put.get(), second);
  EXPECT_EQ(second.status, 404) << second.error;  // the fake's default, refused by the owner

  auto log = fake->log();
  ASSERT_EQ(log.size(), 2u);
  // The form of a random UUID: the third group begins with the version digit 4 and the fourth with
  // one of 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> actions;
  for (const FakeRequest& r : log) {
    SCOPED_TRACE(r.method);
    ASSERT_NE(r.header("Korvane-Business-Operation-ID"), nullptr);
    EXPECT_EQ(*r.header("Korvane-Business-Operation-ID"), context->businessOperationId);
    ASSERT_EQ(r.headerCount("Korvane-API-Action-ID"), 1);
    EXPECT_TRUE(std::regex_match(*r.header("Korvane-API-Action-ID"), uuid4))
        << *r.header("Korvane-API-Action-ID");
    // The set drops duplicates, so its size shows whether the two identifiers differ.
    actions.insert(*r.header("Korvane-API-Action-ID"));
    ASSERT_NE(r.header("Accept"), nullptr);
    EXPECT_EQ(*r.header("Accept"), "application/vnd.korvane.bed, application/json, */*;q=0.5");
    EXPECT_EQ(r.header("Authorization"), nullptr);
  }
  EXPECT_EQ(actions.size(), 2u);  // fresh for each request
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/1.6/service/discovery");
  // The request was given a content type, yet a GET with an empty body must not announce one.
  EXPECT_EQ(log[0].header("Content-Type"), nullptr);
  EXPECT_EQ(log[1].method, "PUT");
  ASSERT_NE(log[1].header("Content-Type"), nullptr);
  EXPECT_EQ(*log[1].header("Content-Type"), "application/vnd.korvane.bed");
  EXPECT_EQ(log[1].body, body);
  ASSERT_TRUE(log[1].bed);
  EXPECT_STREQ(plat::jsonAsObject(log[1].bed)->get("any/name")->asString(), "server-1");
}

// The token decides the scheme. With a token the header is Bearer and the name is not used; a
// password is then appended after a colon in base64, whose alphabet has no colon, so the two parts
// can be told apart. Without a token the header is Basic over "name:password", and an empty name
// leaves the leading colon. A name alone gives no header even when authentication is asked for.
TEST_F(HostedRequestTest, AuthorizationFormsOfTheContext) {
  struct Case {
    const char* name;
    std::string user, password, token;
    bool authenticate;
    std::string want;  // empty: no Authorization header
  } cases[] = {
      {"token", "", "", "tok-1", true, "Bearer tok-1"},
      {"token and password", "u", "pw:1", "tok-2", true, "Bearer tok-2:" + b64("pw:1")},
      {"password", "server@x", "pw-2", "", true, "Basic " + b64("server@x:pw-2")},
      {"password without name", "", "pw-3", "", true, "Basic " + b64(":pw-3")},
      {"nothing", "u", "", "", true, ""},
      {"not asked", "u", "pw-4", "tok-4", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log and the scripts of the row before, so that the single log entry below
    // belongs to this row.
    ASSERT_TRUE(fake->clear());
    // Answered at once: the fake's own service on this path is a long poll.
    ASSERT_TRUE(fake->script("POST", "/1.6/peer", {FakeAnswer::bed(R"({"any/name": "ok"})")}));
    // Client and context live through all rows and only the context's values change, so
    // credentials remembered from an earlier request would fail the next row.
    context->name = c.user;
    context->password = c.password;
    context->token = c.token;
    owner = Owner();
    auto r = make(fake->url(kHttps, "/1.6/peer"), c.authenticate, "POST", bedBody("any/name", "x"));
    run(r.get());
    EXPECT_TRUE(owner.complete) << owner.error;
    auto log = fake->log();
    ASSERT_EQ(log.size(), 1u);
    if (c.want.empty()) {
      EXPECT_EQ(log[0].header("Authorization"), nullptr);
    } else {
      ASSERT_NE(log[0].header("Authorization"), nullptr);
      EXPECT_EQ(*log[0].header("Authorization"), c.want);
    }
  }
}

// A status the owner does not accept becomes an HttpError, and its code is derived from the
// number. 418 has no name of its own and falls back to "HTTPUnknownError". The 204 and 307 rows
// appear twice, to show that acceptance is the owner's choice and not a property of the status.
TEST_F(HostedRequestTest, StatusesReachTheOwnerAndRedirectsAreNotFollowed) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::set<int> accept;
    bool complete;
    int status;        // of the HttpError when failed
    const char* code;  // what the owner's kind makes of it
    const char* type;  // content type handed over when complete
  } cases[] = {
      {"200 BED", FakeAnswer::bed(R"({"a": 1})"), {}, true, 0, "", "application/vnd.korvane.bed"},
      {"200 no body", FakeAnswer::withStatus(200), {}, true, 0, "", "<null>"},
      {"204 refused", FakeAnswer::withStatus(204), {}, false, 204, "HTTPNoContent", ""},
      {"204 accepted", FakeAnswer::withStatus(204), {200, 204}, true, 0, "", "<null>"},
      {"500", FakeAnswer::withStatus(500), {}, false, 500, "HTTPInternalServerError", ""},
      {"418", FakeAnswer::withStatus(418), {}, false, 418, "HTTPUnknownError", ""},
      {"307", FakeAnswer::withStatus(307), {}, false, 307, "HTTPTemporaryRedirect", ""},
      {"308", FakeAnswer::withStatus(308), {}, false, 308, "HTTPPermanentRedirect", ""},
      {"307 accepted", FakeAnswer::withStatus(307), {307}, true, 0, "", "<null>"},
  };
  // Not const, because the Location header is added to the row's answer inside the loop.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    // A redirect points at a path the fake would answer: it must never be asked.
    c.answer.headers.push_back({"Location", fake->url(kHttps, "/elsewhere")});
    ASSERT_TRUE(fake->script("GET", "/here", {c.answer}));
    // Gives the target a good answer, so that following the redirect would succeed and be seen,
    // not fail for some other reason.
    ASSERT_TRUE(fake->script("GET", "/elsewhere", {FakeAnswer::bed(R"({"a": 2})")}));
    owner = Owner();
    owner.accept = c.accept;
    auto r = make(fake->url(kHttps, "/here"), true);
    run(r.get());
    EXPECT_EQ(owner.complete, c.complete) << owner.error;
    if (c.complete) {
      EXPECT_EQ(owner.contentType, c.type);
    } else {
      EXPECT_EQ(owner.status, c.status);
      EXPECT_EQ(owner.code, c.code);
    }
    // Leaves time for a followed redirect to reach the fake before its log is read.
    for (int i = 0; i < 10; i++) loop.processEvents(10);
    auto log = fake->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/here");
  }
}

// Each row has a window for the elapsed time. In "too slow" the limit is 1 s and the answer is due
// at 4000 ms: at least 900 shows that the request waited, and less than 3900 shows that the
// time-out ended it and not the answer. The lower limits leave a little slack for timer precision.
TEST_F(HostedRequestTest, TimeOuts) {
  struct Case {
    const char* name;
    int timeoutSecs;
    int longPollMs;  // -1: none
    int delayMs;     // -1: the fake keeps the connection and never answers
    bool complete;
    int minElapsed, maxElapsed;
  } cases[] = {
      {"answer in time", 5, -1, 300, true, 250, 4900},
      {"too slow", 1, -1, 4000, false, 900, 3900},
      {"never answered", 1, -1, -1, false, 900, 3900},
      {"zero fails at once", 0, -1, 2000, false, 0, 900},
      // The long poll's own time-out replaces the request time-out: its
      // margin of 15 s carries an answer later than HostedRequestTimeout.
      {"long poll margin", 1, 0, 2500, true, 2400, 14000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    FakeAnswer slow = FakeAnswer::bed(R"({"a": 1})");
    // A delay of -1 is not passed on as a time; it selects `drop`, the connection that stays open
    // without an answer.
    slow.delayMs = c.delayMs < 0 ? 0 : c.delayMs;
    slow.drop = c.delayMs < 0;
    ASSERT_TRUE(fake->script("POST", "/1.6/peer", {slow}));
    // Set before the request is made and kept until its outcome, so the value holds whenever the
    // request reads it.
    ScopedParam timeout(hostedRequestTimeoutParam(), c.timeoutSecs);
    owner = Owner();
    auto r = make(fake->url(kHttps, "/1.6/peer"), true, "POST", bedBody("any/name", "p"));
    // Has to come before start. A poll of 0 ms gives 15000 ms in all, which is why the answer at
    // 2500 ms arrives although the parameter allows 1 s.
    if (c.longPollMs >= 0) r->setLongPollTimeout(c.longPollMs);
    run(r.get());
    EXPECT_EQ(owner.complete, c.complete) << owner.error;
    if (!c.complete) {
      // A time-out counts as a transport failure, so the owner sees the same code as for a refused
      // TLS connection.
      EXPECT_EQ(owner.code, "Network");
    }
    EXPECT_GE(owner.elapsed, c.minElapsed);
    EXPECT_LT(owner.elapsed, c.maxElapsed);
  }
}

TEST_F(HostedRequestTest, OnlyTheVendorCertificatesAreTrusted) {
  // This server shows a leaf issued by the other root, so the handshake must fail. An empty
  // request log together with a counted TLS failure proves that it stopped there, before the
  // credentials could be sent.
  auto r = make(fake->url(kOtherCa, "/1.6/service/discovery"), true);
  run(r.get());
  EXPECT_FALSE(owner.complete);
  EXPECT_EQ(owner.code, "Network");
  EXPECT_TRUE(fake->log().empty());
  EXPECT_GE(fake->tlsFailures(kOtherCa), 1);

  // The same fake's vendor leaf is refused by a context trusting another root.
  plat::SharedPtr<FakeCloudContext> other(new FakeCloudContext("otherca"));
  // Trust belongs to the context, so this case needs a client built from the other context.
  // Reusing the fixture's client could also reuse its connections.
  HostedClient otherClient(other, nullptr);
  Owner o2;
  HostedRequest r2(otherClient, fake->url(kHttps, "/x").c_str(), &o2, *other, false, "GET",
                   plat::MBuf<unsigned char>(), bedContentType);
  run(&r2, o2);
  EXPECT_FALSE(o2.complete);
  EXPECT_TRUE(fake->log().empty());
}

// The cloud context itself, read from a package written by the build's own
// package tool: its vendor certificates are the requests' only trust and
// its token goes out as the Bearer credential.
TEST_F(HostedRequestTest, ACloudContextFromItsPackageIsTheRequestsTrustAndCredentials) {
  plat::FileTestDir dir;
  // Writes one root certificate to a file, has the package tool wrap it and returns the bytes of
  // the package. The directory is removed with `dir`, but the bytes are read by then.
  auto package = [&](const std::string& root) {
    std::string pem = dir.write(root + ".pem", test::FakeCloudPki::instance().pem(root));
    std::string out = dir / (root + ".pkg");
    std::string cmd = std::string("'") + HOSTED_MKCLOUDPKG + "' -out '" + out +
                      "' -certificates '" + pem + "' -bootstrap https://127.0.0.1/b1/";
    // The lambda returns a value, so an ASSERT, which returns nothing, would not compile here.
    // EXPECT records the failed command and goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string bytes = test::readWholeFile(out);
    return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     int(bytes.size()));
  };
  // The two rounds differ in the packaged root alone, while the server keeps the leaf issued by
  // "ca". The failure of the second can therefore be put down to the trust taken from the package.
  for (const char* root : {"ca", "otherca"}) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(fake->clear());
    // Scripted so that the request is answered at once and does not wait in the fake's long poll
    // on this path.
    ASSERT_TRUE(fake->script("GET", "/1.6/peer", {FakeAnswer::withStatus(200)}));
    plat::SharedPtr<HostedContext> cloud(
        new HostedContext("server@x", package(root), nullptr, nullptr, "tok-ctx", nullptr));
    HostedClient cloudClient(cloud, nullptr);
    Owner o;
    HostedRequest r(cloudClient, fake->url(kHttps, "/1.6/peer").c_str(), &o, *cloud, true, "GET",
                    plat::MBuf<unsigned char>(), bedContentType);
    run(&r, o);
    auto log = fake->log();
    if (std::string(root) == "otherca") {
      EXPECT_FALSE(o.complete) << "a leaf of another CA than the package's";
      EXPECT_TRUE(log.empty());
      continue;
    }
    EXPECT_TRUE(o.complete) << o.error;
    ASSERT_EQ(log.size(), 1u);
    ASSERT_NE(log[0].header("Authorization"), nullptr);
    EXPECT_EQ(*log[0].header("Authorization"), "Bearer tok-ctx");
  }
}

TEST_F(HostedRequestTest, TheContextsClientCertificateIsPresented) {
  test::FakeCloudPki& pki = test::FakeCloudPki::instance();
  // A copy of the same key, locked with a passphrase that nothing hands to the client. The
  // certificate still matches it, so the last row fails because the key cannot be opened and not
  // because of a mismatch.
  std::string encrypted = pki.path("clientonly-locked.key");
  ASSERT_EQ(std::system(("openssl pkey -in '" + pki.path("clientonly.key") +
                         "' -aes256 -passout pass:lock -out '" + encrypted + "' 2>/dev/null")
                            .c_str()),
            0);
  // The server demands a client certificate, so the rows without a usable pair must fail. Half an
  // identity is worth no more than none.
  struct Case {
    const char* name;
    std::string cert, key;
    bool complete;
  } cases[] = {
      {"identity", pki.pem("clientonly"), test::readWholeFile(pki.path("clientonly.key")), true},
      {"none", "", "", false},
      {"certificate without key", pki.pem("clientonly"), "", false},
      {"key needs a password", pki.pem("clientonly"), test::readWholeFile(encrypted), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->script("GET", "/x", {FakeAnswer::bed(R"({"a": 1})")}));
    // A client per case: a pooled connection keeps the identity it was made with.
    plat::SharedPtr<FakeCloudContext> ctx(new FakeCloudContext);
    // The identity is in place before the client is built from the context, so it does not matter
    // when the client reads it.
    ctx->cert = bytesOf(c.cert);
    ctx->key = bytesOf(c.key);
    HostedClient own(ctx, nullptr);
    Owner o;
    HostedRequest r(own, fake->url(kClientAuth, "/x").c_str(), &o, *ctx, false, "GET",
                    plat::MBuf<unsigned char>(), bedContentType);
    run(&r, o);
    EXPECT_EQ(o.complete, c.complete) << o.error;
    auto log = fake->log();
    if (c.complete) {
      ASSERT_EQ(log.size(), 1u);
      // The fake notes the name from the certificate it was shown, which proves that the identity
      // was presented and not just that the connection was let in.
      EXPECT_EQ(log[0].clientCert, "localhost");
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_F(HostedRequestTest, CredentialsNeverGoToAnUrlThatIsNotHttps) {
  context->name = "server@x";
  context->password = "pw-plain";
  context->token = "tok-plain";
  struct Case {
    const char* name;
    std::string url;
    bool authenticate;
    bool basic;  // setBasicCredentials on an unauthenticated request
    bool sent;
  } cases[] = {
      {"authenticated over http", fake->url(kHttp, "/1.6/peer"), true, false, false},
      {"own Basic over http", fake->url(kHttp, "/1.6/peer"), false, true, false},
      {"scheme in capitals", "HTTPS://127.0.0.1:" + std::to_string(fake->port(kHttps)) + "/x", true,
       false, false},
      {"unauthenticated over http", fake->url(kHttp, "/1.6/peer"), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->script("*", "*", {FakeAnswer::bed(R"({"a": 1})")}));
    owner = Owner();
    // kRendezvous differs from the defaults of both make() and the constructor, so finding it in
    // the error proves that the caller's kind was carried through.
    auto r = make(c.url, c.authenticate, "POST", bedBody("any/name", "p"), nullptr,
                  HostedException::kRendezvous);
    // Comes after construction and turns the request into an authenticated one, so the refusal
    // cannot depend on the constructor's flag alone.
    if (c.basic) r->setBasicCredentials("u", "pw-own");
    run(r.get());
    // Gives a request that was sent in spite of the refusal time to appear in the log.
    for (int i = 0; i < 10; i++) loop.processEvents(10);
    auto log = fake->log();
    if (c.sent) {
      EXPECT_TRUE(owner.complete) << owner.error;
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].header("Authorization"), nullptr);
    } else {
      EXPECT_FALSE(owner.complete);
      EXPECT_TRUE(owner.hosted);
      EXPECT_EQ(owner.kind, HostedException::kRendezvous);
      EXPECT_EQ(owner.code, kCodeInsecureUrl);
      EXPECT_EQ(r->httpRequest().state(), http::HttpRequest::kCreated);  // nothing sent
      EXPECT_TRUE(log.empty());
    }
  }
}

// Covers the different ways to an outcome: a finished response, a refused status, a broken
// connection and the request's own refusal timer. In each of them the request must not touch its
// members after calling the owner, because they no longer exist.
TEST_F(HostedRequestTest, OwnerDeletesTheRequestInsideItsCallback) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    int server;
    bool authenticate;
    bool complete;
  } cases[] = {
      {"complete", FakeAnswer::bed(R"({"a": 1})"), kHttps, true, true},
      {"refused status", FakeAnswer::withStatus(500), kHttps, true, false},
      {"cut connection",
       [] {
         FakeAnswer a;
         a.cut = true;
         return a;
       }(),
       kHttps, true, false},
      {"insecure refusal", FakeAnswer::bed(R"({"a": 1})"), kHttp, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    ASSERT_TRUE(fake->script("*", "*", {c.answer}));
    owner = Owner();
    std::unique_ptr<HostedRequest> r = make(fake->url(c.server, "/x"), c.authenticate);
    HostedRequest* raw = r.get();
    // Captures `r` by reference, so the reset destroys the request while its callback is still on
    // the stack. It is set before start, to be ready for whichever outcome comes.
    owner.after = [&] { r.reset(); };
    raw->start();
    ASSERT_TRUE(iotest::runUntil(
        loop, [&] { return owner.calls > 0; }, 30000));
    EXPECT_EQ(r, nullptr);
    // Events or timers left behind by the deleted request would fire in these rounds, crashing or
    // raising the count.
    for (int i = 0; i < 10; i++) loop.processEvents(10);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.complete, c.complete) << owner.error;
  }
}

TEST_F(HostedRequestTest, DumpsNeverShowSecrets) {
  const std::string token = "tok-9f8e7d6c5b4a", password = "pw-a1b2c3d4e5", user = "srv@x";
  // The first four travel in the request and the last two in the reply, so both directions of the
  // dump are tested.
  const std::string secrets[] = {"stn-pw-0c1d2e3f", "mac-key-9a8b7c6d", "att-token-5e4f3a2b",
                                 "rns-ss-7788aa99", "rly-ss-1122bb33",  "rfb-psk-4455cc66"};
  // Values as they travel: a secret nested in a sequence of maps, one as
  // bytes, the others as texts.
  BedMap body;
  body.setString("any/name", "visible-name");
  body.setString("stn/password", secrets[0].c_str());
  body.set("stn/mac-key", BedPtr(new BedOpaque(secrets[1].data(), int(secrets[1].size()))));
  // The sequence holds a map with two more secrets, to show that hiding reaches below the top
  // level of the body.
  auto* seq = new BedSeq;
  auto* inner = new BedMap;
  inner->setString("stn/att-access-token", secrets[2].c_str());
  inner->setString("rns/shared-secret", secrets[3].c_str());
  seq->append(inner);
  body.set("rns/turn-params", BedPtr(seq));
  plat::MBuf<unsigned char> encoded = encodeBed(body);
  std::string bodyBytes(reinterpret_cast<const char*>(encoded.data()), size_t(encoded.length()));
  // The fake turns this JSON into BED; the "$bytes" form makes a byte value, so the reply hides
  // one text and one byte string.
  std::string reply = R"({"rly/shared-secret": ")" + secrets[4] +
                      R"(", "any/rfb-psk": {"$bytes": ")" + b64(secrets[5]) +
                      R"("}, "any/name": "reply-name"})";
  // Here the reply stays JSON and the second secret is text within an array of objects, the JSON
  // counterpart of the nested request body.
  std::string jsonReply = R"({"rly/shared-secret": ")" + secrets[4] +
                          R"(", "x": [{"any/rfb-psk": ")" + secrets[5] +
                          R"("}], "any/name": "reply-name"})";

  // Only the dump format differs. Requests through this client still carry the BED body, so its
  // callback has to go by the content type to show a BED request and a JSON reply.
  HostedClient jsonClient(context, jsonFormatCallback);
  struct Case {
    int level;
    bool basic;
    bool json;
  } cases[] = {{1, false, false}, {2, false, false}, {1, true, false},
               {2, true, false},  {2, false, true},  {1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.basic ? " basic" : " bearer") +
                 (c.json ? " json" : " bed"));
    ASSERT_TRUE(fake->clear());
    FakeAnswer answer;
    if (c.json) {
      answer.text = jsonReply;
      answer.contentType = "application/json";
    } else {
      answer.bedJson = reply;
    }
    ASSERT_TRUE(fake->script("PUT", "/1.6/audit", {answer}));
    context->name = user;
    context->password = password;
    // An empty token leads to the Basic form. Otherwise token and password go out together in the
    // Bearer form, so both are on the wire and both could leak.
    context->token = c.basic ? "" : token;
    ScopedParam dump(hostedRequestDumpParam(), c.level);
    std::string log;
    {
      ScopedLogCapture capture;
      owner = Owner();
      auto r = make(fake->url(kHttps, "/1.6/audit"), true, "PUT", bodyBytes,
                    c.json ? &jsonClient : nullptr);
      run(r.get());
      ASSERT_TRUE(owner.complete) << owner.error;
      // Copied while the capture is active; the checks below then work on text that no longer
      // changes.
      log = capture.text();
    }
    // The exchange really carried the credentials and the secrets.
    auto got = fake->log();
    // Without these checks the searches for secrets could pass on an exchange that held none.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].header("Authorization"), nullptr);
    EXPECT_EQ(got[0].body, bodyBytes);

    // The dump must be present and readable. An empty log would contain no secrets either, so the
    // harmless names have to be found first.
    EXPECT_NE(log.find("Request data for"), std::string::npos) << log;
    EXPECT_NE(log.find("Response data for"), std::string::npos) << log;
    EXPECT_NE(log.find("visible-name"), std::string::npos) << log;
    EXPECT_NE(log.find("reply-name"), std::string::npos) << log;
    // A credential can show up as it is, in base64 or as part of the whole header value, so each
    // form is searched for. The base64 of the password is what travels inside the Bearer value.
    std::vector<std::string> forbidden = {token, password, b64(password),
                                          b64(user + ":" + password),
                                          *got[0].header("Authorization")};
    for (const std::string& s : secrets) {
      forbidden.push_back(s);
      // Dumps write bytes as base64, so a secret could slip through in a form that a search for
      // its text would miss.
      forbidden.push_back(b64(s));
    }
    for (const std::string& s : forbidden)
      EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
    // What the dump shows instead: the field and its length.
    EXPECT_NE(log.find("<hidden, " + std::to_string(secrets[0].size()) + " bytes>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stn/password"), std::string::npos);
    if (c.level == 2) {
      // The length counts the whole value with its scheme. In the Basic rows, name, colon and
      // password make 19 bytes and 28 characters of base64, so "Basic " brings it to 34. In the
      // Bearer rows it is 7 + 16 + 1 + 20 = 44.
      std::string auth = "Authorization: <hidden, " +
                         std::to_string(got[0].header("Authorization")->size()) + " bytes>";
      EXPECT_NE(log.find(auth), std::string::npos) << log;
      EXPECT_NE(log.find("Accept: application/vnd.korvane.bed"), std::string::npos);
    } else {
      // Level 1 prints no headers, so not even the name of this one may appear.
      EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
    }
  }
}

TEST_F(HostedRequestTest, DumpLevelOneSkipsMessagesWithoutBody) {
  ASSERT_TRUE(fake->script("GET", "/a", {FakeAnswer::bed(R"({"any/name": "n"})")}));
  ASSERT_TRUE(fake->script("GET", "/b", {FakeAnswer::withStatus(200)}));
  struct {
    const char* path;
    // At level 1 the body decides for each direction by itself: "/a" has none in the request but
    // one in the response, and just the response is shown. Level 2 prints both directions of "/b"
    // although both are empty.
    int level;
    bool request, response;
  } cases[] = {{"/a", 1, false, true}, {"/b", 1, false, false}, {"/b", 2, true, true}};
  ASSERT_TRUE(fake->script("GET", "/b", {FakeAnswer::withStatus(200)}));
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(c.level));
    ScopedParam dump(hostedRequestDumpParam(), c.level);
    // Begins before the request is made and starts out empty, so what is found below was written
    // by this row.
    ScopedLogCapture capture;
    owner = Owner();
    auto r = make(fake->url(kHttps, c.path), false);
    run(r.get());
    EXPECT_EQ(capture.text().find("Request data for") != std::string::npos, c.request);
    EXPECT_EQ(capture.text().find("Response data for") != std::string::npos, c.response);
  }
}

// The bytes of every "@binary(...)" in `text`, one after another.
std::string binariesIn(const std::string& text) {
  // A key inside a longer block changes its base64 characters unless it starts at a multiple of
  // three bytes, so searching a dump for the key's own base64 is not enough. Decoding each block
  // first makes the position irrelevant.
  std::string all;
  const std::string open = "@binary(";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t start = at + open.size(), end = text.find(')', start);
    // An opening without its closing bracket ends the scan; what was found up to there is still
    // returned.
    if (end == std::string::npos) break;
    plat::MBuf<unsigned char> bytes;
    if (plat::base64Decode(text.substr(start, end - start).c_str(), &bytes))
      all.append(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.length()));
    // The separator keeps the end of one block and the start of the next from forming a match that
    // neither contains. A block that does not decode adds just this line break.
    all += '\n';
  }
  return all;
}

std::string hexText(const std::string& bytes, const char* format) {
  std::string out;
  // Room for two digits and the terminating zero, so `format` must print exactly two characters
  // per byte, as "%02x" does.
  char b[3];
  // Unsigned, so that a byte such as 0xfe prints as "fe" and is not widened to a negative number.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, format, c);
    out += b;
  }
  return out;
}

std::string stringOf(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

TEST_F(HostedRequestTest, DumpsNeverShowAKeyCarriedInApplicationData) {
  // Holds bytes outside ASCII, so the key is not plain text. The length is given explicitly: 4 for
  // the prefix, 3 raw bytes and 11 for the rest make 18.
  const std::string psk("psk-\x01\x9c\xfe-5a6b7c8d9e", 18);
  BedMap keys;
  keys.set("any/rfb-psk", BedPtr(new BedOpaque(psk.data(), int(psk.size()))));
  keys.setString("any/name", "inner-name");
  // The key is encoded into a map, and that map becomes a byte value of the next one. A dump that
  // treated application data as plain bytes would print the key within it, so the format has to
  // decode each level and hide inside it.
  std::string once = stringOf(encodeBed(keys));
  BedMap wrap;
  wrap.set(bedApplicationDataKey, BedPtr(new BedOpaque(once.data(), int(once.size()))));
  std::string twice = stringOf(encodeBed(wrap));
  // Data that cannot be decoded cannot be searched for keys either, so the whole value must be
  // hidden. Its 1 + 4 + 18 + 4 bytes give "<hidden, 27 bytes>".
  std::string notBed = "\x05junk" + psk + "tail";
  struct Case {
    const char* name;
    std::string appData;
    std::string shown;
  } cases[] = {
      {"in application data", once, "inner-name"},
      {"two levels down", twice, "inner-name"},
      {"in data that is not BED", notBed,
       "\"any/application-data\" \"<hidden, " + std::to_string(notBed.size()) + " bytes>\""},
  };
  // The reply does not matter here: the dump of the request is what is checked, and run() asks for
  // one outcome of either sort.
  ASSERT_TRUE(fake->script("PUT", "/app", {FakeAnswer::bed(R"({"any/name": "n"})")}));
  for (int level : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      BedMap body;
      body.setString("any/name", "visible-name");
      body.set(bedApplicationDataKey,
               BedPtr(new BedOpaque(c.appData.data(), int(c.appData.size()))));
      ScopedParam dump(hostedRequestDumpParam(), level);
      std::string log;
      {
        ScopedLogCapture capture;
        owner = Owner();
        auto r = make(fake->url(kHttps, "/app"), false, "PUT", stringOf(encodeBed(body)));
        run(r.get());
        log = capture.text();
      }
      EXPECT_NE(log.find("visible-name"), std::string::npos) << log;
      EXPECT_NE(log.find(c.shown), std::string::npos) << log;
      // The key is searched for raw, in hex of either case, in base64 and without its
      // four-character prefix, so a partly printed key is found too.
      for (const std::string& form :
           {psk, hexText(psk, "%02x"), hexText(psk, "%02X"), b64(psk), psk.substr(4)})
        EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
      // Nor inside any base64 of the dump, in whichever alignment.
      EXPECT_EQ(binariesIn(log).find(psk.substr(4)), std::string::npos) << log;
    }
  }
}

// Calls the format callbacks directly, without a request. Text secrets are replaced by their byte
// count, such as 6 and 4 in the first row, while a number is replaced without a length. Input that
// does not decode gives a notice in place of an error.
TEST(HostedFormatTest, SecretsAreHiddenAtAnyDepth) {
  struct Case {
    const char* name;
    HostedFormatCallback* format;
    const char* contentType;
    std::string body;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"json",
       jsonFormatCallback,
       "application/json",
       R"({"a": {"stn/password": "p1p1p1", "b": [{"any/rfb-psk": "k2k2"}]}, "c": "plain"})",
       {"<hidden, 6 bytes>", "<hidden, 4 bytes>", "plain", "stn/password"},
       {"p1p1p1", "k2k2"}},
      {"json number secret",
       jsonFormatCallback,
       nullptr,
       R"({"stn/mac-key": 123456789})",
       {"<hidden>"},
       {"123456789"}},
      {"not json",
       jsonFormatCallback,
       "application/json",
       "{oops",
       {"<not JSON-encoded data: "},
       {}},
      {"not bed", bedFormatCallback, bedContentType, "\x01\x02", {"<not BED-encoded data: "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::String text = c.format->format(c.contentType, bytesOf(c.body));
    std::string t = text.c_str();
    for (const auto& s : c.shown) EXPECT_NE(t.find(s), std::string::npos) << s << ": " << t;
    for (const auto& s : c.hidden) EXPECT_EQ(t.find(s), std::string::npos) << s << ": " << t;
  }
}

// The fake's services, as the cloud tests rely on them.
class FakeCloudServicesTest : public HostedRequestTest {
 protected:
  // One GET or PUT through the real client; the owner accepts every status.
  Owner call(const std::string& url, const char* method = "GET", const std::string& body = "") {
    // Declared before the request, so it outlives the request that holds a pointer to it.
    Owner o;
    // Accepting the error statuses too makes them arrive through requestComplete, so a body and
    // content type are recorded for them as well.
    o.accept = {200, 201, 204, 401, 403, 404, 500, 503};
    auto r = std::make_unique<HostedRequest>(client, url.c_str(), &o, *context, true, method,
                                             bytesOf(body), bedContentType);
    r->start();
    // The method returns a value, so the fatal ASSERT form cannot be used here.
    EXPECT_TRUE(iotest::runUntil(
        loop, [&] { return o.calls > 0; }, 30000));
    // An accepted response leaves Owner::status at 0, so the number is taken from the request
    // while it still exists.
    o.status = r->httpRequest().status();
    return o;
  }
};

TEST_F(FakeCloudServicesTest, DiscoveryAnswersByNameAndChecksTheAuthorisation) {
  std::string stun = fake->url(kHttps, "/stun");
  // The last argument is the one Authorization value that this set of services accepts.
  ASSERT_TRUE(fake->discoverySet(
      "/d",
      R"({"discovery": {"dsy/service-uri": ")" + fake->url(kHttps, "/d") +
          R"("}, "stun": {"dsy/service-uri": ")" + stun + R"(", "dsy/status": "up"}})",
      "Bearer tok-d"));
  // The exclude list names an address other than the one the fake offers, so the answer must still
  // be the configured service.
  BedMap exclude;
  auto* uris = new BedSeq;
  uris->append(new BedString("https://127.0.0.1:1/stun"));
  exclude.set("dsy/exclude-service-uris", BedPtr(uris));
  plat::MBuf<unsigned char> excludeBody = encodeBed(exclude);
  // The rows tell the refusals apart: no header gives 401, a wrong one 403, a prefix without a
  // service set 404. A known prefix asked for an unknown service is no error but an empty 204.
  struct Case {
    const char* name;
    std::string token;
    const char* method;
    std::string path;
    int status;
    std::string uri;  // "dsy/service-uri" of a 200
  } cases[] = {
      {"discovery", "tok-d", "GET", "/d/1.6/service/discovery", 200, fake->url(kHttps, "/d")},
      {"stun with exclude list", "tok-d", "PUT", "/d/1.6/service/stun", 200, stun},
      {"unknown name", "tok-d", "GET", "/d/1.6/service/turn", 204, ""},
      {"no authorisation", "", "GET", "/d/1.6/service/stun", 401, ""},
      {"other token", "tok-x", "GET", "/d/1.6/service/stun", 403, ""},
      {"other prefix", "tok-d", "GET", "/e/1.6/service/stun", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context->token = c.token;
    // Just the PUT row sends the exclude list; the GET rows have an empty body.
    std::string body = std::strcmp(c.method, "PUT") == 0
                           ? std::string(reinterpret_cast<const char*>(excludeBody.data()),
                                         size_t(excludeBody.length()))
                           : "";
    Owner o = call(fake->url(kHttps, c.path), c.method, body);
    EXPECT_EQ(o.status, c.status);
    if (c.status == 200) {
      BedReader reader(int(o.body.size()), o.body.data());
      BedPtr reply = decodeBed(reader, o.contentType.c_str(), true);
      EXPECT_STREQ(reply->asMap().get("dsy/service-uri").asString().value, c.uri.c_str());
    }
  }
  auto excludes = fake->discoveryExcludes();
  ASSERT_TRUE(excludes);
  // One of the six requests carried a list, so one entry is expected, holding the service name
  // from its path and the addresses from its body.
  ASSERT_EQ(excludes->size(), 1);
  auto e = plat::jsonAsObject(excludes->get(0));
  EXPECT_STREQ(e->get("name")->asString(), "stun");
  EXPECT_STREQ(plat::jsonAsArray(e->get("uris"))->get(0)->asString(), "https://127.0.0.1:1/stun");
}

TEST_F(FakeCloudServicesTest, RegionBootstrapAndAuditAnswers) {
  ASSERT_TRUE(fake->regionSet(kHttps, "eu-west", 300));
  Owner region = call(fake->url(kHttps, "/bootstrap/b1/region"));
  EXPECT_EQ(region.status, 200);
  // The fake was told to wait 300 ms; 20 ms are allowed for timer precision.
  EXPECT_GE(region.elapsed, 280);  // the delay is real
  BedReader reader(int(region.body.size()), region.body.data());
  EXPECT_STREQ(
      decodeBed(reader, region.contentType.c_str(), true)->asMap().get("any/name").asString().value,
      "eu-west");

  std::string config = bedBody("btp/initial-discovery-uri", "https://d.test/d");
  // The keys are the last path segment: "0" has a body, "2" a bare status, and "1" is absent and
  // therefore answers 404. The set belongs to the http server alone, which the last row confirms
  // by asking the https one.
  ASSERT_TRUE(fake->bootstrapSet(kHttp, "/bootstrap/1.2/configuration",
                                 R"({"0": {"body_b64": ")" + b64(config) +
                                     R"(", "content_type": "application/vnd.korvane.bed"},
                                      "2": {"status": 500}})"))
      << fake->error();
  struct {
    std::string url;
    int status;
    std::string body;
  } gets[] = {
      {fake->url(kHttp, "/bootstrap/1.2/configuration/0"), 200, config},
      {fake->url(kHttp, "/bootstrap/1.2/configuration/1"), 404, ""},
      {fake->url(kHttp, "/bootstrap/1.2/configuration/2"), 500, ""},
      {fake->url(kHttps, "/bootstrap/1.2/configuration/0"), 404, ""},  // another server
  };
  for (auto& g : gets) {
    SCOPED_TRACE(g.url);
    Owner o;
    // With these accepted, the empty bodies of the 404 and 500 rows are compared as received and
    // not left at their initial value by a failure.
    o.accept = {200, 404, 500};
    HostedRequest r(client, g.url.c_str(), &o, *context, false, "GET", plat::MBuf<unsigned char>(),
                    bedContentType);
    run(&r, o);
    EXPECT_EQ(r.httpRequest().status(), g.status);
    EXPECT_EQ(o.body, g.body);
  }

  std::string event = bedBody("any/name", "event-1");
  EXPECT_EQ(call(fake->url(kHttps, "/r/1.6/audit"), "PUT", event).status, 200);
  // Changes the service for later requests. The next PUT gets the 503, and the setting is still in
  // force when the scripted 201 takes precedence over it.
  ASSERT_TRUE(fake->auditSet(503));
  EXPECT_EQ(call(fake->url(kHttps, "/r/1.6/audit"), "PUT", event).status, 503);
  // A scripted answer comes before the service.
  ASSERT_TRUE(fake->script("PUT", "/r/1.6/audit", {FakeAnswer::withStatus(201)}));
  EXPECT_EQ(call(fake->url(kHttps, "/r/1.6/audit"), "PUT", event).status, 201);
  // The log was not cleared, so it also holds the region and bootstrap requests, and the loop
  // picks out the audit path.
  auto log = fake->log();
  int audits = 0;
  for (const FakeRequest& r : log)
    if (r.path == "/r/1.6/audit") {
      audits++;
      ASSERT_TRUE(r.bed);
      EXPECT_STREQ(plat::jsonAsObject(r.bed)->get("any/name")->asString(), "event-1");
    }
  // The refused and the scripted request are logged like the successful one, so all three events
  // count.
  EXPECT_EQ(audits, 3);
}

}  // namespace
}  // namespace hosted
