// Helpers of the audit tests over the fake cloud: a Discovery stand-in that
// answers from the event loop, an outcome recorder, and the audit sink's
// requests read back.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/AuditEventTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedAuditRequest.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedDiscoveryCallback.h"

namespace hosted::test {

// Discovery as its clients see it: each find is answered from a 0 ms timer,
// one per pass, with the URI set for the service, or fails with
// "DSYNoService".
class FakeFinder : public HostedServiceFinder, public plat::Timer::Callback {
 public:
  FakeFinder() : timer_(this) {}
  void find(const char* service, HostedDiscoveryCallback* callback) override {
    finds.push_back(service);
    pending_.push_back({service, callback});
    maxPending = std::max(maxPending, int(pending_.size()));
    if (answer) timer_.start(0);
  }
  void cancel(const char* service, HostedDiscoveryCallback* callback) override {
    cancels.push_back(service);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->service == service && it->callback == callback) {
        pending_.erase(it);
        break;
      }
  }
  bool handleTimeout(plat::Timer*) override {
    if (pending_.empty()) return false;
    Lookup l = pending_.front();
    pending_.pop_front();
    if (!pending_.empty()) timer_.start(0);
    auto uri = uris.find(l.service);
    if (uri == uris.end()) {
      l.callback->discoveryFailed(
          l.service.c_str(),
          HostedException(HostedException::kDiscovery, "DSYNoService", "Unable to find service"));
    } else {
      BedMap reply;
      reply.setString("dsy/service-uri", uri->second.c_str());
      l.callback->discovered(l.service.c_str(), uri->second.c_str(), reply);
    }
    return false;
  }
  size_t pending() const { return pending_.size(); }

  std::map<std::string, std::string> uris;
  // False: finds wait until the test lets them be answered.
  bool answer = true;
  std::vector<std::string> finds, cancels;
  int maxPending = 0;

  void release() {
    answer = true;
    timer_.start(0);
  }

 private:
  struct Lookup {
    std::string service;
    HostedDiscoveryCallback* callback;
  };
  std::deque<Lookup> pending_;
  plat::Timer timer_;
};

// Every outcome: "complete", or the error's code.
struct Outcomes : public HostedAuditCallback {
  void auditComplete() override { got.push_back("complete"); }
  void auditFailed(const HostedException& e) override {
    got.push_back(e.code());
    texts.push_back(e.text());
  }
  std::vector<std::string> got, texts;
};

// The audit PUTs the fake received.
inline std::vector<FakeRequest> auditPuts(FakeCloud& fake) {
  std::vector<FakeRequest> out;
  for (FakeRequest& r : fake.log())
    if (r.path.size() >= 10 && r.path.compare(r.path.size() - 10, 10, "/1.6/audit") == 0)
      out.push_back(std::move(r));
  return out;
}

// The pairs of a captured body, read by the fake's own codec (its JSON form),
// after checking with ours that each map holds "any/name" then "any/value".
inline AuditPairs fakePairs(const FakeRequest& r) {
  AuditPairs ours = auditBodyPairs(int(r.body.size()), r.body.data());
  AuditPairs theirs;
  if (!r.bed) {
    ADD_FAILURE() << "the fake did not read the body as BED";
    return theirs;
  }
  auto params = plat::jsonAsObject(r.bed)->getArray("any/parameters");
  for (const auto& e : params->elements()) {
    plat::JsonObject& m = e->asObject();
    EXPECT_EQ(m.size(), 2);
    theirs.emplace_back(m.get("any/name")->asString().c_str(),
                        m.get("any/value")->asString().c_str());
  }
  EXPECT_EQ(ours, theirs) << "the two codecs disagree";
  return theirs;
}

// One fake cloud for the suite, a client with a Bearer token, and Discovery
// answering "rendezvous" and "connection-broker" with two paths of it.
class AuditFixture : public FakeCloudSuite<AuditFixture> {
 public:
  static std::vector<std::string> serves() { return {"https"}; }

 protected:
  void SetUp() override {
    FakeCloudSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    context->token = "audit-token";
    finder->uris["rendezvous"] = fake->url(0, "/rendezvous");
    finder->uris["connection-broker"] = fake->url(0, "/broker");
  }
  bool runUntil(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }
  // A few more passes, for anything that should not happen.
  void settle() {
    for (int i = 0; i < 10; i++) loop.processEvents(20);
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::SharedPtr<FakeCloudContext> context{new FakeCloudContext};
  plat::SharedPtr<HostedClient> client{new HostedClient(context, nullptr)};
  plat::SharedPtr<FakeFinder> finder{new FakeFinder};
};

}  // namespace hosted::test
