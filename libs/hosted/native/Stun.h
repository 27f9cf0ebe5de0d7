// STUN and TURN messages (RFC 5389, 5766, ACCESS-TOKEN of RFC 7635): a plain
// record, its writer with MESSAGE-INTEGRITY, a reader that never throws on
// bad input, the attribute matcher, the error-response check, the log dump
// and the retransmission schedule every sender shares.
//
// Only the methods and attributes the clients use can be written. The
// MESSAGE-INTEGRITY key is always raw bytes from the caller; no key is
// derived here. FINGERPRINT is neither written nor checked.
//
// Byte values in a record point at memory of someone else: the caller's
// buffers when writing, the received datagram when reading.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SmallVector.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/InStream.h"

namespace io {
class IpInfo;
}
namespace plat {
class IntParameter;
class LogSrc;
}  // namespace plat

namespace hosted {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr int kStunHeaderSize = 20;
constexpr int kStunTransactionIdSize = 12;
constexpr int kStunMacSize = 20;
// Every sender writes into a buffer of this size.
constexpr int kStunMaxMessage = 1500;

enum StunMethod : uint32_t {
  kStunBinding = 1,
  kStunAllocate = 3,
  kStunRefresh = 4,
  kStunSend = 6,
  kStunData = 7,
  kStunCreatePermission = 8,
  kStunChannelBind = 9,
};

enum StunAttrType : uint32_t {
  kStunAttrUsername = 0x0006,
  kStunAttrMessageIntegrity = 0x0008,
  kStunAttrErrorCode = 0x0009,
  kStunAttrUnknownAttributes = 0x000A,
  kStunAttrChannelNumber = 0x000C,
  kStunAttrLifetime = 0x000D,
  kStunAttrXorPeerAddress = 0x0012,
  kStunAttrData = 0x0013,
  kStunAttrXorRelayedAddress = 0x0016,
  kStunAttrRequestedTransport = 0x0019,
  kStunAttrDontFragment = 0x001A,
  kStunAttrAccessToken = 0x001B,
  kStunAttrXorMappedAddress = 0x0020,
  kStunAttrSoftware = 0x8022,
};

// "Binding" ... ; "<unknown method %x>" for other numbers.
plat::String stunMethodName(uint32_t method);

// The address of an XOR-...-ADDRESS attribute: family 2 (IPv4, the first 4
// bytes used) or 10 (IPv6).
struct StunAddress {
  int family;
  uint16_t port;
  uint8_t bytes[16];
};

// One attribute. Which value is used depends on the type:
//   USERNAME, DATA, SOFTWARE, ACCESS-TOKEN (writing only): `bytes`
//   ERROR-CODE: `number` (the code) and `bytes` (the reason)
//   UNKNOWN-ATTRIBUTES: `bytes`, the 16-bit big-endian numbers as on the wire
//   CHANNEL-NUMBER, LIFETIME, REQUESTED-TRANSPORT: `number`
//   XOR-PEER/RELAYED/MAPPED-ADDRESS: `address`
//   MESSAGE-INTEGRITY, DONT-FRAGMENT, unknown types: nothing
struct StunAttribute {
  uint32_t type;
  uint32_t number;
  rdr::Bytes bytes;
  StunAddress address;

  int unknownAttributeCount() const { return bytes.length / 2; }
  uint16_t unknownAttribute(int i) const {
    return uint16_t(bytes.data[2 * i] << 8 | bytes.data[2 * i + 1]);
  }
};

struct StunAttrSlot {
  uint32_t type;
  const StunAttribute* attribute = nullptr;
  bool optional = false;
};

class StunMessage {
 public:
  enum Class : uint32_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

  uint32_t method = 0;
  uint32_t clazz = Request;
  uint8_t transactionId[kStunTransactionIdSize] = {};
  plat::SmallVector<StunAttribute, 8> attributes;
  // Set by parse only.
  bool valid = false;

  // Builders of the record, for the writing side.
  StunAttribute& addAttribute(uint32_t type);
  void addBytes(uint32_t type, int length, const void* data);
  void addNumber(uint32_t type, uint32_t number);
  void addAddress(uint32_t type, const io::IpInfo& address);
  void addErrorCode(uint32_t code, const char* reason);

  // Reads one datagram; `key` with a null pointer means no key. Bad input
  // never throws: the outcome is `valid`, and after a bad message the
  // attribute list must not be used.
  void parse(int length, const uint8_t* data, rdr::Bytes key);
  // Binds the first attribute of each slot's type. False when a type below
  // 0x8000 has no slot, or a slot that is not optional stays empty. The
  // slots must be empty on entry.
  bool matchAttributes(std::initializer_list<StunAttrSlot*> slots) const;
  // For an error response only: true when it is well formed; logs it.
  bool checkErrorResponse(plat::LogSrc& log) const;
  // The message and one line per attribute, when `level` is logged. The
  // values of USERNAME and ACCESS-TOKEN, credentials both, are never shown.
  void dump(plat::LogSrc& log, int level, const char* verb) const;

  static const char* className(uint32_t clazz);
};

class StunWriter : public rdr::FixedMemOutStream {
 public:
  using rdr::FixedMemOutStream::FixedMemOutStream;
  ~StunWriter() override = default;

  // Writes the whole message; the writer must be at the start of its
  // buffer. Throws rdr::OutStreamFull when the buffer is too small.
  // Writing an attribute type that only the reader knows, or an address of
  // another family than 2 or 10, is a fatal assertion.
  void writeMessage(const StunMessage& message, rdr::Bytes key);
};

// Adds MESSAGE-INTEGRITY, dumps the message with the verb "Building" and
// writes it keyed with `key` into a buffer of kStunMaxMessage.
plat::MBuf<unsigned char> encodeRequest(StunMessage& m, rdr::Bytes key, plat::LogSrc& log);

// Reads a datagram meant as the answer to one request of ours, logging why
// it is ignored ("Discarding invalid/unauthenticated %s packet", "Received
// mismatched %s packet", "Received unexpected message class" with `what`,
// "STUN" or "TURN"). Returns the message's class when it is a success
// response, or an error response that checkErrorResponse accepts; else -1.
int readAnswer(StunMessage& m, int length, const uint8_t* data, rdr::Bytes key, uint32_t method,
               const uint8_t* transactionId, plat::LogSrc& log, const char* what);

// The attribute's address and port as an io::IpInfo.
void ipInfoFromStunAddress(io::IpInfo& out, const StunAttribute& attribute);

// `_StunRetransmitTime`: the first retransmission interval in ms.
plat::IntParameter& stunRetransmitTimeParam();

// The intervals of one transaction: the parameter's value, doubled at each
// retransmission; after the sixth retransmission's wait the transaction
// has expired.
struct StunRetransmit {
  uint32_t interval = 0;
  uint32_t count = 0;

  uint32_t start();
  uint32_t next();
  bool expired() const { return count > 5; }
};

}  // namespace hosted
