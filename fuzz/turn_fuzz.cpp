// The TURN client's allocation and channels, over a real loopback socket
// whose server end the target plays, on a clock the target moves. What the
// server sends goes over the socket and is read by the socket's mux.
//
// Input: records of an operation byte, a u16 length and a payload; peer p
// is kPeers[payload[0] % 5]. Operation % 8: 0 bind a channel to peer p
// (an IPv4 one);
// 1 answer the oldest request the server has (payload[0] bit 0: with
// success, bit 1: without the MAC; payload[1..2]: the lifetime or error
// code); 2 the payload comes from the server as it is; 3 ChannelData on
// channel 0x4000 + payload[0] % 8 with the rest of the payload; 4 connect to
// peer p; 5 send the payload; 6 the clock moves by payload[0..1] ms; 7 a
// Data indication from peer p with the rest of the payload. With bit 7 of
// the operation byte, what ops 1, 2, 3 and 7 send comes from another
// loopback address than the server's.
//
// Beside the sanitizers: ChannelData reaches the owner with the peer the
// client bound that channel number to, never more channel slots than
// numbers exist, and what reaches the mux's direct receiver came from
// elsewhere than the server, with its true source.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/io/UdpDgram.h"
#include "libs/hosted/native/Stun.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"

namespace {

using hosted::StunMessage;

const char kUser[] = "alice";
const char kToken[] = "token bytes";
const char kKey[] = "raw mac key";
const char* const kPeers[] = {"198.51.100.7", "198.51.100.8", "198.51.100.7", "10.0.0.1",
                              "2001:db8::1"};
const int kPorts[] = {4000, 4000, 4001, 5000, 4000};

rdr::Bytes bytesOf(const char* s) {
  return rdr::Bytes{int(std::strlen(s)), reinterpret_cast<const uint8_t*>(s)};
}

plat::Time& now() {
  static plat::Time t = 1000 * plat::kTimeUnitsPerSec;
  return t;
}
plat::Time readNow() {
  return now();
}

io::FdSelectManager& loop() {
  static io::FdSelectManager* l = [] {
    auto* m = new io::FdSelectManager;
    m->timerManager().setClock(&readNow);
    return m;
  }();
  return *l;
}

// The TURN server's end: a loopback socket that keeps the requests.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    address = io::IpInfo(fd_, true);
  }
  ~Server() { ::close(fd_); }
  void send(const io::IpInfo& to, const std::string& d) {
    if (::sendto(fd_, d.data(), d.size(), 0, to.sockAddr(), socklen_t(to.sockAddrLen())) < 0)
      abort();
  }
  // Reads what arrived; ChannelBind requests teach the channel numbers.
  void drain(std::map<uint32_t, std::string>& bound) {
    char buf[2048];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      std::string d(buf, size_t(n));
      StunMessage m;
      m.parse(int(d.size()), reinterpret_cast<const uint8_t*>(d.data()), bytesOf(kKey));
      if (!m.valid || m.clazz != StunMessage::Request) continue;
      if (m.method == hosted::kStunChannelBind) {
        hosted::StunAttrSlot number{hosted::kStunAttrChannelNumber};
        hosted::StunAttrSlot peer{hosted::kStunAttrXorPeerAddress};
        hosted::StunAttrSlot other[] = {{hosted::kStunAttrUsername},
                                        {hosted::kStunAttrAccessToken},
                                        {hosted::kStunAttrMessageIntegrity}};
        if (!m.matchAttributes({&number, &peer, &other[0], &other[1], &other[2]})) abort();
        io::IpInfo p;
        hosted::ipInfoFromStunAddress(p, *peer.attribute);
        auto [at, fresh] = bound.emplace(number.attribute->number, p.endpointText());
        // A number is never given to a second peer.
        if (!fresh && at->second != p.endpointText()) abort();
      }
      requests.push_back(std::move(d));
    }
  }
  io::IpInfo address;
  std::deque<std::string> requests;

 private:
  int fd_;
};

// Checks where ChannelData goes.
struct Owner : io::IpPacketAcceptor {
  void receivePacket(int, const uint8_t*, const io::IpInfo& source) override {
    if (channel < 0) return;
    auto at = bound->find(uint32_t(channel));
    if (at == bound->end() || at->second != source.endpointText()) abort();
  }
  void receiveError(const plat::Exception&) override {}
  const std::map<uint32_t, std::string>* bound = nullptr;
  int channel = -1;
};

// Receives what reaches the socket from elsewhere than the server.
struct Direct : io::IpPacketAcceptor {
  void receivePacket(int, const uint8_t*, const io::IpInfo& source) override {
    if (!(source == from)) abort();
  }
  void receiveError(const plat::Exception&) override {}
  io::IpInfo from;
};

