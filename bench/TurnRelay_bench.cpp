// Datagrams per second of 1200 bytes through the TURN datagram transport
// and its multiplexer to a loopback ChannelData echo, against a plain UDP
// datagram transport to a plain echo, in the same run and in alternating
// order. Both echoes are a small loop here (the ChannelData one takes the
// 4-byte header off and puts it on again), run inline after each batch is
// sent, so each timed pass is: send a batch, echo it, receive it back.
// "turn/plain" is the ratio of the two rates; the goal is at least 0.7.
// "allocs/dgram" counts the heap allocations of the TURN path once warm;
// the goal is none.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/AllocationCount_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/native/Stun.h"
#include "libs/hosted/native/TurnDgram.h"
#include "libs/hosted/native/TurnMux.h"

namespace {

constexpr int kSize = 1200;
constexpr int kBatch = 32;
const char kKey[] = "bench mac key";

rdr::Bytes keyBytes() {
  return rdr::Bytes{int(sizeof kKey - 1), reinterpret_cast<const uint8_t*>(kKey)};
}

// A bare UDP socket on loopback that echoes what it reads.
class Echo {
 public:
  explicit Echo(bool channelData) : channelData_(channelData) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw plat::Exception("echo socket");
    port_ = ntohs(a.sin_port);
  }
  ~Echo() { ::close(fd_); }
  io::IpInfo address() const { return io::IpInfo("127.0.0.1", port_); }

  // Answers what is waiting, without waiting.
  void answerPending() {
    for (;;) {
      ssize_t n = ::recv(fd_, buf_ + 4, sizeof buf_ - 4, MSG_PEEK);
      if (n < 0) return;
      echo(0, true);
    }
  }
  bool answered() const { return answered_ > 0; }

