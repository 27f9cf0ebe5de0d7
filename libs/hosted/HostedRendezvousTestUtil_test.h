// Test helpers of the rendezvous listener: brokered connections played by
// stubs that answer from the loop, an offer callback and an owner that
// record what reaches them, and the fake Rendezvous service's control
// operations (test/fakecloud/svc_rendezvous.py).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/HostedIoCallback.h"
#include "libs/hosted/HostedOfferCallback.h"
#include "libs/hosted/HostedRendezvous.h"
#include "libs/hosted/HostedRendezvousLink.h"
#include "libs/hosted/OfferManager.h"
#include "libs/hosted/PeerUserData.h"

namespace hosted::test {

// A transport that says when it is shut down.
class StubIo : public io::Io {
 public:
  explicit StubIo(std::vector<std::string>* events) : events_(events) {}
  void setHandler(io::IoHandler*, bool) override {}
  void shutdown(bool flush, bool tell) override {
    // The two digits are flush and tell, so shutdown(false, false) is logged as "shutdown 00".
    events_->push_back(std::string("shutdown ") + (flush ? "1" : "0") + (tell ? "1" : "0"));
    // The transport ends itself here, so no caller may touch the pointer after shutdown().
    delete this;
  }
  const char* displayName() override { return name.c_str(); }
  const char* peerEndpoint() override { return "[tvqcloud:viewer]:1"; }
  const char* peerAddress() override { return "[tvqcloud:viewer]"; }
  const char* myEndpoint() override { return "[server]"; }
  void setTimeout(int) override {}

  // What displayName() returns; StubLink::setDisplayName() overwrites it, which lets a test see
  // the name the listener chose.
  std::string name = "[tvqcloud:viewer]";

