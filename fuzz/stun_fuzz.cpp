// STUN and TURN datagrams as a server or peer sends them: the reader never
// throws and never reads past the datagram; what it accepts is matched,
// checked and dumped, and a message of writable attributes, written again
// under the same key, reads back valid with the same values.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/native/Stun.h"

namespace {

const char kKey[] = "fuzz-key";

plat::LogSrc& log() {
  static plat::LogSrc* l = new plat::LogSrc("StunFuzz");
  return *l;
}

bool writable(uint32_t type) {
  switch (type) {
    case hosted::kStunAttrUsername:
    case hosted::kStunAttrMessageIntegrity:
    case hosted::kStunAttrErrorCode:
    case hosted::kStunAttrUnknownAttributes:
    case hosted::kStunAttrChannelNumber:
    case hosted::kStunAttrLifetime:
    case hosted::kStunAttrXorPeerAddress:
    case hosted::kStunAttrData:
    case hosted::kStunAttrXorRelayedAddress:
    case hosted::kStunAttrRequestedTransport:
    case hosted::kStunAttrDontFragment:
    case hosted::kStunAttrXorMappedAddress:
    case hosted::kStunAttrSoftware:
      return true;
    default:
      return false;
  }
}

bool sameValue(const hosted::StunAttribute& a, const hosted::StunAttribute& b) {
  if (a.type != b.type || a.number != b.number || a.bytes.length != b.bytes.length) return false;
  if (a.bytes.length && std::memcmp(a.bytes.data, b.bytes.data, size_t(a.bytes.length)) != 0)
    return false;
  if (a.type == hosted::kStunAttrXorPeerAddress || a.type == hosted::kStunAttrXorRelayedAddress ||
      a.type == hosted::kStunAttrXorMappedAddress) {
    int len = a.address.family == 2 ? 4 : 16;
    return a.address.family == b.address.family && a.address.port == b.address.port &&
           std::memcmp(a.address.bytes, b.address.bytes, size_t(len)) == 0;
  }
  return true;
}

void rewrite(const hosted::StunMessage& m, rdr::Bytes key) {
  for (const hosted::StunAttribute& a : m.attributes)
    if (!writable(a.type)) return;
  // CHANNEL-NUMBER and REQUESTED-TRANSPORT keep only part of their bytes, so
  // their values, not their bytes, must come back.
  std::vector<uint8_t> buf(70000);
  hosted::StunWriter w(buf.data(), int(buf.size()));
  w.writeMessage(m, key);
  hosted::StunMessage back;
  back.parse(w.length(), buf.data(), key);
  if (!back.valid || back.method != m.method || back.clazz != m.clazz ||
      back.attributes.size() != m.attributes.size() ||
      std::memcmp(back.transactionId, m.transactionId, sizeof m.transactionId) != 0)
    std::abort();
  for (uint64_t i = 0; i < m.attributes.size(); i++)
    if (!sameValue(m.attributes[i], back.attributes[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  // The input lives in a buffer of its own size, so any read past it shows.
  std::vector<uint8_t> copy(data, data + size);
  rdr::Bytes key{int(sizeof kKey - 1), reinterpret_cast<const uint8_t*>(kKey)};
  for (rdr::Bytes k : {key, rdr::Bytes{}}) {
    hosted::StunMessage m;
    m.parse(int(size), copy.data(), k);
    if (!m.valid) continue;
    m.dump(log(), plat::LogSrc::kVerbose, "Received");
    hosted::StunAttrSlot peer{hosted::kStunAttrXorPeerAddress, nullptr, true};
    hosted::StunAttrSlot mac{hosted::kStunAttrMessageIntegrity, nullptr, true};
    (void)m.matchAttributes({&peer, &mac});
    if (m.clazz == hosted::StunMessage::ErrorResponse) (void)m.checkErrorResponse(log());
    rewrite(m, key);
  }
  return 0;
}
