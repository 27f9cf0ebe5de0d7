// Test helpers for the server program reached through the fake cloud: an
// account of the test whose home holds the cloud store, a copy of the server
// with a cloud package naming the fake, the fake cloud with every service a
// listening server uses (directory, Discovery, Rendezvous, TURN reservation,
// audit and session-log sink), the fake STUN/TURN server and data relay, the
// joined server with its agent on a private display, and the reference
// viewer's cloud transport as a process. Every process is started here and
// stopped by its pid.
//
// Where things listen and how programs are started come from a CloudNet, so
// that the same pieces run inside network namespaces: by default everything
// is on loopback and programs start as they are.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/FakeRelay_test.h"
#include "libs/hosted/native/TurnTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "libs/qorSvr/ServerCopy_test.h"
#include "libs/qorSvr/TestUser_test.h"
#include "libs/qorSvr/XwdCapture_test.h"

#ifndef ACCT_TEST_DIR
#error "ACCT_TEST_DIR names libs/hostedremoteaccess/test"
#endif
#ifndef REFVIEWER_PATH
#error "REFVIEWER_PATH names the reference viewer program"
#endif

namespace qorSvr::cloudtest {

using hosted::test::FakeCloud;
using hosted::test::FakeRequest;

// Far ahead of the test run, so that a token file is not refused as expired.
inline constexpr long long kTokenExpires = 4102444800;
inline constexpr const char* kTeam = "team-1";
inline constexpr const char* kDirectoryNode = "/node0";
inline constexpr const char* kRegisterPath = "/node0/directory/1.0/servers";
// The Rendezvous service's prefix; the TURN reservation, audit and session
// log go below it too.
inline constexpr const char* kRendezvous = "/rdv";
inline constexpr const char* kRelaySession = "chan";
inline constexpr const char* kRelaySecret = "relay pw 7Qx";

// Where the pieces listen and how programs start.
struct CloudNet {
  // The STUN/TURN server's address; the viewer's candidates' address.
  std::string turnHost = "127.0.0.1";
  std::string viewerBind = "127.0.0.1";
  // Where the fake cloud (besides its loopback) and the data relay listen.
  std::string cloudHost = "127.0.0.1";
  // Put before the server program and its commands, and before the
  // viewer (for example "ip netns exec NAME").
  std::vector<std::string> serverWrap, viewerWrap;
  // Runs what starts the server or one of its commands (a test may enter
  // the server's network namespace around it); by default as it is.
  std::function<void(const std::function<void()>&)> serverSide;
};

// `program` with `args` behind `wrap`.
inline void startWrapped(RunProgram& run, const std::vector<std::string>& wrap,
                         const std::string& program, const std::vector<std::string>& args) {
  if (wrap.empty()) return run.start(program, args);
  std::vector<std::string> all(wrap.begin() + 1, wrap.end());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  run.start(wrap.front(), all);
}

inline bool waitFor(const std::function<bool()>& done, int seconds) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The servers the fake directory holds, by id.
inline std::vector<std::string> serverIds(FakeCloud& fake) {
  std::vector<std::string> ids;
  auto reply = fake.control(R"({"op": "directory_servers"})");
  if (!reply) return ids;
  for (const plat::JsonMember& m :
       plat::jsonAsObject(plat::jsonAsObject(reply)->get("servers"))->members())
    ids.push_back(m.name.c_str());
  return ids;
}
inline std::string onlyServerId(FakeCloud& fake) {
  std::vector<std::string> ids = serverIds(fake);
  return ids.size() == 1 ? ids.front() : "";
}
// A field ("secret", "principal", ...) of the directory's entry for `id`.
inline std::string serverField(FakeCloud& fake, const std::string& id, const char* field) {
  auto reply = fake.control(R"({"op": "directory_servers"})");
  if (!reply) return "";
  auto servers = plat::jsonAsObject(plat::jsonAsObject(reply)->get("servers"));
  auto entry = servers->getOptional(id.c_str());
  auto value = entry ? plat::jsonAsObject(entry)->getOptional(field) : nullptr;
  return value ? value->asString().c_str() : "";
}
// The requests of `method` to exactly `path`, from log entry `from` on.
inline size_t countRequests(FakeCloud& fake, const std::string& method, const std::string& path,
                            size_t from = 0) {
  std::vector<FakeRequest> log = fake.log();
  size_t n = 0;
  for (size_t i = from; i < log.size(); i++)
    if (log[i].method == method && log[i].path == path) n++;
  return n;
}

struct Outcome {
  int rc;
  std::string out, err;
};

// A copy of the server with the cloud package beside it whose bootstrap
// server is node 0 of `fake`.
class CloudServerCopy {
 public:
  explicit CloudServerCopy(FakeCloud& fake) {
    plat::FileTestDir tmp;
    std::string package = (tmp / "CloudConfig.pkg").c_str();
    std::ofstream(package, std::ios::binary) << hostedremoteaccess::test::cloudPackage(fake);
    ok_ = copy_.ok() && copy_.addBeside("CloudConfig.pkg", package);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return copy_.path(); }

