// Capability requests against the fake directory: each case ends in exactly
// one callback, after the retries, node changes and redirects it calls for.
#include "libs/hostedremoteaccess/CapsRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/JsonValue.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"

namespace hostedremoteaccess {
namespace {

using test::FakeAnswer;
using test::FakeRequest;

// Relative to a node's address, so the same constant serves as the request's path and, behind a
// node prefix, as the fake's script key.
const char* const kPath = "/directory/1.0/servers/srv-x";

// Records each callback and deletes the request inside its final one, as an
// owner may.
struct Recorder : public CapsRequestCallback {
  // Writes the outcome as one line, such as "complete 200 {}", that a test can compare whole.
  // Status, body and content type are taken before the reset, since the reset destroys the request
  // that `r` points to.
  void requestComplete(CapsRequest* r, plat::MBuf<unsigned char>&& body,
                       const char* contentType) override {
    EXPECT_EQ(r, request.get());
    ends.push_back("complete " + std::to_string(r->status()) + " " +
                   std::string(reinterpret_cast<const char*>(body.data()), size_t(body.length())));
    type = contentType ? contentType : "";
    request.reset();
  }
  void requestFailed(CapsRequest* r, const hosted::HostedException& e) override {
    EXPECT_EQ(r, request.get());
    ends.push_back(std::string("failed ") + e.code());
    text = e.str();
    request.reset();
  }
  // The status 200 alone is accepted, so a 201 ends in requestFailed with the code HTTPCreated.
  bool acceptStatus(CapsRequest*, int status) override { return status == 200; }
  void requestRetrying(int delayMs) override { retries.push_back(delayMs); }

  // Null again once the final callback has run, which the credentials test waits for.
  std::unique_ptr<CapsRequest> request;
  std::vector<std::string> ends;
  std::vector<int> retries;
  std::string type, text;
};

// Basic credentials from two plain fields; an empty user stands for none available. The counters
// show which verdicts the request passed back to its provider.
struct Creds : public CapsCredProvider {
  explicit Creds(CapsClient* caps) : CapsCredProvider(caps) {}
  bool getBearerToken(plat::String&) override { return false; }
  bool getBasicCredentials(plat::String& u, plat::String& p) override {
    if (user.empty()) return false;
    u = plat::String(user.c_str());
    p = plat::String(password.c_str());
    return true;
  }
  void notifySuccess(CapsRequest*, const hosted::HostedException&) override { successes++; }
  void notifyFailure(CapsRequest*, const hosted::HostedException&) override { failures++; }
  std::string user, password;
  int successes = 0, failures = 0;
};

using test::json;

// A negative `times` repeats the answer for as long as it is asked for, which the endless redirect
// below relies on.
FakeAnswer redirect(int status, const std::string& location, int times = 1) {
  FakeAnswer a = FakeAnswer::withStatus(status);
  a.headers = {{"Location", location}};
  a.times = times;
  return a;
}

class CapsRequestTest : public test::DirectoryFixture {
 public:
  // Starts a GET of kPath with Basic credentials unless `withCreds` is false.
  void startRequest(bool withCreds = true, const char* path = kPath) {
    rec.request = std::make_unique<CapsRequest>(caps, CapsClient::kDirectoryKey, path, &rec, "GET",
                                                plat::MBuf<unsigned char>());
    if (withCreds) rec.request->setBasicCredentials("srv-x", "sec");
    rec.request->start();
    // Callers clear `ends` before a second request, or this check would trip over the outcome of
    // the first.
    EXPECT_TRUE(rec.ends.empty()) << "never from inside start";
  }
  // Runs to the first outcome, then settles before counting, so that a late second callback would
  // still be counted. A failed wait leaves this helper but not the test that called it.
  void runToEnd() {
    ASSERT_TRUE(runUntil([&] { return !rec.ends.empty(); }, 60000));
    settle();
    EXPECT_EQ(rec.ends.size(), 1u) << "exactly one outcome";
    EXPECT_FALSE(rec.request) << "the request was deleted in its callback";
  }
  // Where a request for `path` arrives when it goes to node i: for node 1, kPath becomes
  // "/node1/directory/1.0/servers/srv-x".
  std::string nodePath(int i, const std::string& path = kPath) const {
    return "/node" + std::to_string(i) + path;
  }
  // The servers of the requests the fake saw, in order.
  static std::vector<int> servers() {
    std::vector<int> out;
    for (const FakeRequest& r : requests()) out.push_back(r.server);
    return out;
  }

