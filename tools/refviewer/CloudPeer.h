// The viewer's end of a brokered connection. It reads the server's offer as
// the rendezvous hands it over (the server's UDP candidates, its half of
// the shared secret, and its RFB application data: the server's pre-shared
// key and the SHA-256 of its RSA key), makes the viewer's answer (own
// candidates, own secret half, own application data), and then gives a
// blocking descriptor that carries the RFB stream:
//
//  - connectDirect(): the controlling end of the connectivity checks
//    (ViewerIce), then the server's SCTP association accepted on the active
//    pair, bridged to a socket pair as SctpBridge does for plain UDP;
//  - connectRelay(): when the checks fail, the data-relay channel the
//    rendezvous names, joined through RelayClient.
//
// Over that stream the viewer speaks 5.0 with an RA4-PSK suite: the keys
// and the server's key hash are readable here for the 5.0 client, and the
// viewer's RSA key is the one whose hash went into the answer.
//
//   refviewer::CloudPeer peer(offerBytes, {});
//   post(peer.answer(), peer.applicationData());
//   int fd = peer.connectDirect();   // or connectRelay(channel)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/MBuf.h"
#include "tools/refviewer/CloudBed.h"
#include "tools/refviewer/SctpConnect.h"
#include "tools/refviewer/ViewerIce.h"

namespace refviewer {

class CloudPeer {
 public:
  using Secret = plat::MBuf<unsigned char>;

  // The transport name of the UDP candidates both ends use.
  static constexpr const char* kUdpTransport = "TRTC2-UDP";
  static constexpr int kSecretBytes = 16;

  struct Options {
    // The addresses the viewer's UDP sockets are bound to (port 0: any);
    // empty: every address of the machine's interfaces that are up, but
    // loopback and link-local ones.
    std::vector<io::IpInfo> bindAddresses;
    ViewerIce::Options ice;
    // For the checks and the server's association together.
    int directTimeoutMs = 20000;
    int relayTimeoutMs = 15000;
    // The viewer's RSA key; null: one of the crypto settings' size is made.
    std::shared_ptr<crypto::RsaPrivateKey> viewerKey;
  };

  // Reads the server's offer (one BED map: "any/application-data" and, in a
  // peer-to-peer offer, "rns/peer-addresses" and "rns/shared-secret"); a
  // protocol error (ViewerError) for malformed or missing application data.
  CloudPeer(const std::vector<uint8_t>& serverOffer, Options options);
  ~CloudPeer();
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  // The viewer's answer: a BED map of its candidates, its secret half and
  // its application data. Binds the UDP sockets on the first call.
  std::vector<uint8_t> answer();
  // The viewer's RFB application data: its pre-shared key and the SHA-256
  // of its RSA key.
  std::vector<uint8_t> applicationData() const;
  // The application data of a relay request after failed checks: it names
  // this connection by the hash of the viewer's secret half, so that the
  // server moves it to the relay with the keys already exchanged.
  std::vector<uint8_t> relayRequestData() const;

  // The checks, then the server's SCTP association; throws plat::Exception
  // when either fails or the time runs out, a protocol error at once for an
  // offer without a usable candidate or without the server's secret half.
  int connectDirect();
  // Joins the data-relay channel (a BED map: "any/dns-name" or the 4- or
  // 16-byte "any/ip-address", "any/port", "rly/shared-secret",
  // "rly/session-id"); stops the checks when they are still running.
  // Throws ViewerError for a malformed channel, plat::Exception or
  // ViewerError for a failed join.
  int connectRelay(const std::vector<uint8_t>& channel);

  bool offersDirectPath() const { return !serverAddresses_.empty() && !serverSecret_.empty(); }
  // The server's usable candidates, as the offer gave them.
  const std::vector<io::IpInfo>& serverAddresses() const { return serverAddresses_; }
  // The viewer's candidates (after answer()).
  const std::vector<io::IpInfo>& localAddresses() const { return localAddresses_; }
  const Secret& ownSecret() const { return ownSecret_; }
  const Secret& serverSecret() const { return serverSecret_; }
  // For the 5.0 client's RA4-PSK suites.
  const Secret& ownPsk() const { return ownPsk_; }
  const Secret& serverPsk() const { return serverPsk_; }
  const std::vector<uint8_t>& serverKeySha256() const { return serverKeySha256_; }
  const std::shared_ptr<crypto::RsaPrivateKey>& viewerKey() const { return viewerKey_; }
  // Takes the media keys of a direct path (as SctpBridge).
  MediaKeyListener* mediaKeys() { return &bridge_; }

 private:
  class Checks;
  enum class Go { Waiting, Start, Cancel };

  void readOffer(const std::vector<uint8_t>& offer);
  SctpBridge::Association runChecks(io::FdSelectManager& loop);
  void tell(Go go);

  Options options_;
  std::vector<io::IpInfo> serverAddresses_;
  std::vector<io::IpInfo> localAddresses_;
  Secret ownSecret_;
  Secret serverSecret_;
  Secret ownPsk_;
  Secret serverPsk_;
  std::vector<uint8_t> serverKeySha256_;
  std::shared_ptr<crypto::RsaPrivateKey> viewerKey_;
  std::vector<uint8_t> viewerKeySha256_;

  // Between the caller and the bridge's thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool bound_ = false;
  std::string bindError_;
  Go go_ = Go::Waiting;
  bool started_ = false;
  bool taken_ = false;
  SctpBridge bridge_;
};

}  // namespace refviewer
