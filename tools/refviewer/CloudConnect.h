// The refviewer program's cloud transport: with -cloud URL the positional
// argument is the server's cloud identity, and the viewer reaches it through
// the rendezvous service's viewer side at URL:
//
//   -cloud URL            "http://host:port[/prefix]" of the rendezvous
//   -cloudpath direct|turn|relay
//                         what to ask the server for: a peer-to-peer offer
//                         (default), one through its TURN relay, or a
//                         data-relay offer
//   -cloudrelay HOST:PORT,SESSION
//                         a data-relay channel to fall back to when the
//                         checks fail (and the one a data-relay offer uses)
//   -cloudrelaysecretenv VAR
//                         the variable that holds the channel's secret
//   -cloudfrom PRINCIPAL  the viewer's principal in its messages
//   -cloudbind ADDRESS    a local address for the viewer's UDP candidates
//                         (repeatable; default: the machine's addresses)
//   -clouduser NAME, -cloudemail ADDRESS, -cloudcondition NAME
//                         who the rendezvous says the viewer is, and its
//                         conditions (repeatable; "vessin": came with a
//                         one-time code)
//
// Over the stream the 5.0 client speaks an RA4-PSK suite with the keys of
// the two offers. Standard error gets "cloud: " lines naming the path.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "tools/refviewer/CloudBed.h"
#include "tools/refviewer/CloudPeer.h"
#include "tools/refviewer/CloudRendezvous.h"

namespace refviewer {

struct CloudOptions {
  enum class Path { Direct, Turn, Relay };

  // True when `option` is one of the cloud options; *ok false for a bad
  // value.
  bool parseOption(const std::string& option, const std::string& value, bool* ok);
  bool active() const noexcept { return !url.empty(); }
  bool hasRelay() const noexcept { return !relayHostPort.empty(); }
  // False with a message for a relay channel without its secret.
  bool check(std::string* error) const;
  // The relay channel as a BED map.
  CloudBed relayChannel() const;

  // Brokers a connection to `server` and gives the stream's descriptor;
  // *peer keeps the keys for the 5.0 layer (and the bridge of a direct
  // path). Throws plat::Exception or ViewerError.
  int connect(const std::string& server, int timeoutMs, std::shared_ptr<CloudPeer>* peer,
              FILE* log) const;

  std::string url;
  Path path = Path::Direct;
  std::string relayHostPort, relaySession, relaySecret;
  std::string from = "viewer@cloud.test";
  CloudRendezvousUser user;
  std::vector<io::IpInfo> bind;
};

}  // namespace refviewer