 private:
  std::vector<std::string>* events_;
};

// How every stub link behaves; a viewer's answer may override it with the
// key "test/behaviour": "ready" (default), "fail", "hang" or "throw".
struct StubBehaviour {
  bool offerOk = true;
  // Governs the reaction to a relay channel as well as to an answer.
  std::string onAnswer = "ready";
  // Empty stands for "no address": pathTo() then returns null. pathVia works the same way.
  std::string pathTo = "192.0.2.7";
  std::string pathVia;
};

// A brokered connection that answers from the loop: its offer is ready at
// the next pass with one address record, and the viewer's answer makes it
// ready, fail or hang. The secret "hash" is the viewer's secret itself.
class StubLink : public HostedRendezvousLink,
                 public HostedAppDataCallback,
                 public plat::Timer::Callback {
 public:
  // `offers`, when given, is told when this link goes, as a real
  // connection tells its offer callback.
  StubLink(HostedIoCallback* callback, uint32_t types, uint32_t allowed,
           const StubBehaviour& behaviour, std::vector<std::string>* events,
           HostedOfferCallback* offers = nullptr)
      : types(types),
        allowed(allowed),
        offers_(offers),
        callback_(callback),
        behaviour_(behaviour),
        events_(events),
        io_(new StubIo(events)),
        timer_(this) {
    localSecret_ =
        plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
  }
  ~StubLink() override {
    // The offer callback may still hold this link in its waiting list, so it is told before the
    // object goes.
    if (offers_) offers_->cancelOffer(this);
    events_->push_back("link gone");
    // Only a transport that was not released is closed here, and its "shutdown 00" follows "link
    // gone" in the log.
    if (io_) io_->shutdown(false, false);
  }

  void startDirect() override { later("offer", "direct"); }
  void startTurn(const char* uri, int64_t cid, const char* region, int64_t bandwidth) override {
    // Null texts are made visible in the log: a null URI becomes empty and a null region "-". A
    // call with id 7, region "eu-test" and bandwidth 9000 ends in " 7 eu-test 9000".
    events_->push_back("turn " + std::string(uri ? uri : "") + " " + std::to_string(cid) + " " +
                       (region ? region : "-") + " " + std::to_string(bandwidth));
    later("offer", nullptr);
  }
  void setPeerIdentity(const char* principal, const char* display) override {
    // Null is stored as an empty text, so peerPrincipal() returns a valid string even when no
    // principal was given.
    peerPrincipal_ = principal ? principal : "";
    peerDisplay = display ? display : "";
  }
  void acceptAnswer(const BedPtr& answer, rdr::Bytes appData) override {
    BedMap& map = answer->asMap();
    auto secret = map.find("rns/shared-secret");
    // Stored before react(), which may throw. An answer without a secret leaves the old value, at
    // first an empty one.
    if (secret != map.end()) peerSecret_ = secret->value->asOpaque().value;
    peerAppData.assign(reinterpret_cast<const char*>(appData.data), size_t(appData.length));
    react(map, "answer");
  }
  // Reads no secret from the channel: a connection that moves from peer to peer to the relay keeps
  // the hash it was found by.
  void startDataRelay(const BedPtr& channel, rdr::Bytes appData) override {
    BedMap& map = channel->asMap();
    peerAppData.assign(reinterpret_cast<const char*>(appData.data), size_t(appData.length));
    react(map, "relay");
  }
  HostedAppDataCallback* appDataCallback() override { return this; }
  plat::SharedPtr<BedSeq> localAddresses() override {
    plat::SharedPtr<BedSeq> seq(new BedSeq);
    BedMap* record = new BedMap;
    record->setString("test/address", "192.0.2.1");
    seq->append(record);
    return seq;
  }
  const plat::MBuf<unsigned char>& localSecret() override { return localSecret_; }
  const char* peerPrincipal() override { return peerPrincipal_.c_str(); }
  plat::MBuf<unsigned char> peerSecretHash() override { return peerSecret_; }
  const char* pathTo() override {
    return behaviour_.pathTo.empty() ? nullptr : behaviour_.pathTo.c_str();
  }
  const char* pathVia() override {
    return behaviour_.pathVia.empty() ? nullptr : behaviour_.pathVia.c_str();
  }
  void setPeerUser(const PeerUserData& user) override { peerUser = user.displayName.c_str(); }
  void setDisplayName(const char* name) override { io_->name = name; }
  io::Io* io() override { return io_; }
  io::Io* release() override {
    io::Io* io = io_;
    // The destructor checks this pointer, so a released transport is not shut down a second time.
    io_ = nullptr;
    return io;
  }

  // HostedAppDataCallback
  void appDataReady(rdr::Bytes reply) override { callback_->appDataReply(nullptr, reply); }
  void appDataFailed(const plat::Exception&) override {}
  // The callback gives up its interest in this link, so the destructor must not call it any more.
  void appDataCancelled() override { offers_ = nullptr; }

  bool handleTimeout(plat::Timer*) override {
    // The pending step is copied and cleared first, because the callbacks below may schedule a new
    // step or lead to the destruction of this link. For the same reason no member is used after
    // them.
    std::string what = next_;
    next_.clear();
    if (what == "offer") {
      // The stub is no HostedIo, so it passes null as the connection. The count of 1 matches the
      // single record of localAddresses().
      callback_->offerReady(nullptr, behaviour_.offerOk, 1);
    } else if (what == "ready") {
      callback_->connectionReady(nullptr);
    } else if (what == "fail") {
      callback_->connectionFailed(
          nullptr, HostedException(HostedException::kPeerToPeer, "P2PNoConnectivity", nullptr));
    }
    return false;
  }

  uint32_t types, allowed;
  std::string peerDisplay, peerAppData, peerUser;

 private:
  // Remembers one step and lets the timer run it, so the listener gets its callback from the loop
  // and not inside its own call. There is a single slot: a second call before the timer fires
  // replaces the first step.
  void later(const char* what, const char* note) {
    if (note) events_->push_back(note);
    next_ = what;
    timer_.start(0);
  }
  // Picks the behaviour, logs it and acts on it. A link set to "hang" that receives a channel with
  // "test/behaviour": "ready" logs "relay ready" and reports itself ready at the next pass.
  void react(BedMap& map, const char* kind) {
    std::string behaviour = behaviour_.onAnswer;
    auto b = map.find("test/behaviour");
    if (b != map.end()) behaviour = b->value->asString().value.c_str();
    // Logged before the throw, so a refused answer shows up in the events too.
    events_->push_back(std::string(kind) + " " + behaviour);
    if (behaviour == "throw") throw BedException("BED key '%s' not found", "any/address");
    // With "hang" nothing is scheduled, and the connection stays pending until something else ends
    // or moves it.
    if (behaviour != "hang") later(behaviour.c_str(), nullptr);
  }

  HostedOfferCallback* offers_;
  HostedIoCallback* callback_;
  StubBehaviour behaviour_;
  std::vector<std::string>* events_;
  StubIo* io_;
  plat::MBuf<unsigned char> localSecret_, peerSecret_;
  std::string peerPrincipal_;
  // The step handleTimeout() runs next: "offer", "ready" or "fail"; other words do nothing.
  std::string next_;
  plat::Timer timer_;
};

class StubLinks : public HostedRendezvousLinkFactory {
 public:
  HostedRendezvousLink* makeLink(HostedIoCallback* callback, uint32_t types,
                                 uint32_t allowed) override {
    // The link copies the behaviour, so a later change affects only links made afterwards. The
    // event log is shared by pointer and must outlive the links.
    auto* link = new StubLink(callback, types, allowed, behaviour, &events, offers);
    made.push_back(link);
    return link;
  }
  StubBehaviour behaviour;
  // While this is null, links go without telling an offer callback. If set, it must stay alive
  // until the links are gone or have been cancelled.
  HostedOfferCallback* offers = nullptr;
  std::vector<std::string> events;
  std::vector<StubLink*> made;  // not owned; gone once "link gone" is logged
};

// The application data of every offer, from the loop.
class StubOfferCallback : public HostedOfferCallback, public plat::Timer::Callback {
 public:
  StubOfferCallback() : timer_(this) {}
  void prepareOffer(HostedAppDataCallback* connection) override {
    // Requests made before the timer fires are collected and answered together in one pass.
    waiting_.push_back(connection);
    timer_.start(0);
  }
  void offerConnected(HostedAppDataCallback*, io::Io*, rdr::Bytes) override {}
  void cancelOffer(HostedAppDataCallback* connection) override {
    for (auto& w : waiting_)
      if (w == connection) w = nullptr;
  }
  bool handleTimeout(plat::Timer*) override {
    std::vector<HostedAppDataCallback*> ready;
    // The list is emptied before anyone is called: a prepareOffer() made during the loop goes into
    // the fresh list and cannot disturb the iteration.
    ready.swap(waiting_);
    for (HostedAppDataCallback* c : ready)
      if (c)
        c->appDataReady(
            rdr::Bytes{int(data.size()), reinterpret_cast<const uint8_t*>(data.data())});
    return false;
  }
  // The reply points straight into this text, so it must not change while appDataReady() runs.
  std::string data = "rfb-offer-data";

