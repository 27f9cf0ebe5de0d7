// Test helpers of the TURN transports: one event loop on a virtual clock,
// an acceptor that keeps what it gets, the fake cloud's STUN/TURN server
// (test/fakecloud/stunturn.py, a program of its own, on loopback, stopped by
// its pid) and the Allocate exchange the reservation would make.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/os/FirstLineChild_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/native/Stun.h"

#ifndef HOSTED_TEST_DIR
#error "HOSTED_TEST_DIR names libs/hosted/test"
#endif

namespace hosted::test {

using Bytes = std::vector<uint8_t>;

inline rdr::Bytes bytesOf(const std::string& s) {
  return rdr::Bytes{int(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
}
inline rdr::Bytes bytesOf(const char* s) {
  return rdr::Bytes{int(strlen(s)), reinterpret_cast<const uint8_t*>(s)};
}
inline std::string text(int length, const uint8_t* data) {
  return std::string(reinterpret_cast<const char*>(data), size_t(length));
}

// The whole test program shares one loop, whose timers run on a clock the
// tests move.
inline plat::Time& fakeNow() {
  static plat::Time now = 1000 * plat::kTimeUnitsPerSec;
  return now;
}
inline plat::Time readFakeNow() {
  return fakeNow();
}
inline io::FdSelectManager& loop() {
  static io::FdSelectManager* l = [] {
    auto* m = new io::FdSelectManager;
    m->timerManager().setClock(&readFakeNow);
    return m;
  }();
  return *l;
}

// Runs real passes (the clock standing still) until `done` or about five
// seconds of real time.
inline bool runUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; i++) {
    if (done()) return true;
    loop().processEvents(10);
  }
  return done();
}
// A few passes, for what should not happen.
inline void settle(int passes = 20) {
  for (int i = 0; i < passes; i++) loop().processEvents(2);
}
// Moves the virtual clock on by `ms`, from timer to timer.
inline void advance(int64_t ms) {
  plat::Time target = fakeNow() + plat::Time(ms) * (plat::kTimeUnitsPerSec / 1000);
  for (;;) {
    loop().processEvents(0);
    plat::Time t = loop().timerManager().getTimeoutUnits();
    if (t < 0 || fakeNow() + t > target) break;
    fakeNow() += t;
  }
  fakeNow() = target;
  loop().processEvents(0);
}

struct Received {
  std::string data;
  std::string source;
};

// Keeps every datagram and error it is given.
class Collector : public io::IpPacketAcceptor, public io::PacketAcceptor {
 public:
  void receivePacket(int length, const uint8_t* data, const io::IpInfo& source) override {
    fromPeers.push_back({text(length, data), source.endpointText()});
    if (then) then();
  }
  void receivePacket(int length, const uint8_t* data) override {
    fromServer.push_back({text(length, data), ""});
    if (then) then();
  }
  void receiveError(const plat::Exception& e) override { errors.push_back(e.str()); }

  std::vector<Received> fromPeers;
  std::vector<Received> fromServer;
  std::vector<std::string> errors;
  std::function<void()> then;
};

// A plain UDP socket of the test (a peer, a scripted server), read without
// the loop's help.
class TestSocket {
 public:
  explicit TestSocket(const char* address = "127.0.0.1", int port = 0)
      : sock(io::IpInfo(address, port)) {}
  const io::IpInfo& address() const { return sock.localAddress(); }
  void sendTo(const io::IpInfo& dest, const std::string& data) {
    rdr::Bytes b = bytesOf(data);
    sock.sendTo(1, &b, dest, nullptr);
  }
  void sendTo(const io::IpInfo& dest, const Bytes& data) {
    rdr::Bytes b{int(data.size()), data.data()};
    sock.sendTo(1, &b, dest, nullptr);
  }
  // The next datagram within about five seconds (the loop runs meanwhile),
  // or false.
  bool receive(Bytes* out, io::IpInfo* source = nullptr) {
    for (int i = 0; i < 500; i++) {
      std::optional<rdr::Bytes> d = sock.recvFrom(source, nullptr);
      if (d) {
        out->assign(d->data, d->data + d->length);
        return true;
      }
      loop().processEvents(10);
    }
    return false;
  }
  // Everything that arrives while the loop runs a few passes.
  std::vector<Bytes> drain() {
    std::vector<Bytes> all;
    settle();
    while (std::optional<rdr::Bytes> d = sock.recvFrom(nullptr, nullptr))
      all.emplace_back(d->data, d->data + d->length);
    return all;
  }

  io::UdpDgram sock;
};

// The fake STUN/TURN server with its credentials.
class StunTurnFake {
 public:
  static constexpr char kUser[] = "turn-user";
  static constexpr char kToken[] = "opaque token";
  static constexpr char kMacKey[] = "the mac key";
  static constexpr char kPassword[] = "stun password";