 private:
  ServerCopy copy_;
  bool ok_ = false;
};

// An account made for the test with a home of its own (and so a cloud
// store of its own) holding a join token of the fake directory's team, and
// the commands of the server copy run as it.
class CloudAccount {
 public:
  // `copy` may be null until a command runs (a suite whose fake did not
  // start makes none).
  explicit CloudAccount(const CloudServerCopy* copy, const CloudNet& net = {})
      : copy_(copy), net_(net) {}

  // False with a failure added when the account or its home could not be
  // made; tells the fake directory about the token.
  bool prepare(FakeCloud& fake) {
    if (user.uid() == 0) {
      ADD_FAILURE() << "useradd failed";
      return false;
    }
    if (!fake.op(R"({"op": "directory_set", "tokens": {")" + token + "\": \"" + kTeam + "\"}}") ||
        !home.ok() || chown(home.path().c_str(), user.uid(), user.uid()) != 0)
      return false;
    tokenFile = (home / "token").c_str();
    std::ofstream(tokenFile) << token;
    return chown(tokenFile.c_str(), user.uid(), user.uid()) == 0 &&
           chmod(tokenFile.c_str(), 0600) == 0;
  }
  // `run` starts its program as the account with its home.
  void runAs(RunProgram& run) const {
    run.asUser = user.uid();
    run.env.emplace_back("HOME", home.path().c_str());
    run.env.insert(run.env.end(), env.begin(), env.end());
  }
  // A file or directory of the test that the account's programs read.
  bool give(const std::string& path) const {
    return chown(path.c_str(), user.uid(), user.uid()) == 0;
  }
  // The server copy with `args` to its end.
  Outcome command(const std::vector<std::string>& args) const {
    RunProgram run;
    runAs(run);
    serverSide([&] { startWrapped(run, net_.serverWrap, copy_->path(), withMode(args)); });
    int rc = run.wait(120);
    return {rc, run.out(), run.err()};
  }
  Outcome join(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"-joincloud", "_force", tokenFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return command(args);
  }
  // The credentials file of the account's store, "" when there is none.
  std::string credentialsPath() const {
    plat::String found = plat::findFileRecursive(home.path().c_str(), "CloudCredentials.bed");
    return found.isNull() ? "" : found.c_str();
  }
  // The server copy as the account (wrapped as its commands are).
  void startServer(RunProgram& run, const std::vector<std::string>& args) const {
    runAs(run);
    serverSide([&] { startWrapped(run, net_.serverWrap, copy_->path(), withMode(args)); });
  }

  // Put before the arguments of the server and of every command: the
  // server's mode (a command reaches the server of its own mode, and each
  // mode has its own cloud store).
  std::vector<std::string> mode;
  // Set for the server and every command.
  std::vector<std::pair<std::string, std::string>> env;

  const std::string token = hostedremoteaccess::test::joinToken(kTeam, kTokenExpires);
  TestUser user;
  plat::FileTestDir home;
  std::string tokenFile;

 private:
  void serverSide(const std::function<void()>& start) const {
    if (net_.serverSide)
      net_.serverSide(start);
    else
      start();
  }
  std::vector<std::string> withMode(const std::vector<std::string>& args) const {
    std::vector<std::string> all = mode;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  const CloudServerCopy* copy_;
  CloudNet net_;
};

// The fake cloud of a listening server: its directory, the bootstrap
// configurations naming it and the initial Discovery service, Discovery
// naming the Rendezvous service (on server 0, https) and the fake STUN
// server, the TURN reservation naming the fake TURN server, and the
// viewer's side of the Rendezvous service on server 1 (http). The data
// relay knows one session.
class CloudFake {
 public:
  explicit CloudFake(const CloudNet& net = {})
      : fake_({"https", "http"}, ACCT_TEST_DIR "/fakedir.py",
              net.cloudHost == "127.0.0.1" ? "127.0.0.1" : "0.0.0.0"),
        turn_({"--lifetime", "600"}, net.turnHost.c_str()),
        relay_("{\"" + std::string(kRelaySession) + "\": {\"secret\": \"" + kRelaySecret + "\"}}",
               ", \"host\": \"" + net.cloudHost + "\""),
        cloudHost_(net.cloudHost) {}