  // Echoes `count` datagrams (waiting for each); false when one is missing.
  // STUN requests (the ChannelBind) get a success response instead.
  bool echo(int count, bool once = false) {
    for (int done = 0; done < count || once;) {
      once = false;
      sockaddr_storage from;
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf_ + 4, sizeof buf_ - 4, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
      if (n < 0) {
        if (++idle_ > 2000000) return false;
        continue;
      }
      idle_ = 0;
      const uint8_t* out = buf_ + 4;
      size_t outLen = size_t(n);
      if (channelData_ && n >= 4 && (buf_[4] >> 6) == 0) {
        outLen = answerStun(int(n));
        out = reply_;
        answered_++;
      } else if (channelData_) {
        // Off with the header and on again: the payload moves back by 4
        // bytes to sit behind the new header.
        if (n < 4) continue;
        uint8_t number[2] = {buf_[4], buf_[5]};
        int length = buf_[6] << 8 | buf_[7];
        if (length + 4 > n) continue;
        std::memmove(buf_ + 4, buf_ + 8, size_t(length));
        buf_[0] = number[0];
        buf_[1] = number[1];
        buf_[2] = uint8_t(length >> 8);
        buf_[3] = uint8_t(length);
        out = buf_;
        outLen = size_t(length) + 4;
        done++;
      } else {
        done++;
      }
      ::sendto(fd_, out, outLen, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    return true;
  }

 private:
  size_t answerStun(int n) {
    hosted::StunMessage req;
    req.parse(n, buf_ + 4, keyBytes());
    hosted::StunMessage resp;
    resp.method = req.method;
    resp.clazz = hosted::StunMessage::SuccessResponse;
    std::memcpy(resp.transactionId, req.transactionId, sizeof resp.transactionId);
    resp.addAttribute(hosted::kStunAttrMessageIntegrity);
    hosted::StunWriter w(reply_, sizeof reply_);
    w.writeMessage(resp, keyBytes());
    return size_t(w.length());
  }

  bool channelData_;
  int fd_ = -1;
  int port_ = 0;
  long idle_ = 0;
  int answered_ = 0;
  uint8_t buf_[65536 + 4];
  uint8_t reply_[hosted::kStunMaxMessage];
};

class Counter : public io::IpPacketAcceptor, public io::DgramHandler {
 public:
  void receivePacket(int length, const uint8_t*, const io::IpInfo&) override {
    count++;
    bytes += length;
  }
  void receiveError(const plat::Exception&) override { errors++; }
  void dgramReadable(io::Dgram* d) override {
    while (std::optional<rdr::Bytes> b = d->receive()) {
      count++;
      bytes += b->length;
    }
  }
  int64_t count = 0;
  int64_t bytes = 0;
  int errors = 0;
};

void BM_TurnRelay(benchmark::State& state) {
  io::FdSelectManager loop;
  Echo turnEcho(true), plainEcho(false);

  plat::SharedPtr<io::UdpDgram> socket(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
  socket->setBufferSizes();
  plat::SharedPtr<hosted::TurnMux> mux(new hosted::TurnMux(socket, turnEcho.address()));
  io::IpInfo peer("198.51.100.7", 9000);
  const char token[] = "token";
  auto turn = std::make_unique<hosted::TurnDgram>(
      mux, rdr::Bytes{5, reinterpret_cast<const uint8_t*>(token)}, "user", 100000, keyBytes(),
      socket->localAddress(), io::IpInfo("198.51.100.1", 50000), nullptr, -1);
  Counter viaTurn;
  turn->setIpPacketAcceptor(&viaTurn);
  // The ChannelBind is answered and taken in before the data starts.
  turn->createChannel(peer);
  turnEcho.answerPending();
  for (int i = 0; i < 1000 && !turnEcho.answered(); i++) turnEcho.answerPending();
  usleep(10000);
  mux->dgramReadable(socket.get());
  turn->connect(peer);

  io::UdpDgram plain(io::IpInfo("127.0.0.1", 0));
  plain.setBufferSizes();
  plain.connectTo(plainEcho.address());
  Counter viaPlain;

  std::vector<uint8_t> payload(kSize, 0x5a);
  rdr::Bytes range{kSize, payload.data()};
  bool failed = false;

  auto turnPass = [&] {
    int64_t want = viaTurn.count + kBatch;
    for (int i = 0; i < kBatch; i++) turn->send(1, &range);
    failed = failed || !turnEcho.echo(kBatch);
    for (long spins = 0; viaTurn.count < want && spins < 2000000; spins++)
      mux->dgramReadable(socket.get());
    failed = failed || viaTurn.count != want;
  };
  auto plainPass = [&] {
    int64_t want = viaPlain.count + kBatch;
    for (int i = 0; i < kBatch; i++) plain.send(1, &range);
    failed = failed || !plainEcho.echo(kBatch);
    for (long spins = 0; viaPlain.count < want && spins < 2000000; spins++)
      viaPlain.dgramReadable(&plain);
    failed = failed || viaPlain.count != want;
  };

  // Warm: the sockets' batches and the echo's path are set up; the
  // ChannelBind answer is taken in.
  mux->dgramReadable(socket.get());
  for (int i = 0; i < 8; i++) {
    turnPass();
    plainPass();
  }
  viaTurn.count = viaPlain.count = 0;

  plat::test::AllocationCount allocations;
  auto countedTurn = [&] {
    allocations.start();
    turnPass();
    allocations.stop();
  };
  AlternatingTimes t = runAlternating(
      state, [] {}, countedTurn, plainPass);
  turn.reset();

  if (failed || viaTurn.errors) {
    state.SkipWithError("datagrams lost");
    return;
  }
  double turnRate = double(viaTurn.count) / t.firstSeconds();
  double plainRate = double(viaPlain.count) / t.secondSeconds();
  state.SetItemsProcessed(viaTurn.count + viaPlain.count);
  state.counters["turn dgrams/s"] = turnRate;
  state.counters["plain dgrams/s"] = plainRate;
  state.counters["turn/plain"] = turnRate / plainRate;
  state.counters["allocs/dgram"] = double(allocations.total()) / double(viaTurn.count);
}
BENCHMARK(BM_TurnRelay)->Unit(benchmark::kMillisecond);

}  // namespace
