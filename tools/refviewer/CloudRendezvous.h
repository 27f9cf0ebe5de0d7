// The viewer's client of the test rendezvous service's viewer side: plain
// JSON over HTTP, no credentials. It asks the service to broker a
// connection to a server (by the server's cloud identity), reads the
// server's completed offer, and posts the viewer's answer or its relay
// request. BED values travel in the service's JSON form: byte strings as
// {"$bytes": base64}, integers beyond 2^53 as {"$int": text}, times as
// {"$time": units}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "tools/refviewer/CloudBed.h"

namespace refviewer {

// The user data and conditions the rendezvous hands the server with the
// viewer's answer; nothing of it when all is empty.
struct CloudRendezvousUser {
  std::string name, email;
  std::vector<std::string> conditions;
};

class CloudRendezvous {
 public:
  // `url`: "http://host:port" with an optional path prefix.
  CloudRendezvous(const std::string& url, int timeoutMs);

  // Asks for a connection to `server`: a peer-to-peer offer (through the
  // server's TURN relay with `turn`) or a data-relay offer. The exchange id.
  int64_t connect(const std::string& server, bool turn, bool dataRelay);
  // The server's completed offer of the exchange, waiting up to waitMs;
  // plat::Exception when none has come.
  CloudBed offer(int64_t id, int waitMs);
  // The viewer's answer to a peer-to-peer offer, from `from`.
  void answer(int64_t id, const std::string& from, const CloudBed& answer);
  // A relay request: the viewer's end of a data-relay channel and its
  // application data.
  void relay(int64_t id, const std::string& from, const CloudBed& channel,
             const std::vector<uint8_t>& appData);

  void setUser(const CloudRendezvousUser& user) { user_ = user; }

  static CloudBed fromJson(plat::JsonValue& value);
  static plat::SharedPtr<plat::JsonValue> toJson(const CloudBed& value);

 private:
  // The reply's JSON; plat::Exception for a status other than 200.
  plat::SharedPtr<plat::JsonValue> post(const std::string& path, const plat::JsonValue& body);
  plat::SharedPtr<plat::JsonValue> request(const char* method, const std::string& path,
                                           const std::string& body, int* status);

  void addUser(plat::JsonObject& msg) const;

  CloudRendezvousUser user_;
  std::string hostPort_;
  std::string prefix_;
  int timeoutMs_;
};

}  // namespace refviewer
