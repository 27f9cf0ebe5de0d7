/*
 * Collects the cloud options one at a time into CloudOptions and turns them into a connected
 * stream. After parsing, check() looks at the options as a set, and connect() then asks the
 * rendezvous for the server's offer, builds a CloudPeer from it and tries the direct path unless a
 * relay was requested. If that path is missing or fails, the configured relay channel is sent to
 * the server and joined from this end with the same values.
 */
#include "tools/refviewer/CloudConnect.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "tools/refviewer/CloudRendezvous.h"

namespace refviewer {

// The return value says whether the option belongs here, and *ok whether its value was usable, so
// *ok is left untouched when the result is false.
bool CloudOptions::parseOption(const std::string& option, const std::string& value, bool* ok) {
  if (option == "-cloud") {
    *ok = value.rfind("http://", 0) == 0;
    url = value;
  } else if (option == "-cloudpath") {
    *ok = value == "direct" || value == "turn" || value == "relay";
    path = value == "turn" ? Path::Turn : value == "relay" ? Path::Relay : Path::Direct;
  } else if (option == "-cloudrelay") {
    // Splits at the first comma, so later commas belong to the session: "host:4000,a,b" gives
    // "host:4000" and "a,b". Both halves must be non-empty.
    size_t comma = value.find(',');
    *ok = comma != std::string::npos && comma > 0 && comma + 1 < value.size();
    if (*ok) {
      relayHostPort = value.substr(0, comma);
      relaySession = value.substr(comma + 1);
    }
  } else if (option == "-cloudrelaysecretenv") {
    // The name of a variable, so that the secret is not on the command line.
    const char* secret = std::getenv(value.c_str());
    *ok = secret && *secret;
    if (*ok) relaySecret = secret;
  } else if (option == "-cloudfrom") {
    *ok = !value.empty();
    from = value;
  } else if (option == "-clouduser") {
    *ok = !value.empty();
    user.name = value;
  } else if (option == "-cloudemail") {
    *ok = !value.empty();
    user.email = value;
  } else if (option == "-cloudcondition") {
    *ok = !value.empty();
    user.conditions.push_back(value);
  } else if (option == "-cloudbind") {
    // Sixteen bytes hold either family's result. Only the success of the parse matters, since
    // IpInfo is built from the text.
    in6_addr any;
    *ok = inet_pton(value.find(':') == std::string::npos ? AF_INET : AF_INET6, value.c_str(),
                    &any) == 1;
    if (*ok) bind.push_back(io::IpInfo(value.c_str(), 0));
  } else {
    return false;
  }
  return true;
}

bool CloudOptions::check(std::string* error) const {
  // Tested apart from parsing because the two options may come in either order.
  if (hasRelay() && relaySecret.empty()) {
    *error = "-cloudrelay needs -cloudrelaysecretenv";
    return false;
  }
  return true;
}

CloudBed CloudOptions::relayChannel() const {
  // The last colon separates the port, so "[::1]:4000" splits into "[::1]" and 4000, and the
  // brackets are then removed for inet_pton.
  size_t colon = relayHostPort.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw plat::Exception(0, "relay \"%s\" is not HOST:PORT", relayHostPort.c_str());
  std::string host = relayHostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = std::atoi(relayHostPort.c_str() + colon + 1);
  CloudBed channel;
  channel.set("any/port", CloudBed::integer(port));
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1)
    channel.set("any/ip-address", CloudBed::opaque(bytes, 4));
  else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    channel.set("any/ip-address", CloudBed::opaque(bytes, 16));
  else
    channel.set("any/dns-name", CloudBed::string(host));
  channel.set("rly/shared-secret", CloudBed::opaque(relaySecret.data(), relaySecret.size()));
  channel.set("rly/session-id", CloudBed::opaque(relaySession.data(), relaySession.size()));
  return channel;
}

int CloudOptions::connect(const std::string& server, int timeoutMs,
                          std::shared_ptr<CloudPeer>* peer, FILE* log) const {
  CloudRendezvous rendezvous(url, timeoutMs);
  rendezvous.setUser(user);
  int64_t id = rendezvous.connect(server, path == Path::Turn, path == Path::Relay);
  CloudBed offer = rendezvous.offer(id, timeoutMs);
  CloudPeer::Options o;
  o.bindAddresses = bind;
  o.directTimeoutMs = timeoutMs;
  o.relayTimeoutMs = timeoutMs;
  *peer = std::make_shared<CloudPeer>(offer.encode(), o);
  // *peer is already set here, so the caller holds the keys even if a later step throws.
  CloudPeer& p = **peer;
  std::vector<uint8_t> relayData;
  // A direct or TURN request whose offer lacks candidates or a secret half also takes the relay
  // branch below.
  if (path != Path::Relay && p.offersDirectPath()) {
    // The answer goes out before the checks start because it carries the candidates and secret
    // half that the server needs for them.
    rendezvous.answer(id, from, CloudBed::decode(p.answer()));
    try {
      int fd = p.connectDirect();
      fprintf(log, "cloud: direct path to %s\n", server.c_str());
      return fd;
    } catch (plat::Exception& e) {
      if (!hasRelay()) throw;
      fprintf(log, "cloud: checks failed (%s), asking for the data relay\n", e.str());
    }
    // The server already has this viewer's keys from the answer, so the request only identifies
    // the connection. In the other branch no answer was sent, and the keys themselves must go
    // along.
    relayData = p.relayRequestData();
  } else {
    if (!hasRelay()) throw plat::Exception(0, "a data-relay path needs -cloudrelay");
    relayData = p.applicationData();
  }
  CloudBed channel = relayChannel();
  rendezvous.relay(id, from, channel, relayData);
  int fd = p.connectRelay(channel.encode());
  fprintf(log, "cloud: data relay to %s via %s\n", server.c_str(), relayHostPort.c_str());
  return fd;
}

}  // namespace refviewer
