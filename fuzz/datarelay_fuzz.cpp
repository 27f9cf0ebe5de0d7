// The data relay's client: after its greeting and session, the input is
// what the relay server sends, in pieces (each a u8 length and that many
// bytes) with the loop turning in between.
//
// Beside the sanitizers: the client reports once at most, and exactly
// when the relay's messages (read here by a reader of the target's own)
// end the exchange; on success the stream it hands on starts at the first
// byte after START_TRANSFER.
#include <cstdlib>
#include <string>

#include "fuzz/FuzzConn.h"
#include "kqcore/base/io/FdIo.h"
#include "libs/hosted/DataRelayConnector.h"

namespace {

using hosted::DataRelayConnector;

// The connector's reports; the stream handed on is read as it arrives,
// from what was read with the relay's messages on.
struct Reports : io::IoConnected, io::IoHandler {
  void connected(io::IoConnector*, io::Io* stream) override {
    connects++;
    io = stream;
    take(stream->in);
    io->setHandler(this, true);
  }
  void connectFailed(io::IoConnector*, const plat::Exception&) override { failures++; }
  void ioReadable(io::Io* stream) override {
    while (stream->in->check(false, 1)) take(stream->in);
  }
  void ioShutdown(io::Io*) override { io = nullptr; }
  void take(rdr::InStream* in) {
    app.append(reinterpret_cast<const char*>(in->getPtr()), size_t(in->nUnread()));
    in->skip(in->nUnread());
    in->setCheckpoint();
  }
  int connects = 0, failures = 0;
  io::Io* io = nullptr;
  std::string app;
};

// What the relay's bytes mean: 0 not yet known, 1 the transfer starts
// (`app` is where its bytes begin), -1 the client must give up.
int expected(const std::string& relay, size_t& app) {
  bool challenged = false;
  for (size_t at = 0; at + 3 <= relay.size();) {
    int type = uint8_t(relay[at]), version = uint8_t(relay[at + 1]),
        length = uint8_t(relay[at + 2]);
    if (version != 0) return -1;
    if (at + 3 + size_t(length) > relay.size()) return 0;
    at += 3 + size_t(length);
    switch (type) {
      case DataRelayConnector::kChallenge:
        if (challenged || length < DataRelayConnector::kMinChallenge) return -1;
        challenged = true;
        break;
      case DataRelayConnector::kKeepAliveAck:
        if (length != 0) return -1;
        break;
      case DataRelayConnector::kStartTransfer:
        if (!challenged || length != 0) return -1;
        app = at;
        return 1;
      default:
        return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  std::string relay;
  for (size_t i = 0; i < size;) {
    size_t n = std::min<size_t>(data[i], size - i - 1);
    relay.append(reinterpret_cast<const char*>(data + i + 1), n);
    i += 1 + n;
  }
  size_t appAt = 0;
  int outcome = expected(relay, appAt);
  Reports reports;
  fuzz::Pair pair;
  {
    const unsigned char id[] = "session-1", secret[] = "shared secret";
    DataRelayConnector connector(new fuzz::PairConnector(pair.near()),
                                 plat::MBuf<unsigned char>(id, sizeof id - 1),
                                 plat::MBuf<unsigned char>(secret, sizeof secret - 1));
    connector.start(&reports);
    std::string sent;
    for (size_t i = 0; i < size;) {
      size_t n = std::min<size_t>(data[i], size - i - 1);
      pair.feed(*mgr, std::string(reinterpret_cast<const char*>(data + i + 1), n), &sent, 4);
      i += 1 + n;
    }
    fuzz::settle(*mgr);
    pair.readAvailable(sent);
    if (sent.compare(0, DataRelayConnector::kGreetingLength, DataRelayConnector::kGreeting) != 0)
      abort();
    int reported = reports.connects + reports.failures;
    if (reported > 1 || (reported == 1) != (outcome != 0)) abort();
    if ((reports.connects == 1) != (outcome == 1)) abort();
    if (reports.connects == 1 && reports.app != relay.substr(appAt)) abort();
    if (reports.io) reports.io->shutdown(false, false);
  }
  fuzz::settle(*mgr);
  return 0;
}
