// Protected datagrams: a sender and a receiver of one kind and key (the
// first byte's bit 0: AES-GCM, else HMAC-SHA-256), and the input as
// operations of a byte and a u16 argument. Operation % 4: 0 the sender sends
// a payload of (argument % 256) bytes; 1 the datagram (argument % sent)
// reaches the receiver; 2 it does with one byte changed (the argument's
// high byte picks which); 3 the sender sends (argument % 1024) datagrams
// that are lost.
//
// Beside the sanitizers: no sequence is accepted twice, a changed datagram
// never is, one newer than every accepted one always is, and what the
// receiver hands over is what was sent.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzDgram.h"
#include "kqcore/base/crypto/AesGcmDgram.h"
#include "kqcore/base/crypto/HmacShaDgram.h"

namespace {

const unsigned char kCounter[16] = {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9};
const unsigned char kNonce[12] = {0xfe, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

plat::MBuf<unsigned char> keyOf(int length) {
  std::vector<unsigned char> bytes(size_t(length), 0x5a);
  return plat::MBuf<unsigned char>(bytes.data(), length);
}

std::unique_ptr<crypto::TaggedDgram> make(bool gcm, fuzz::QueueDgram* wire, int dir) {
  plat::SharedPtr<io::Dgram> inner(wire);
  if (gcm) {
    auto d = std::make_unique<crypto::AesGcmDgram>(inner);
    d->setKey(keyOf(32), kNonce, dir);
    return d;
  }
  auto d = std::make_unique<crypto::HmacShaDgram>(inner, 256);
  d->setKey(keyOf(64), kCounter, dir);
  return d;
}

struct Sent {
  uint64_t sequence;
  std::string payload;
  std::string wire;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool gcm = data[0] & 1;
  auto* sendWire = new fuzz::QueueDgram;
  auto* recvWire = new fuzz::QueueDgram;
  std::unique_ptr<crypto::TaggedDgram> sender = make(gcm, sendWire, crypto::TaggedDgram::DIR_OUT);
  std::unique_ptr<crypto::TaggedDgram> receiver = make(gcm, recvWire, crypto::TaggedDgram::DIR_IN);
  std::vector<Sent> sent;
  std::set<uint64_t> accepted;
  auto sendOne = [&](size_t length) {
    std::string payload(length, char(sent.size()));
    rdr::Bytes range{int(length), reinterpret_cast<const uint8_t*>(payload.data())};
    uint64_t sequence = sender->nextSendSequence();
    sender->send(1, &range);
    sent.push_back({sequence, payload, sendWire->sent.back()});
    sendWire->sent.clear();
  };
  for (size_t i = 1; i + 3 <= size; i += 3) {
    int op = data[i] % 4;
    unsigned arg = unsigned(data[i + 1]) << 8 | data[i + 2];
    if (op == 0) {
      sendOne(arg % 256);
    } else if (op == 3) {
      for (unsigned n = arg % 1024; n > 0; n--) sendOne(0);
      sent.resize(sent.size() - arg % 1024);
    } else if (!sent.empty()) {
      const Sent& s = sent[arg % sent.size()];
      std::string wire = s.wire;
      if (op == 2) wire[(arg >> 8) % wire.size()] ^= 0x20;
      bool fresh = accepted.empty() || (s.sequence > *accepted.rbegin() &&
                                        s.sequence - *accepted.rbegin() < (uint64_t(1) << 20));
      recvWire->incoming.push_back(wire);
      std::optional<rdr::Bytes> got = receiver->receive();
      if (got) {
        if (op == 2 || !accepted.insert(s.sequence).second) abort();
        if (std::string(reinterpret_cast<const char*>(got->data), size_t(got->length)) != s.payload)
          abort();
      } else if (op == 1 && fresh) {
        abort();
      }
    }
  }
  return 0;
}