  bool ok() const { return fake_.ok() && turn_.ok() && relay_.ok(); }
  std::string error() const {
    if (!fake_.ok()) return fake_.error();
    if (!turn_.ok()) return "the fake STUN/TURN server did not start";
    return relay_.ok() ? "" : "the fake data relay did not start";
  }
  FakeCloud& fake() { return fake_; }
  hosted::test::StunTurnFake& turn() { return turn_; }
  hosted::test::FakeRelay& relay() { return relay_; }

  // Clears the fake and serves the tables again; false with the fake's
  // error.
  bool reset() {
    if (!fake_.clear()) return false;
    namespace hra = hostedremoteaccess::test;
    if (!hra::serveDirectoryList(fake_, fake_.url(0, kDirectoryNode), fake_.url(0, "/init")) ||
        !fake_.discoverySet(
            "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake_.url(0, "/dsy") + "\"}}") ||
        !fake_.discoverySet("/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" +
                                        fake_.url(0, kRendezvous) +
                                        "\"}, \"stun\": " + stunService() + "}"))
      return false;
    return fake_.op("{\"op\": \"turn_set\", \"prefix\": \"" + std::string(kRendezvous) +
                    "\", \"params\": " + turnParams() + "}");
  }

  // What the viewer gives as -cloud.
  std::string viewerUrl() const { return fake_.url(1, kRendezvous); }
  std::string relayHostPort() const { return cloudHost_ + ":" + std::to_string(relay_.port()); }

  // One control operation of the Rendezvous service on its prefix
  // (`fieldsJson` the fields after the prefix).
  plat::SharedPtr<plat::JsonValue> rdv(const std::string& op, const std::string& fieldsJson = "") {
    return fake_.control("{\"op\": \"" + op + "\", \"prefix\": \"" + kRendezvous + "\"" +
                         (fieldsJson.empty() ? "" : ", " + fieldsJson) + "}");
  }
  bool rdvOp(const std::string& op, const std::string& fieldsJson = "") {
    auto reply = rdv(op, fieldsJson);
    auto okValue = reply ? plat::jsonAsObject(reply)->getOptional("ok") : nullptr;
    return okValue && okValue->asBool().value();
  }
  // The server's polls so far, each the JSON form of its body.
  std::vector<plat::SharedPtr<plat::JsonValue>> polls() {
    std::vector<plat::SharedPtr<plat::JsonValue>> out;
    auto state = rdv("rdv_state");
    if (!state) return out;
    for (const auto& p : plat::jsonAsObject(state)->getArray("polls")->elements())
      out.push_back(plat::jsonAsObject(p)->get("body"));
    return out;
  }
  size_t pollCount() { return polls().size(); }

  // The events the audit and session-log sink received, each as its pairs.
  std::vector<hosted::test::AuditPairs> events() {
    std::vector<hosted::test::AuditPairs> out;
    for (const FakeRequest& r : hosted::test::auditPuts(fake_))
      out.push_back(hosted::test::fakePairs(r));
    return out;
  }
  // Every event as "k=v,k=v" lines, for failure messages.
  std::string eventsText() {
    std::string text;
    for (const auto& pairs : events()) {
      for (const auto& [k, v] : pairs) text += k + "=" + v + ",";
      text += "\n";
    }
    return text;
  }
  // The events whose "event" pair is `name`.
  size_t eventCount(const std::string& name) {
    size_t n = 0;
    for (const auto& pairs : events())
      for (const auto& [k, v] : pairs) n += k == "event" && v == name;
    return n;
  }

