// Test helpers of the STUN and TURN clients: the Discovery reply of "stun",
// and a requester that keeps what it is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/native/HostedStun.h"
#include "libs/hosted/native/TurnTestUtil_test.h"

namespace hosted::test {

inline BedPtr opaqueOf(const io::IpInfo& address) {
  int length = 0;
  const unsigned char* bytes = address.binaryAddress(&length);
  return BedPtr(new BedOpaque(bytes, length));
}

// Discovery's reply of "stun" naming `server`; `edit` may change the
// parameters map.
inline BedPtr stunReply(const io::IpInfo& server, int64_t validForSecs = 3600,
                        const std::function<void(BedMap&)>& edit = nullptr) {
  auto* params = new BedMap;
  params->setInt("any/valid-for-secs", validForSecs);
  params->setString("stn/att-username", "stun user");
  params->setString("stn/password", StunTurnFake::kPassword);
  params->setInt("any/port", server.port());
  params->set("any/ip-address", opaqueOf(server));
  if (edit) edit(*params);
  auto* status = new BedMap;
  status->set("stn/stun-params", BedPtr(params));
  auto* top = new BedMap;
  top->setString("dsy/service-uri", "https://stun.example:8443/stun");
  top->set("dsy/status", BedPtr(status));
  return BedPtr(top);
}

// Keeps each report; `then` runs inside it.
struct StunRequester : HostedStunCallback {
  void stunComplete(HostSockets& hostSockets, ReflexiveSockets& reflexiveCandidates) override {
    reports++;
    hosts = hostSockets;
    reflexive = reflexiveCandidates;
    reportedAt = fakeNow();
    if (then) then();
  }
  int reports = 0;
  HostSockets hosts;
  ReflexiveSockets reflexive;
  plat::Time reportedAt = 0;
  std::function<void()> then;
};

}  // namespace hosted::test