  Recorder rec;
};

// Runs one request per row from a cleared state and compares four things: the outcome, the
// announced waits, the nodes asked and the Authorization header sent.
TEST_F(CapsRequestTest, OutcomeTable) {
  const std::string ok = R"({"ok": true})";
  // The answers of the first node.
  auto first = [](std::vector<FakeAnswer> answers) {
    // The answers are captured by copy, as the returned function runs long after this call has
    // ended.
    return [answers](CapsRequestTest& t) { t.fake->script("GET", t.nodePath(0), answers); };
  };
  struct Case {
    const char* name;
    std::function<void(CapsRequestTest&)> script;
    std::string end;
    std::vector<int> retries;
    std::vector<int> servers;  // the nodes the fake saw asked, in order
    bool creds = true;         // sent with Basic credentials
  };
  const std::vector<Case> cases = {
      {"503 with Retry-After as a number waits on the same node",
       [&](CapsRequestTest& t) {
         // Two seconds become 2000 ms, and the list 0, 0 shows that the wait does not use up the
         // node.
         t.fake->script("GET", t.nodePath(0),
                        {json(503, "", {{"Retry-After", "2"}}), json(200, ok)});
       },
       "complete 200 " + ok,
       {2000},
       {0, 0}},
      {"500 moves to the next node",
       [&](CapsRequestTest& t) {
         // A node change announces no wait, hence the empty retry list.
         t.fake->script("GET", t.nodePath(0), {FakeAnswer::withStatus(500)});
         t.fake->script("GET", t.nodePath(1), {json(200, ok)});
       },
       "complete 200 " + ok,
       {},
       {0, 1}},
      {"a connection cut is a node failure too",
       [&](CapsRequestTest& t) {
         FakeAnswer cut;
         cut.cut = true;
         t.fake->script("GET", t.nodePath(0), {cut});
         t.fake->script("GET", t.nodePath(1), {json(200, ok)});
       },
       "complete 200 " + ok,
       {},
       {0, 1}},
      {"every node failing fails with the last node's error",
       [&](CapsRequestTest& t) {
         // The pattern "*" with a negative `times` serves all three nodes, and the list 0, 1, 2
         // shows that a failed node is not asked a second time.
         FakeAnswer fail = FakeAnswer::withStatus(500);
         fail.times = -1;
         t.fake->script("GET", "*", {fail});
       },
       "failed HTTPInternalServerError",
       {},
       {0, 1, 2}},
      {"a relative redirect is appended to the service address",
       [&](CapsRequestTest& t) {
         // The path lands behind the node's own prefix, as "/node0/moved/here", and not at the
         // root of the server.
         t.fake->script("GET", t.nodePath(0), {redirect(307, "/moved/here")});
         t.fake->script("GET", t.nodePath(0, "/moved/here"), {json(200, ok)});
       },
       "complete 200 " + ok,
       {},
       {0, 0}},
      {"an absolute redirect without credentials goes where it says",
       [&](CapsRequestTest& t) {
         // The node address already holds its prefix, so this leads to "/node2/elsewhere" on
         // another port. The row sends no credentials, so the change of server is allowed.
         t.fake->script("GET", t.nodePath(0), {redirect(308, t.node(2) + "/elsewhere")});
         t.fake->script("GET", t.nodePath(2, "/elsewhere"), {json(200, ok)});
       },
       "complete 200 " + ok,
       {},
       {0, 2},
       false},
      {"an absolute redirect to the same server keeps the credentials",
       [&](CapsRequestTest& t) {
         // Scheme, host and port stay the same and the path alone differs; the header check after
         // the run proves that the second request still carried the credentials.
         t.fake->script("GET", t.nodePath(0), {redirect(308, t.node(0) + "/elsewhere")});
         t.fake->script("GET", t.nodePath(0, "/elsewhere"), {json(200, ok)});
       },
       "complete 200 " + ok,
       {},
       {0, 0}},
      // Credentials never go to another server, nor does the request go on
      // without them.
      {"a redirect with credentials to another port is refused",
       [&](CapsRequestTest& t) {
         // Node 2 has nothing scripted and must not be asked: the single 0 in the list shows that
         // the request stopped at the redirect.
         t.fake->script("GET", t.nodePath(0), {redirect(308, t.node(2) + "/elsewhere")});
       },
       "failed CAPSBadRedirect",
       {},
       {0}},
      {"a redirect with credentials to another host name is refused",
       [&](CapsRequestTest& t) {
         // Port and path are node 0's own, so the name alone is the difference. The comparison is
         // thus by the written name, not by the machine it leads to.
         t.fake->script("GET", t.nodePath(0),
                        {redirect(307, "https://localhost:" + std::to_string(t.fake->port(0)) +
                                           t.nodePath(0))});
       },
       "failed CAPSBadRedirect",
       {},
       {0}},
      {"a redirect to http with credentials is refused",
       [&](CapsRequestTest& t) {
         t.fake->script("GET", t.nodePath(0),
                        {redirect(307, "http://127.0.0.1:1" + t.nodePath(0))});
       },
       "failed CAPSBadRedirect",
       {},
       {0}},
      {"an https written in capitals is no secure redirect either",
       [&](CapsRequestTest& t) {
         // Host, port and path are those of node 0, which leaves the spelling of the scheme as the
         // sole ground for refusal.
         t.fake->script("GET", t.nodePath(0),
                        {redirect(307, "HTTPS://127.0.0.1:" + std::to_string(t.fake->port(0)) +
                                           t.nodePath(0))});
       },
       "failed CAPSBadRedirect",
       {},
       {0}},
      {"five redirects per node, the sixth is refused",
       [&](CapsRequestTest& t) {
         // The redirect leads back to its own path without end. The first request and five
         // followed redirects make six requests, and the sixth answer ends it.
         t.fake->script("GET", t.nodePath(0), {redirect(307, kPath, -1)});
       },
       "failed CAPSBadRedirect",
       {},
       {0, 0, 0, 0, 0, 0}},
      {"a redirect without Location",
       first({FakeAnswer::withStatus(307)}),
       "failed CAPSBadRedirect",
       {},
       {0}},
      {"402 naming the connection limit",
       first({json(402,
                   R"({"errors": [{"field": 1}, {"code": "ConcurrentConnectionLimitReached"}]})")}),
       "failed CAPSLimitReached",
       {},
       {0}},
      {"402 with another code",
       first({json(
           402,
           R"({"errors": [{"code": "Other"}, {"code": "ConcurrentConnectionLimitReached"}]})")}),
       "failed CAPSObsolete",
       {},
       {0}},
      {"402 without JSON", first({FakeAnswer::withStatus(402)}), "failed CAPSObsolete", {}, {0}},
      {"201 where 200 is required", first({json(201, ok)}), "failed HTTPCreated", {}, {0}},
      {"404 is no node failure", first({json(404, "{}")}), "failed HTTPNotFound", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->clear());
    // An earlier row may have left node 1 recorded as the working address; the next request would
    // then begin there and not at node 0.
    caps.forgetUrl(CapsClient::kDirectoryKey);
    rec.ends.clear();
    rec.retries.clear();
    c.script(*this);
    startRequest(c.creds);
    runToEnd();
    // A fatal failure inside runToEnd does not stop this test, so the count is asserted again
    // before ends[0] is read.
    ASSERT_EQ(rec.ends.size(), 1u);
    EXPECT_EQ(rec.ends[0], c.end);
    EXPECT_EQ(rec.retries, c.retries);
    EXPECT_EQ(servers(), c.servers);
    // Repeats, node changes and followed redirects are checked too, not just the first request.
    for (const FakeRequest& r : requests())
      EXPECT_EQ(r.header("Authorization") ? *r.header("Authorization") : "",
                c.creds ? "Basic c3J2LXg6c2Vj" : "");
  }
}

// Checks the texts behind two failures: a status that is not accepted names itself, while a 402
// with an empty object asks for an update.
TEST_F(CapsRequestTest, FailureTextsAreTheErrorsOwn) {
  fake->script("GET", nodePath(0), {json(201, "{}")});
  startRequest();
  runToEnd();
  EXPECT_EQ(rec.text, "Hosted Application error: HTTP status 201 (Created)");
  ASSERT_TRUE(fake->clear());
  rec.ends.clear();
  fake->script("GET", nodePath(0), {json(402, "{}")});
  startRequest();
  runToEnd();
  EXPECT_EQ(rec.text, "Hosted Application error: Software update required");
}

TEST_F(CapsRequestTest, RetryAfterDateIsCorrectedByTheServicesClock) {
  // The fake's clock runs two minutes ahead of the real one and ours (the
  // test wall clock) years ahead: only the offset read from "Date" makes
  // the wait the 30 s the service meant.
  const int skew = 120;
  ASSERT_TRUE(fake->op("{\"op\": \"date_skew\", \"secs\": 120}"));
  // Both dates follow the fake's clock: "Date" is real time plus 120 s and "Retry-After" real time
  // plus 150 s, which leaves 30 s.
  fake->script("GET", nodePath(0),
               {json(503, "", {{"Retry-After", fakeDate(skew, 30)}}), json(200, "{}")});
  startRequest();
  runToEnd();
  ASSERT_EQ(rec.retries.size(), 1u);
  // HTTP dates hold whole seconds and some time passes before the answer is read, so the wait is
  // checked as a range around 30000 ms.
  EXPECT_GE(rec.retries[0], 28000);
  EXPECT_LE(rec.retries[0], 31000);
  EXPECT_EQ(rec.ends[0], "complete 200 {}");

  // A date already past retries at once.
  ASSERT_TRUE(fake->clear());
  rec.ends.clear();
  rec.retries.clear();
  // An hour back is past with or without the two minutes of skew. The retry is still announced,
  // with a delay of 0 and not a negative one.
  fake->script("GET", nodePath(0),
               {json(503, "", {{"Retry-After", fakeDate(0, -3600)}}), json(200, "{}")});
  startRequest();
  runToEnd();
  // The braces make one element of value 0; in round brackets the 0 would be a length and the
  // vector empty.
  EXPECT_EQ(rec.retries, std::vector<int>{0});
}

TEST_F(CapsRequestTest, RetryAfterLimitThenNodeChange) {
  // Eleven waits on one node; the twelfth 503 counts as a failing node.
  FakeAnswer busy = json(503, "", {{"Retry-After", "1"}});
  busy.times = -1;
  fake->script("GET", nodePath(0), {busy});
  fake->script("GET", nodePath(1), {json(200, "{}")});
  startRequest();
  runToEnd();
  // In round brackets this is eleven elements of 1000 ms; braces would make it two elements.
  EXPECT_EQ(rec.retries, std::vector<int>(11, 1000));
  EXPECT_EQ(rec.ends[0], "complete 200 {}");
  // Twelve requests reach node 0, the first and one after each of the eleven waits, before node 1
  // is asked.
  EXPECT_EQ(servers(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(CapsRequestTest, RecordedAddressIsUsedUntilItsNodeFails) {
  // An http address in the configuration is skipped.
  setList("http://127.0.0.1:1/plain;" + node(0) + ";" + node(1));
  fake->script("GET", nodePath(0), {json(200, "{}")});
  startRequest();
  runToEnd();
  // What is recorded is the address that answered, not the first one in the list.
  EXPECT_STREQ(caps.getUrl(CapsClient::kDirectoryKey), node(0).c_str());

  // The second request goes straight to the recorded address.
  rec.ends.clear();
  fake->script("GET", nodePath(0), {FakeAnswer::withStatus(500)});
  fake->script("GET", nodePath(1), {json(200, "{}")});
  startRequest();
  runToEnd();
  EXPECT_EQ(rec.ends[0], "complete 200 {}");
  // The fake was not cleared, so the first 0 belongs to the first request. The second asks node 0
  // once, though it is both recorded and in the list, and then moves to node 1.
  EXPECT_EQ(servers(), (std::vector<int>{0, 0, 1}));
  EXPECT_STREQ(caps.getUrl(CapsClient::kDirectoryKey), node(1).c_str());
}

TEST_F(CapsRequestTest, CredentialsMissingFailLaterAndSendNothing) {
  Creds creds(&caps);
  // The flag after the callback says whether credentials are required; with it set and none to be
  // had, the request must end without going out.
  rec.request = std::make_unique<CapsRequest>(creds, CapsClient::kDirectoryKey, kPath, &rec, true,
                                              "GET", plat::MBuf<unsigned char>());
  rec.request->start();
  EXPECT_TRUE(rec.ends.empty());
  runToEnd();
  EXPECT_EQ(rec.ends[0], "failed CAPSNoCreds");
  EXPECT_EQ(rec.text, "Hosted Application error: Credentials required but not available");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(creds.successes + creds.failures, 0) << "no credentials were used";

  // Not required: sent without them; the provider hears nothing.
  rec.ends.clear();
  fake->script("GET", nodePath(0), {json(200, "{}")});
  rec.request = std::make_unique<CapsRequest>(creds, CapsClient::kDirectoryKey, kPath, &rec, false,
                                              "GET", plat::MBuf<unsigned char>());
  rec.request->start();
  runToEnd();
  EXPECT_EQ(rec.ends[0], "complete 200 {}");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].header("Authorization"), nullptr);

  // With them: the provider is told how it went.
  rec.ends.clear();
  creds.user = "u";
  creds.password = "p";
  fake->script("GET", nodePath(0), {json(200, "{}"), json(404, "{}")});
  for (int i = 0; i < 2; i++) {
    rec.request = std::make_unique<CapsRequest>(creds, CapsClient::kDirectoryKey, kPath, &rec, true,
                                                "GET", plat::MBuf<unsigned char>());
    rec.request->start();
    // `ends` is not cleared between the rounds, so the wait is for the request to be deleted,
    // which happens anew in each.
    ASSERT_TRUE(runUntil([&] { return !rec.request; }));
  }
  EXPECT_EQ(creds.successes, 2) << "a 404 is a completed response";
  EXPECT_EQ(creds.failures, 0);
}

TEST_F(CapsRequestTest, DeletedWhileWaitingCallsNothing) {
  fake->script("GET", nodePath(0), {json(503, "", {{"Retry-After", "2"}})});
  startRequest();
  // Stops once the wait is announced, so that the deletion falls within its 2 s.
  ASSERT_TRUE(runUntil([&] { return !rec.retries.empty(); }, 0));
  rec.request.reset();
  // Ten seconds carry the clock well past the 2 s, so a retry timer left behind would show up as a
  // second request.
  test::TestClock::advance(10 * plat::kTimeUnitsPerSec);
  settle();
  EXPECT_TRUE(rec.ends.empty());
  EXPECT_EQ(requests().size(), 1u);
}

// An operation that wants a JSON object.
struct JsonOp : public CapsOp {
  explicit JsonOp(CapsCredProvider& c) : CapsOp(c) {}
  void go() { startRequest(kPath, CapsClient::kDirectoryKey, "GET", true); }
  void requestFailed(CapsRequest*, const hosted::HostedException& e) override {
    ends.push_back(e.code());
  }
  void jsonReceived(CapsRequest*, plat::JsonObject& o) override {
    ends.push_back("json " + std::to_string(o.size()));
  }
  // Holds the error code of a failure, or "json " and the number of members for an object.
  std::vector<std::string> ends;
};

TEST_F(CapsRequestTest, CapsOpTakesOnlyJsonObjectsWith200) {
  Creds creds(&caps);
  creds.user = "u";
  creds.password = "p";
  JsonOp op(creds);
  FakeAnswer text = FakeAnswer::withStatus(200);
  // The body is valid JSON, so the content type alone can make this answer fail.
  text.text = "{}";
  text.contentType = "text/plain";
  // One answer is used up per go(), in the order of the expected strings below. The third, "[1]",
  // parses but is an array, and fails with the same code as the wrong content type.
  fake->script("GET", nodePath(0),
               {json(200, R"({"a": 1, "b": 2})"), json(201, "{}"), json(200, "[1]"), text});
  for (const char* want : {"json 2", "HTTPCreated", "JSON", "JSON"}) {
    op.ends.clear();
    op.go();
    // The operation reports to its own list and not to the recorder, so runToEnd cannot be used
    // here.
    ASSERT_TRUE(runUntil([&] { return !op.ends.empty(); }));
    EXPECT_EQ(op.ends, std::vector<std::string>{want});
  }
}

}  // namespace
}  // namespace hostedremoteaccess