  // On `host`, a loopback address.
  explicit StunTurnFake(std::vector<std::string> extra = {}, const char* host = "127.0.0.1")
      : host_(host) {
    char tmpl[] = "/tmp/kq-stunturn.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::vector<std::string> args = {"python3",     HOSTED_TEST_DIR "/fakecloud/stunturn.py",
                                     "--port-file", dir_ + "/port",
                                     "--log",       log(),
                                     "--control",   dir_ + "/control",
                                     "--user",      kUser,
                                     "--token",     hex(kToken),
                                     "--mac-key",   hex(kMacKey),
                                     "--password",  kPassword,
                                     "--host",      host_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; i++) {
      std::ifstream in(dir_ + "/port");
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) usleep(10000);
    }
  }
  ~StunTurnFake() {
    os::test::stopChild(pid_);
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  StunTurnFake(const StunTurnFake&) = delete;
  StunTurnFake& operator=(const StunTurnFake&) = delete;

  bool ok() const { return port_ > 0; }
  io::IpInfo address() const { return io::IpInfo(host_.c_str(), port_); }
  std::string log() const { return dir_ + "/requests.log"; }
  // One JSON line per request, in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The lines holding every one of `needles`.
  std::vector<std::string> find(const std::vector<std::string>& needles) const {
    std::vector<std::string> found;
    for (const std::string& l : requests()) {
      bool all = true;
      for (const std::string& n : needles) all = all && l.find(n) != std::string::npos;
      if (all) found.push_back(l);
    }
    return found;
  }
  // Waits (running the loop) until some line holds all of `needles`.
  bool waitFor(const std::vector<std::string>& needles) const {
    return runUntil([&] { return !find(needles).empty(); });
  }
  // "METHOD=MODE" lines, read by the fake before each request.
  void setControl(const std::string& lines) const {
    std::string tmp = dir_ + "/control.tmp";
    std::ofstream(tmp) << lines;
    rename(tmp.c_str(), (dir_ + "/control").c_str());
  }

  static rdr::Bytes macKey() { return bytesOf(kMacKey); }
  static rdr::Bytes token() { return bytesOf(kToken); }

 private:
  static std::string hex(const char* s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (const char* p = s; *p; p++) {
      h += digits[uint8_t(*p) >> 4];
      h += digits[uint8_t(*p) & 15];
    }
    return h;
  }

  std::string host_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What the Allocate exchange gives.
struct Allocation {
  bool ok = false;
  uint32_t lifetime = 0;
  io::IpInfo relayed;
  io::IpInfo mapped;
};

// The Allocate exchange on `sock` with the fake's credentials, as the
// reservation makes it (without its retransmissions).
inline Allocation allocate(io::UdpDgram& sock, const io::IpInfo& server) {
  Allocation result;
  StunMessage req;
  req.method = kStunAllocate;
  req.clazz = StunMessage::Request;
  for (int i = 0; i < kStunTransactionIdSize; i++) req.transactionId[i] = uint8_t(rand());
  req.addNumber(kStunAttrRequestedTransport, 17);
  req.addBytes(kStunAttrSoftware, 4, "test");
  req.addBytes(kStunAttrAccessToken, StunTurnFake::token().length, StunTurnFake::token().data);
  req.addBytes(kStunAttrUsername, int(strlen(StunTurnFake::kUser)), StunTurnFake::kUser);
  req.addAttribute(kStunAttrMessageIntegrity);
  uint8_t buf[kStunMaxMessage];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(req, StunTurnFake::macKey());
  rdr::Bytes b{w.length(), buf};
  sock.sendTo(1, &b, server, nullptr);
  for (int i = 0; i < 500; i++) {
    std::optional<rdr::Bytes> d = sock.recvFrom(nullptr, nullptr);
    if (!d) {
      loop().processEvents(10);
      continue;
    }
    StunMessage resp;
    resp.parse(d->length, d->data, StunTurnFake::macKey());
    if (!resp.valid || resp.clazz != StunMessage::SuccessResponse) return result;
    StunAttrSlot lifetime{kStunAttrLifetime, nullptr, true};
    StunAttrSlot relayed{kStunAttrXorRelayedAddress};
    StunAttrSlot mapped{kStunAttrXorMappedAddress};
    StunAttrSlot mac{kStunAttrMessageIntegrity};
    if (!resp.matchAttributes({&lifetime, &relayed, &mapped, &mac})) return result;
    result.lifetime = lifetime.attribute ? lifetime.attribute->number : 300;
    ipInfoFromStunAddress(result.relayed, *relayed.attribute);
    ipInfoFromStunAddress(result.mapped, *mapped.attribute);
    result.ok = true;
    return result;
  }
  return result;
}

}  // namespace hosted::test