 private:
  static std::string b64(const void* data, int length) {
    return plat::base64Encode(length, static_cast<const unsigned char*>(data)).c_str();
  }
  std::string addressFields() const {
    io::IpInfo server = turn_.address();
    int length = 0;
    const unsigned char* address = server.binaryAddress(&length);
    return "\"any/port\": " + std::to_string(server.port()) +
           ", \"any/ip-address\": {\"$bytes\": \"" + b64(address, length) + "\"}";
  }
  std::string stunService() const {
    using hosted::test::StunTurnFake;
    return "{\"dsy/service-uri\": \"https://stun.test:8443/stun\", \"dsy/status\": "
           "{\"stn/stun-params\": {\"any/valid-for-secs\": 3600, \"stn/att-username\": "
           "\"stun user\", \"stn/password\": \"" +
           std::string(StunTurnFake::kPassword) + "\", " + addressFields() + "}}}";
  }
  std::string turnParams() const {
    using hosted::test::StunTurnFake;
    return "{\"stn/att-access-token\": {\"$bytes\": \"" +
           b64(StunTurnFake::kToken, int(strlen(StunTurnFake::kToken))) + "\"}, " +
           "\"stn/att-username\": \"" + StunTurnFake::kUser +
           "\", \"stn/mac-key\": {\"$bytes\": \"" +
           b64(StunTurnFake::kMacKey, int(strlen(StunTurnFake::kMacKey))) + "\"}, " +
           addressFields() + "}";
  }

