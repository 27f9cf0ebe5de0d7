// The server's end of a brokered connection for tests of the viewer's cloud
// end, made of the server's own pieces: the offer written by hand with the
// server's BED codec and offer records, and the server's end of the checks
// (IceDgram over a UdpIceSender on loopback) with its SCTP connector.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/UdpIceSender.h"
#include "tools/refviewer/CloudPeer.h"
#include "tools/refviewer/TcpConnect.h"

namespace refviewer::cloudtest {

using Bytes = std::vector<uint8_t>;
using Secret = plat::MBuf<unsigned char>;

inline std::shared_ptr<crypto::RsaPrivateKey> viewerKey() {
  static std::shared_ptr<crypto::RsaPrivateKey> key = [] {
    class Made : public crypto::RsaPrivateKeyReady {
     public:
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } made;
    crypto::setRsaModulusBits(1024);
    auto k = std::make_shared<crypto::RsaPrivateKey>();
    k->generate(&made, false);
    crypto::setRsaModulusBits(2048);
    return k;
  }();
  return key;
}

inline Bytes sha256Of(const crypto::RsaPrivateKey& key) {
  crypto::RsaPublicKey pub;
  pub.setFromPrivate(key);
  rdr::MemOutStream wire;
  pub.write(wire, false);
  Secret hash(0, true);
  crypto::shaDigest(256, int(wire.length()), wire.data(), hash, false);
  return Bytes(hash.data(), hash.data() + hash.length());
}

inline Bytes encode(const hosted::BedValue& v) {
  rdr::MemOutStream os;
  hosted::BedWriter w(os);
  v.encode(w);
  return Bytes(os.data(), os.data() + os.length());
}

inline hosted::BedPtr decode(const Bytes& b) {
  hosted::BedReader r(int(b.size()), b.data());
  return hosted::decodeBed(r, nullptr, true);
}

inline hosted::BedPtr opaque(const Bytes& b) {
  return hosted::BedPtr(new hosted::BedOpaque(b.data(), int(b.size())));
}

inline Secret addressBytes(const io::IpInfo& a) {
  int len = 0;
  const unsigned char* p = a.binaryAddress(&len);
  return Secret(p, len);
}

// The server's offer as the rendezvous carries it; `edit` changes the map
// (or the application data) before it is written.
struct OfferParts {
  std::vector<hosted::PeerAddress> records;
  Bytes secret = Bytes(16, 0x5e);
  Bytes psk = Bytes(16, 0x77);
  Bytes keyHash = Bytes(32, 0x33);
  std::function<void(hosted::BedMap& offer, hosted::BedMap& app)> edit;
};

inline Bytes makeOffer(const OfferParts& parts) {
  auto* seq = new hosted::BedSeq;
  hosted::BedPtr seqPtr(seq);
  for (const hosted::PeerAddress& r : parts.records) {
    auto* m = new hosted::BedMap;
    hosted::BedPtr mp(m);
    m->setBool("rns/transient", true);
    r.write(*m);
    seq->append(mp);
  }
  hosted::BedMap app;
  app.set("any/rfb-psk", opaque(parts.psk));
  app.set("any/rfb-rsa-sha256", opaque(parts.keyHash));
  hosted::BedMap offer;
  offer.setBool("rns/partial", false);
  offer.setInt("rns/correlation-id", 7);
  offer.set("rns/peer-addresses", seqPtr);
  offer.set("rns/shared-secret", opaque(parts.secret));
  if (parts.edit) parts.edit(offer, app);
  if (offer.find("any/application-data") == offer.end())
    offer.set("any/application-data", opaque(encode(app)));
  return encode(offer);
}

inline hosted::PeerAddress udpRecord(const io::IpInfo& a, const char* transport = "TRTC2-UDP") {
  return hosted::PeerAddress(hosted::OfferTransport(addressBytes(a), a.port(), transport), {});
}

// The server's side of the answer: the viewer's candidates as the server's
// remotes and the viewer's secret half.
struct ServerView {
  explicit ServerView(const Bytes& answer) : top(decode(answer)) {
    hosted::BedMap& a = top->asMap();
    for (const hosted::BedPtr& r : a.get("rns/peer-addresses").asSeq().value)
      if (auto remote = hosted::IpIceRemote::fromRecord(hosted::PeerAddress(r)))
        remotes.push_back(remote);
    viewerSecret = &a.get("rns/shared-secret").asOpaque().value;
  }
  hosted::BedPtr top;
  std::vector<plat::SharedPtr<hosted::IceRemote>> remotes;
  const plat::MBuf<unsigned char>* viewerSecret;
};

// The server's end of the checks and its SCTP connect on success.
struct ServerChecks : hosted::IceHandler, io::IoConnected {
  ServerChecks()
      : sender(new hosted::UdpIceSender(
            plat::SharedPtr<io::UdpDgram>(new io::UdpDgram(io::IpInfo("127.0.0.1", 0))))) {
    address = static_cast<hosted::UdpIceSender*>(sender.get())->socket()->localAddress();
  }
  ~ServerChecks() override {
    if (io) io->shutdown(false, false);
  }
  void iceSucceeded() override {
    connector =
        std::make_unique<io::SctpConnector>(plat::SharedPtr<io::DgramSwitch>(ice), 9899, 9899);
    connector->start(this);
  }
  void iceFailed(const plat::Exception& e) override { failed = e.str(); }
  void connected(io::IoConnector*, io::Io* stream) override {
    io = stream;
    if (onConnected) onConnected(stream);
  }
  // Starts the checks with the viewer's answer.
  void start(const ServerView& answer, const Bytes& ownSecret) {
    ice->start({sender}, answer.remotes, rdr::Bytes{int(ownSecret.size()), ownSecret.data()},
               rdr::Bytes{answer.viewerSecret->length(), answer.viewerSecret->data()});
  }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { failed = e.str(); }