std::string encode(const StunMessage& m, bool mac) {
  uint8_t buf[hosted::kStunMaxMessage];
  hosted::StunWriter w(buf, sizeof buf);
  w.writeMessage(m, mac ? bytesOf(kKey) : rdr::Bytes{});
  return std::string(reinterpret_cast<const char*>(buf), size_t(w.length()));
}

std::string answer(const std::string& request, const std::string& how) {
  StunMessage req;
  req.parse(int(request.size()), reinterpret_cast<const uint8_t*>(request.data()), bytesOf(kKey));
  StunMessage m;
  m.method = req.method;
  std::memcpy(m.transactionId, req.transactionId, hosted::kStunTransactionIdSize);
  int flags = how.empty() ? 1 : uint8_t(how[0]);
  uint32_t value = how.size() >= 3 ? uint32_t(uint8_t(how[1]) << 8 | uint8_t(how[2])) : 600;
  if (flags & 1) {
    m.clazz = StunMessage::SuccessResponse;
    if (m.method == hosted::kStunRefresh) m.addNumber(hosted::kStunAttrLifetime, value);
  } else {
    m.clazz = StunMessage::ErrorResponse;
    m.addErrorCode(300 + value % 400, "refused");
  }
  bool mac = !(flags & 2);
  if (mac) m.addAttribute(hosted::kStunAttrMessageIntegrity);
  return encode(m, mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  io::FdSelectManager& mgr = loop();
  Server server, stranger;
  std::map<uint32_t, std::string> bound;
  Owner owner;
  owner.bound = &bound;
  Direct direct;
  direct.from = stranger.address;
  {
    plat::SharedPtr<io::UdpDgram> socket(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
    plat::SharedPtr<hosted::TurnMux> mux(new hosted::TurnMux(socket, server.address));
    mux->setIpPacketAcceptor(&direct);
    hosted::TurnDgram turn(mux, bytesOf(kToken), kUser, 600, bytesOf(kKey), socket->localAddress(),
                           io::IpInfo("198.51.100.1", 50000), "turn.test", -1);
    turn.setIpPacketAcceptor(&owner);
    const io::IpInfo client = socket->localAddress();
    for (size_t i = 0; i + 3 <= size;) {
      int op = data[i] % 8;
      Server& from = data[i] & 0x80 ? stranger : server;
      // Over the loopback the datagram is there when sendto returns.
      auto arrives = [&](const std::string& d) {
        if (d.size() > 65000) return;  // no UDP datagram is larger
        from.send(client, d);
        mux->dgramReadable(socket.get());
      };
      size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
      std::string payload(reinterpret_cast<const char*>(data + i + 3), len);
      i += 3 + len;
      size_t p = payload.empty() ? 0 : uint8_t(payload[0]) % 5;
      io::IpInfo peer(kPeers[p], kPorts[p]);
      std::string rest = payload.empty() ? payload : payload.substr(1);
      fuzz::refusalIsFine([&] {
        switch (op) {
          case 0:
            // Callers pair peers of the relayed address's family only.
            if (peer.family() == AF_INET) turn.createChannel(peer);
            break;
          case 1:
            if (server.requests.empty()) break;
            payload = answer(server.requests.front(), payload);
            server.requests.pop_front();
            arrives(payload);
            break;
          case 2:
            arrives(payload);
            break;
          case 3: {
            int number = 0x4000 + (payload.empty() ? 0 : uint8_t(payload[0]) % 8);
            std::string d = std::string(1, char(number >> 8)) + char(number & 0xff) +
                            char(rest.size() >> 8) + char(rest.size() & 0xff) + rest;
            owner.channel = number;
            arrives(d);
            owner.channel = -1;
            break;
          }
          case 4:
            turn.connect(peer);
            break;
          case 5: {
            rdr::Bytes range{int(len), reinterpret_cast<const uint8_t*>(payload.data())};
            turn.send(1, &range);
            break;
          }
          case 6: {
            int ms = len >= 2 ? uint8_t(payload[0]) << 8 | uint8_t(payload[1]) : 1;
            now() += plat::Time(ms) * plat::kTimeUnitsPerMs;
            break;
          }
          default: {
            StunMessage m;
            m.method = hosted::kStunData;
            m.clazz = StunMessage::Indication;
            m.transactionId[0] = 7;
            m.addAddress(hosted::kStunAttrXorPeerAddress, peer);
            m.addBytes(hosted::kStunAttrData, int(rest.size()), rest.data());
            arrives(encode(m, false));
            break;
          }
        }
      });
      for (int pass = 0; pass < 2; pass++) mgr.processEvents(0);
      server.drain(bound);
      if (turn.channelSlots() > hosted::TurnDgram::kMaxChannels) abort();
    }
  }
  for (int pass = 0; pass < 2; pass++) mgr.processEvents(0);
  return 0;
}