 private:
  std::vector<HostedAppDataCallback*> waiting_;
  plat::Timer timer_;
};

class StubOfferManager : public OfferManager {
 public:
  bool isAvailable() override { return available; }
  // The stub links play the connections themselves, so no offers are needed. Only the relay
  // connector below is real, for the test that uses HostedIo.
  DirectOffer* createOffer(HostedIo*, uint32_t) override { return nullptr; }
  DirectOffer* createTurnOffer(const TurnOfferRequest&) override { return nullptr; }
  // Straight to the (fake) relay.
  io::IoConnector* makeRelayConnector(const char* host, int port) override {
    return new io::TcpAddrConnector(io::IpInfo(host, port), "relay.test");
  }
  plat::String errorText(bool, const plat::Exception&) override { return plat::String(); }
  // Set before the listener is made, it changes what the polls announce: with types 3 and false,
  // the poll carries no "rns/offer".
  bool available = true;
};

// What the listener tells its owner; `onFailed` and friends may destroy it.
class RendezvousOwner : public HostedRendezvousCallback,
                        public HostedRendezvousRefreshCallback,
                        public io::IoAcceptor {
 public:
  void rendezvousFailed(HostedRendezvous*, const HostedException& error,
                        int maxBackoffSecs) override {
    // The report is recorded before the hook runs, as in the other callbacks here, because the
    // hook may destroy the listener.
    failures.push_back(std::string(error.code()) + ": " + error.text());
    maxBackoff = maxBackoffSecs;
    if (onFailed) onFailed();
  }
  void rendezvousStateChanged(HostedRendezvous*, int state) override {
    states.push_back(state);
    if (onState) onState(state);
  }
  void rendezvousPolled() override {
    polled++;
    if (onPolled) onPolled();
  }
  void rendezvousConnecting(HostedRendezvous*) override {
    connecting++;
    if (onConnecting) onConnecting();
  }
  void refreshRequested(const plat::MBuf<unsigned char>& data) override {
    // Built with an explicit length, so zero bytes in the data do not cut it short.
    refreshes.emplace_back(reinterpret_cast<const char*>(data.data()), size_t(data.length()));
    if (onRefresh) onRefresh();
  }
  void getRefreshOfferData(plat::MBuf<unsigned char>& out) override {
    // 13 is the length of the text without its terminating zero.
    out = plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>("refresh-offer"), 13);
  }
  // Keeps what the connection carries, then closes it.
  void ioAccept(io::Io* io) override {
    // Joins the flags with commas in the order they are iterated, so two flags give
    // "requiresAuth,requiresEnc" and none gives an empty text.
    std::string flags;
    for (const plat::String& f : io->flags)
      flags += (flags.empty() ? "" : ",") + std::string(f.c_str());
    // Name and flags must be taken before the shutdown, since a StubIo deletes itself there.
    accepted.push_back(std::string(io->displayName()) + " | " + flags);
    io->shutdown(false, false);
    // Last on purpose: by now the connection is recorded and closed, and the hook is free to
    // destroy the listener.
    if (onAccept) onAccept();
  }