  plat::SharedPtr<hosted::IceSender> sender;
  io::IpInfo address;
  plat::SharedPtr<hosted::IceDgram> ice{new hosted::IceDgram("server", false, this)};
  std::unique_ptr<io::SctpConnector> connector;
  io::Io* io = nullptr;
  // Takes the association (and may clear `io` to own it).
  std::function<void(io::Io*)> onConnected;
  std::string failed;
};

inline CloudPeer::Options loopbackOptions() {
  CloudPeer::Options o;
  o.bindAddresses = {io::IpInfo("127.0.0.1", 0)};
  o.viewerKey = viewerKey();
  return o;
}

// The server's side of the fake rendezvous at PREFIX "/rdv": one long
// poll of server "srv" with `body`; the reply's BED map.
inline hosted::BedPtr serverPoll(int port, const Bytes& body) {
  int fd = connectTcp("127.0.0.1:" + std::to_string(port), 5000);
  std::string head =
      "POST /rdv/1.6/peer HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Authorization: Bearer srv\r\nContent-Type: " +
      std::string(hosted::bedContentType) + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  std::string request = head + std::string(body.begin(), body.end());
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string reply;
  char buf[4096];
  while (plat::waitFdReady(fd, false, 10000)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos || reply.find(" 200 ") > 12) {
    ADD_FAILURE() << reply;
    return {};
  }
  return decode(Bytes(reply.begin() + long(end) + 4, reply.end()));
}

inline Bytes pollBody(hosted::BedPtr offer) {
  hosted::BedMap m;
  m.setInt("rns/poll-timeout-secs", 1);
  if (offer) m.set("rns/offer", offer);
  return encode(m);
}

// The actions of a poll reply.
inline std::vector<hosted::BedMap*> actionsOf(const hosted::BedPtr& reply) {
  std::vector<hosted::BedMap*> out;
  if (!reply) return out;
  for (const hosted::BedPtr& a : reply->asMap().getSeqOrEmpty("rns/actions").value)
    out.push_back(&a->asMap());
  return out;
}

inline std::string typeOf(hosted::BedMap* action) {
  return action->get("/type").asString().value.c_str();
}

inline Bytes bytesOf(const plat::MBuf<unsigned char>& b) {
  return Bytes(b.data(), b.data() + b.length());
}

}  // namespace refviewer::cloudtest