  FakeCloud fake_;
  hosted::test::StunTurnFake turn_;
  hosted::test::FakeRelay relay_;
  std::string cloudHost_;
};

// The cloud viewer's path, as -cloudpath gives it.
enum class CloudPath { Direct, Turn, Relay };

inline const char* pathName(CloudPath p) {
  return p == CloudPath::Turn ? "turn" : p == CloudPath::Relay ? "relay" : "direct";
}

// Starts the viewer program over the cloud to `server` (its principal) by
// `path`, logging in with `password` (none when empty), its picture saved to
// `ppm` at its end. The data relay is its fall-back (and the channel of a
// data-relay path). `extra` options come after the defaults and win.
inline void startCloudViewer(RunProgram& viewer, CloudFake& cloud, const CloudNet& net,
                             const std::string& server, CloudPath path, const std::string& password,
                             const std::vector<std::string>& extra, const std::string& ppm) {
  viewer.env = {{"KQ_VIEWER_PASSWORD", password}, {"KQ_RELAY_SECRET", kRelaySecret}};
  std::vector<std::string> args = {
      "-proto", "5.0", "-encodings", "raw,desktopsize,cursor",
      // A session of a few seconds: the success report goes out while it
      // lasts.
      "-updates", "2", "-idle", "2500", "-ppm", ppm, "-timeout", "60000", "-cloud",
      cloud.viewerUrl(), "-cloudpath", pathName(path), "-cloudbind", net.viewerBind, "-cloudrelay",
      cloud.relayHostPort() + "," + kRelaySession, "-cloudrelaysecretenv", "KQ_RELAY_SECRET"};
  if (!password.empty()) args.insert(args.end(), {"-passwordenv", "KQ_VIEWER_PASSWORD"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(server);
  startWrapped(viewer, net.viewerWrap, REFVIEWER_PATH, args);
}

// What one run of the viewer program gave.
struct CloudViewerRun {
  int rc = -3;
  std::string out, err;
  std::optional<Capture> picture;
};

// The viewer program to its end, as startCloudViewer starts it.
inline CloudViewerRun runCloudViewer(CloudFake& cloud, const CloudNet& net,
                                     const std::string& server, CloudPath path,
                                     const std::string& password = kConfigPassword,
                                     const std::vector<std::string>& extra = {}) {
  RunProgram viewer;
  std::string ppm = viewer.dir() + "/screen.ppm";
  startCloudViewer(viewer, cloud, net, server, path, password, extra, ppm);
  CloudViewerRun r;
  r.rc = viewer.wait(150);
  r.out = viewer.out();
  r.err = viewer.err();
  if (r.rc == 0) r.picture = readPpm(ppm);
  return r;
}

// The server copy joined to the fake cloud and listening there, as the
// account, on a private Xvfb with its agent; the classic password login
// over the 5.0 suites. Start with start(), then join().
class CloudServe {
 public:
  explicit CloudServe(CloudFake& cloud, const CloudServerCopy& copy, const CloudNet& net = {})
      : account(&copy, net), cloud_(cloud), net_(net) {}
  ~CloudServe() { stop(); }

  // The account, its password configuration and the server; false with a
  // failure added.
  bool start(const std::vector<std::string>& extra = {}) {
    if (x.name().empty()) {
      ADD_FAILURE() << "no Xvfb";
      return false;
    }
    if (!account.prepare(cloud_.fake()) || !account.give(config.dir.dir()) ||
        !account.give(config.path)) {
      ADD_FAILURE() << "the test account could not be set up";
      return false;
    }
    account.mode = {"-virtual"};
    account.env = {{"DISPLAY", x.name()}};
    std::vector<std::string> args = {"RfbPort=0", "localhost=1", "StartUI=0", "Log=*:stderr:100",
                                     "LogDir=" + server.dir(),
                                     // The relayed path reaches the viewer on loopback.
                                     "_TurnSkipSubnets="};
    for (const std::string& a : config.args()) args.push_back(a);
    // The strongest pre-shared-key suites need a key of this size.
    args.push_back("RsaModulusBits=2048");
    args.insert(args.end(), extra.begin(), extra.end());
    account.startServer(server, args);
    if (!server.waitForStderr("agent connected", 120)) {
      ADD_FAILURE() << "the server did not start:\n" << server.err();
      return false;
    }
    return true;
  }
  // Joins the running server, which is told to reload; waits until it
  // polls the Rendezvous service. False with a failure added.
  bool join() {
    Outcome joined = account.join();
    if (joined.rc != 0) {
      ADD_FAILURE() << "join: " << joined.err;
      return false;
    }
    serverId = onlyServerId(cloud_.fake());
    principal = serverField(cloud_.fake(), serverId, "principal");
    if (principal.empty() || !server.waitForStderr("Beginning listening as", 60) ||
        !waitFor([&] { return cloud_.pollCount() > 0; }, 60)) {
      ADD_FAILURE() << "the server did not listen:\n" << server.err();
      return false;
    }
    return true;
  }
  CloudViewerRun viewer(CloudPath path, const std::string& password = kConfigPassword,
                        const std::vector<std::string>& extra = {}) {
    return runCloudViewer(cloud_, net_, principal, path, password, extra);
  }
  // A viewer that stays until the server closes it (or ten minutes pass),
  // as the principal `from`.
  void startLastingViewer(RunProgram& viewer, CloudPath path, const std::string& from) {
    startCloudViewer(
        viewer, cloud_, net_, principal, path, kConfigPassword,
        {"-updates", "1000000", "-idle", "600000", "-timeout", "600000", "-cloudfrom", from},
        viewer.dir() + "/screen.ppm");
  }
  // Pixels where a picture and the display's root window differ, after a
  // few tries to let two snapshots of a live screen meet; -1 when none could
  // be taken. `sessions` counts the viewers run, `last` keeps the last one.
  long differsFromDisplay(CloudPath path, int* sessions = nullptr, CloudViewerRun* last = nullptr) {
    long diff = -1;
    for (int round = 0; round < 3 && diff != 0; round++) {
      CloudViewerRun r = viewer(path);
      if (sessions) ++*sessions;
      std::optional<Capture> capture = captureScreen(x.name());
      if (last) *last = r;
      if (!r.picture || !capture) {
        ADD_FAILURE() << "viewer " << r.rc << ": " << r.err << "\nserver:\n" << server.err();
        return -1;
      }
      diff = differing(*r.picture, *capture);
    }
    return diff;
  }
  // Hands settings ("Name=value" lines) to the running server; false with a
  // failure added.
  bool setConfig(const std::vector<std::string>& lines) {
    std::string file = config.dir.dir() + "/set.conf";
    std::ofstream out(file);
    for (const std::string& l : lines) out << l << "\n";
    out.close();
    Outcome set = account.give(file) ? account.command({"-setconfig", file}) : Outcome{-1, "", ""};
    if (set.rc != 0) ADD_FAILURE() << "-setconfig: " << set.rc << " " << set.err;
    return set.rc == 0;
  }
  // The server log's lines that hold each of `needles`.
  size_t logged(const std::vector<std::string>& needles) const {
    std::istringstream in(server.err());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all;
    }
    return n;
  }
  size_t logged(const std::string& text) const { return logged(std::vector<std::string>{text}); }
  // SIGTERM, then the exit code; -3 when it had already ended.
  int stop() {
    if (server.pid() <= 0) return -3;
    server.signal(SIGTERM);
    return server.wait(60);
  }

  Xvfb x;
  PasswordConfig config;
  CloudAccount account;
  RunProgram server;
  // The directory's id of the server, and its principal: the name the
  // viewer asks the Rendezvous service for.
  std::string serverId, principal;

 private:
  CloudFake& cloud_;
  CloudNet net_;
};

}  // namespace qorSvr::cloudtest