  std::vector<std::string> failures, refreshes, accepted;
  std::vector<int> states;
  // A maxBackoff of -1 means that no failure has been reported yet.
  int maxBackoff = -1, polled = 0, connecting = 0;
  // Hooks left empty are skipped. They run inside the listener's callback, not later from the
  // loop.
  std::function<void()> onFailed, onPolled, onConnecting, onRefresh, onAccept;
  std::function<void(int)> onState;
};

// The fake Rendezvous service of one prefix.
class FakeRendezvous {
 public:
  // The prefix goes out with each operation, so two objects can steer two services, such as "/rdv"
  // and "/rdv2", on the same fake.
  FakeRendezvous(FakeCloud& fake, std::string prefix) : fake_(fake), prefix_(std::move(prefix)) {}

  // The fields are bare JSON members without braces, for instance "poll_timeout": 238. The other
  // fieldsJson parameters take the same form.
  bool set(const std::string& fieldsJson) { return op("rdv_set", fieldsJson); }
  bool queue(const std::string& actionsJson, bool release = false) {
    // Here the caller passes a complete JSON array, brackets included.
    return op("rdv_queue",
              "\"actions\": " + actionsJson + ", \"release\": " + (release ? "true" : "false"));
  }
  // Answers the held poll with nothing, or with `answerJson` (a script answer).
  bool release(const std::string& answerJson = "") {
    return op("rdv_release", answerJson.empty() ? "" : "\"reply\": " + answerJson);
  }
  bool refresh(const std::string& parametersJson) {
    return op("rdv_refresh", "\"parameters\": " + parametersJson);
  }
  // The complete-correlation-id of a new exchange, -1 on failure.
  int64_t connect(const std::string& fieldsJson = "") {
    auto reply = control("rdv_connect", fieldsJson);
    // Covers both a missing reply and a refusal by the fake; callers test for an id of at least 0.
    if (!ok(reply)) return -1;
    return plat::jsonAsObject(reply)->get("id")->asNumber().value();
  }
  // The server's completed offer of exchange `id`, waiting up to `waitMs`.
  plat::SharedPtr<plat::JsonObject> offer(int64_t id, int waitMs = 0) {
    auto reply = control(
        "rdv_offer", "\"id\": " + std::to_string(id) + ", \"wait_ms\": " + std::to_string(waitMs));
    // An empty pointer means that there is no offer yet or that the operation failed. With waitMs
    // 0 a test can ask again and again between passes of its loop.
    if (!ok(reply)) return plat::SharedPtr<plat::JsonObject>();
    return plat::jsonAsObject(plat::jsonAsObject(reply)->get("offer"));
  }
  bool answer(int64_t id, const std::string& fieldsJson) {
    return op("rdv_answer",
              "\"id\": " + std::to_string(id) + (fieldsJson.empty() ? "" : ", ") + fieldsJson);
  }
  bool relay(int64_t id, const std::string& fieldsJson) {
    return op("rdv_relay",
              "\"id\": " + std::to_string(id) + (fieldsJson.empty() ? "" : ", ") + fieldsJson);
  }
  // Every poll body so far (null entries for bodies that were not BED).
  std::vector<plat::SharedPtr<plat::JsonValue>> polls() {
    std::vector<plat::SharedPtr<plat::JsonValue>> out;
    auto reply = control("rdv_state", "");
    // A failed control call gives an empty list too, the same result as no polls at all.
    if (!ok(reply)) return out;
    for (const auto& p : plat::jsonAsObject(reply)->getArray("polls")->elements())
      out.push_back(p->asObject().get("body"));
    return out;
  }

 private:
  static bool ok(const plat::SharedPtr<plat::JsonValue>& reply) {
    // A missing reply, a missing "ok" and an "ok" of false all count as failure.
    if (!reply) return false;
    auto v = plat::jsonAsObject(reply)->getOptional("ok");
    return v && v->asBool().value();
  }
  plat::SharedPtr<plat::JsonValue> control(const char* name, const std::string& fields) {
    // For offer(7) on "/rdv" this sends {"op": "rdv_offer", "prefix": "/rdv", "id": 7, "wait_ms":
    // 0}. Only the prefix is quoted here; the fields are pasted in unchanged and must already be
    // valid JSON members.
    return fake_.control("{\"op\": \"" + std::string(name) + "\", \"prefix\": " +
                         jsonQuote(prefix_) + (fields.empty() ? "" : ", ") + fields + "}");
  }
  bool op(const char* name, const std::string& fields) { return ok(control(name, fields)); }

  FakeCloud& fake_;
  std::string prefix_;
};

}  // namespace hosted::test
