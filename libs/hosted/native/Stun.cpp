/*
 * Encodes, decodes and checks STUN/TURN messages and paces their retransmission. An outgoing
 * request collects attributes in a StunMessage; encodeRequest appends the MAC attribute and has
 * StunWriter turn the list into bytes, patching the lengths in afterwards. An incoming packet goes
 * through readAnswer, which parses it, insists on the valid flag, matches transaction id and
 * method, and then tells success from error. Both directions share the same attribute list, where
 * addresses are held in plain form and XORed just at the wire. StunRetransmit hands out doubling
 * wait times from a configurable start.
 */
#include "libs/hosted/native/Stun.h"

#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace hosted {

namespace {

// Calling the accessor here constructs its function-local static during static initialization
// instead of at the first retransmission.
[[maybe_unused]] plat::IntParameter* const eagerRetransmitTime = &stunRetransmitTimeParam();

uint16_t read16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t read32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The class bits sit between the method bits: method bits 0-3 stay, bits 4-6 move up by one and
// bits 7-11 by two, leaving bits 4 and 8 for the class. Method 3 with class 2 gives 0x0103, with
// class 3 0x0113. parse undoes exactly this.
uint32_t encodeType(uint32_t method, uint32_t clazz) {
  return (method & 0xF) | (method & 0x70) << 1 | (method & 0xF80) << 2 | (clazz & 1) << 4 |
         (clazz & 2) << 7;
}

// The 16 bytes that follow the type and length: cookie and transaction id.
void xorAddress(uint8_t* out, const uint8_t* in, int len, const uint8_t* mask) {
  // XOR is its own inverse, so the same loop serves decodeValue and writeMessage. The mask must
  // hold at least len bytes; 16 is the longest address used here.
  for (int i = 0; i < len; i++) out[i] = in[i] ^ mask[i];
}

// out must have room for kStunMacSize bytes; 160 is the SHA-1 digest size in bits.
void hmacSha1(rdr::Bytes key, int length, const uint8_t* data, uint8_t* out) {
  crypto::HmacSha mac(160, key.length, key.data);
  mac.update(length, data);
  mac.final(out, kStunMacSize);
}

// Decodes one attribute value; false when it breaks the attribute's rules.
bool decodeValue(StunAttribute& a, int len, const uint8_t* v, const uint8_t* mask) {
  // The caller has already checked that len bytes are readable at v; the cases check only what
  // their own format needs before touching the bytes.
  switch (a.type) {
    case kStunAttrUsername:
    case kStunAttrData:
    case kStunAttrSoftware:
      a.bytes = rdr::Bytes{len, v};
      return true;
    case kStunAttrErrorCode:
      // Byte 2 holds the hundreds and byte 3 the remainder, so 4 and 1 decode to 401. What follows
      // these four bytes is the reason text, which may be empty.
      if (len < 4 || v[2] > 9 || v[3] > 99) return false;
      a.number = uint32_t(v[2]) * 100 + v[3];
      a.bytes = rdr::Bytes{len - 4, v + 4};
      return true;
    case kStunAttrUnknownAttributes:
      // The value is a list of 16-bit attribute types, so an odd length cannot be split into
      // entries.
      if (len % 2 != 0) return false;
      a.bytes = rdr::Bytes{len, v};
      return true;
    case kStunAttrChannelNumber:
      if (len != 4) return false;
      // The number fills the first two bytes; the other two are required by the length check but
      // ignored.
      a.number = read16(v);
      return true;
    case kStunAttrLifetime:
      if (len != 4) return false;
      a.number = read32(v);
      return true;
    case kStunAttrRequestedTransport:
      if (len != 4) return false;
      a.number = v[0];
      return true;
    case kStunAttrDontFragment:
      return len == 0;
    case kStunAttrXorPeerAddress:
    case kStunAttrXorRelayedAddress:
    case kStunAttrXorMappedAddress: {
      // The family is in byte 1, so at least two bytes must exist before it is read.
      if (len < 2) return false;
      int addrLen;
      // Wire family 1 is IPv4 and 2 is IPv6; they are stored as 2 and 10, Linux's AF_INET and
      // AF_INET6. The expected lengths are four bytes of prefix plus the address, 4 + 4 or 4 + 16.
      if (v[1] == 1 && len == 8) {
        a.address.family = 2;
        addrLen = 4;
      } else if (v[1] == 2 && len == 20) {
        a.address.family = 10;
        addrLen = 16;
      } else {
        return false;
      }
      a.address.port = uint16_t(read16(v + 2) ^ (kStunMagicCookie >> 16));
      // IPv4 consumes just the cookie part of the mask, while IPv6 uses the cookie and the
      // transaction id.
      xorAddress(a.address.bytes, v + 4, addrLen, mask);
      return true;
    }
    // An unlisted type is not an error at this stage: its type is kept without a value, and
    // matchAttributes decides later whether it can be ignored.
    default:
      return true;
  }
}

}  // namespace

plat::IntParameter& stunRetransmitTimeParam() {
  static plat::IntParameter p("_StunRetransmitTime", "Initial STUN retransmit time (ms)", 500,
                              false, nullptr, 1, 2147483647);
  return p;
}

plat::String stunMethodName(uint32_t method) {
  switch (method) {
    case kStunBinding:
      return plat::String("Binding");
    case kStunAllocate:
      return plat::String("Allocate");
    case kStunRefresh:
      return plat::String("Refresh");
    case kStunSend:
      return plat::String("Send");
    case kStunData:
      return plat::String("Data");
    case kStunCreatePermission:
      return plat::String("CreatePermission");
    case kStunChannelBind:
      return plat::String("ChannelBind");
    default:
      return plat::String::format("<unknown method %x>", method);
  }
}

const char* StunMessage::className(uint32_t clazz) {
  switch (clazz) {
    case Request:
      return "request";
    case Indication:
      return "indication";
    case SuccessResponse:
      return "success response";
    default:
      return "error response";
  }
}

StunAttribute& StunMessage::addAttribute(uint32_t type) {
  StunAttribute& a = attributes.emplace_back();
  a.type = type;
  return a;
}

void StunMessage::addBytes(uint32_t type, int length, const void* data) {
  addAttribute(type).bytes = rdr::Bytes{length, static_cast<const uint8_t*>(data)};
}

// The width on the wire is chosen by writeMessage from the type: 16 bits for a channel number, 32
// for a lifetime, 8 for a requested transport. Higher bits are dropped there.
void StunMessage::addNumber(uint32_t type, uint32_t number) {
  addAttribute(type).number = number;
}

// Stores the address unmasked, because the mask includes the transaction id and is applied when
// the message is written. writeMessage accepts just families 2 and 10.
void StunMessage::addAddress(uint32_t type, const io::IpInfo& address) {
  StunAttribute& a = addAttribute(type);
  a.address.family = address.family();
  a.address.port = uint16_t(address.port());
  int len = 0;
  const unsigned char* bytes = address.binaryAddress(&len);
  std::memcpy(a.address.bytes, bytes, size_t(len));
}

void StunMessage::addErrorCode(uint32_t code, const char* reason) {
  StunAttribute& a = addAttribute(kStunAttrErrorCode);
  a.number = code;
  a.bytes = rdr::Bytes{plat::strLen(reason), reinterpret_cast<const uint8_t*>(reason)};
}

// Malformed input does not throw; it returns early with valid still false, possibly leaving the
// attributes read so far in the list. Callers must therefore test valid before using anything
// else.
void StunMessage::parse(int length, const uint8_t* data, rdr::Bytes key) {
  attributes.clear();
  valid = false;
  if (length < kStunHeaderSize) return;
  if (data[0] & 0xC0) return;
  uint32_t type = read16(data);
  // Inverse of encodeType: 0x0103 yields method 3 and class 2.
  method = (type & 0xF) | (type >> 1 & 0x70) | (type >> 2 & 0xF80);
  clazz = (type >> 4 & 1) | (type >> 7 & 2);
  uint32_t bodyLength = read16(data + 2);
  // The body must be a multiple of four and fill the packet exactly, so both truncated packets and
  // trailing bytes are refused.
  if ((bodyLength & 3) != 0 || int(bodyLength) != length - kStunHeaderSize) return;
  if (read32(data + 4) != kStunMagicCookie) return;
  std::memcpy(transactionId, data + 8, kStunTransactionIdSize);
  // These two classes may arrive without a verified MAC, so for them valid means well-formed, not
  // authenticated. Requests and success responses need a MAC that checks out.
  bool unsignedOk = clazz == Indication || clazz == ErrorResponse;
  try {
    int pos = kStunHeaderSize;
    while (pos < length) {
      if (length - pos < 4) return;
      uint32_t attrType = read16(data + pos);
      int attrLen = read16(data + pos + 2);
      // Values are padded to four bytes: a length of 5 occupies 8. The bounds check uses the
      // padded size, the decoder the real one.
      int padded = (attrLen + 3) & ~3;
      if (padded > length - pos - 4) return;
      // Added before decoding, so that the MAC attribute and unknown types also show up in dump
      // and matchAttributes.
      StunAttribute& a = addAttribute(attrType);
      const uint8_t* value = data + pos + 4;
      if (attrType == kStunAttrMessageIntegrity) {
        if (attrLen != kStunMacSize) return;
        bool verified = false;
        if (key.data) {
          uint8_t mac[kStunMacSize];
          // Hashes everything before this attribute, with the header length as received. That
          // length already counts the MAC, which is why writeMessage patches it before hashing.
          hmacSha1(key, pos, data, mac);
          verified = plat::constantTimeEqual(mac, value, kStunMacSize);
        }
        valid = verified || unsignedOk;
        // Parsing ends at the MAC; anything behind it is not covered by the hash and is not added
        // to the list.
        return;
      }
      if (!decodeValue(a, attrLen, value, data + 4)) return;
      pos += 4 + padded;
    }
    // Reached when no MAC attribute was found.
    valid = unsignedOk;
  } catch (...) {
    // An exception must not leave a half-filled list behind for the caller.
    attributes.clear();
    valid = false;
    throw;
  }
}

// Fills the slots with pointers into attributes, so they hold only while that list is unchanged.
// Slots should start out empty, and on a false result some may already be filled.
bool StunMessage::matchAttributes(std::initializer_list<StunAttrSlot*> slots) const {
  for (const StunAttribute& a : attributes) {
    StunAttrSlot* found = nullptr;
    for (StunAttrSlot* s : slots) {
      if (s->type == a.type) {
        found = s;
        break;
      }
    }
    if (!found) {
      // Types below 0x8000 must be understood by the receiver, so one without a slot rejects the
      // message; from 0x8000 up it is skipped.
      if (a.type < 0x8000) return false;
      continue;
    }
    // With duplicates the first occurrence wins.
    if (!found->attribute) found->attribute = &a;
  }
  for (StunAttrSlot* s : slots)
    if (!s->optional && !s->attribute) return false;
  return true;
}

namespace {

// Lists the types in decimal, unlike dump's own line for an unknown attribute, which uses hex.
plat::DString unknownList(const StunAttribute& a) {
  plat::DString list;
  for (int i = 0; i < a.unknownAttributeCount(); i++)
    list.appendf(i ? ", %u" : "%u", unsigned(a.unknownAttribute(i)));
  return list;
}

plat::String bytesAsText(rdr::Bytes b) {
  const char* text = reinterpret_cast<const char*>(b.data);
  // The bytes carry no terminator, so the end is passed along; for an empty value a literal stands
  // in and the data pointer is not used.
  return plat::fixUtf8(b.length ? text : "", b.length ? text + b.length : nullptr);
}

}  // namespace

// True means the error response is well-formed and was logged, not that the request succeeded. The
// code is the one mandatory slot, so its attribute is non-null once matching passes.
bool StunMessage::checkErrorResponse(plat::LogSrc& log) const {
  PLAT_ASSERT(clazz == ErrorResponse);
  StunAttrSlot code{kStunAttrErrorCode};
  StunAttrSlot mac{kStunAttrMessageIntegrity, nullptr, true};
  StunAttrSlot unknown{kStunAttrUnknownAttributes, nullptr, true};
  if (!matchAttributes({&code, &mac, &unknown})) {
    log.debug("Invalid %s error response", stunMethodName(method).c_str());
    return false;
  }
  log.error("Received %s error (code=%d)", stunMethodName(method).c_str(),
            int(code.attribute->number));
  if (unknown.attribute)
    log.error("  UNKNOWN-ATTRIBUTES = %s", unknownList(*unknown.attribute).c_str());
  return true;
}

void StunMessage::dump(plat::LogSrc& log, int level, const char* verb) const {
  // Leaves before any text is formatted when the level is off.
  if (!log.enabled(level)) return;
  log.log(level, "%s STUN/TURN %s %s", verb, stunMethodName(method).c_str(), className(clazz));
  for (const StunAttribute& a : attributes) {
    switch (a.type) {
      case kStunAttrUsername:
        // A credential of the cloud's, like the token: named, never shown.
        log.log(level, "  USERNAME");
        break;
      case kStunAttrSoftware:
        log.log(level, "  SOFTWARE = %s", bytesAsText(a.bytes).c_str());
        break;
      case kStunAttrMessageIntegrity:
        log.log(level, "  MESSAGE-INTEGRITY");
        break;
      case kStunAttrErrorCode:
        log.log(level, "  ERROR_CODE = %d (%s)", int(a.number), bytesAsText(a.bytes).c_str());
        break;
      case kStunAttrUnknownAttributes:
        log.log(level, "  UNKNOWN-ATTRIBUTES = %s", unknownList(a).c_str());
        break;
      case kStunAttrChannelNumber:
        log.log(level, "  CHANNEL-NUMBER = %u", unsigned(a.number));
        break;
      case kStunAttrLifetime:
        log.log(level, "  LIFETIME = %u", unsigned(a.number));
        break;
      case kStunAttrXorPeerAddress:
      case kStunAttrXorRelayedAddress:
      case kStunAttrXorMappedAddress: {
        io::IpInfo addr;
        ipInfoFromStunAddress(addr, a);
        const char* name = a.type == kStunAttrXorPeerAddress      ? "XOR-PEER-ADDRESS"
                           : a.type == kStunAttrXorRelayedAddress ? "XOR-RELAYED-ADDRESS"
                                                                  : "XOR-MAPPED-ADDRESS";
        log.log(level, "  %s = %s", name, addr.endpointText());
        break;
      }
      case kStunAttrData:
        log.log(level, "  DATA");
        break;
      case kStunAttrRequestedTransport:
        log.log(level, "  REQUESTED-TRANSPORT = %d", int(a.number));
        break;
      case kStunAttrDontFragment:
        log.log(level, "  DONT-FRAGMENT");
        break;
      case kStunAttrAccessToken:
        log.log(level, "  ACCESS-TOKEN");
        break;
      default:
        log.log(level, "  unknown attribute %x", unsigned(a.type));
        break;
    }
  }
}

// Lengths are written as zero and patched once known. Offsets count from getStart(), so the writer
// must be empty on entry, and since buf is fetched once, its storage must not move during later
// writes. The key matters only if the message has a MAC attribute.
void StunWriter::writeMessage(const StunMessage& message, rdr::Bytes key) {
  writeU16(uint16_t(encodeType(message.method, message.clazz)));
  writeU16(0);
  writeU32(kStunMagicCookie);
  writeBytes(message.transactionId, kStunTransactionIdSize);
  uint8_t* buf = getStart();
  for (const StunAttribute& a : message.attributes) {
    int attrStart = length();
    writeU16(uint16_t(a.type));
    writeU16(0);
    switch (a.type) {
      case kStunAttrUsername:
      case kStunAttrData:
      case kStunAttrSoftware:
      case kStunAttrAccessToken:
      case kStunAttrUnknownAttributes:
        if (a.bytes.length > 0) writeBytes(a.bytes.data, a.bytes.length);
        break;
      case kStunAttrErrorCode:
        writeU16(0);
        // Splits the code as decodeValue expects: 401 becomes 4 and 1.
        writeU8(uint8_t(a.number / 100));
        writeU8(uint8_t(a.number % 100));
        if (a.bytes.length > 0) writeBytes(a.bytes.data, a.bytes.length);
        break;
      case kStunAttrChannelNumber:
        writeU16(uint16_t(a.number));
        writeU16(0);
        break;
      case kStunAttrLifetime:
        writeU32(a.number);
        break;
      case kStunAttrRequestedTransport:
        writeU8(uint8_t(a.number));
        writeU8(0);
        writeU16(0);
        break;
      case kStunAttrDontFragment:
        break;
      case kStunAttrXorPeerAddress:
      case kStunAttrXorRelayedAddress:
      case kStunAttrXorMappedAddress: {
        if (a.address.family != 2 && a.address.family != 10) PLAT_ASSERT(false);
        int addrLen = a.address.family == 2 ? 4 : 16;
        writeU8(0);
        writeU8(a.address.family == 2 ? 1 : 2);
        writeU16(uint16_t(a.address.port ^ (kStunMagicCookie >> 16)));
        uint8_t x[16];
        // The mask is read back from the header just written, which is why cookie and transaction
        // id must precede the attributes.
        xorAddress(x, a.address.bytes, addrLen, buf + 4);
        writeBytes(x, addrLen);
        break;
      }
      // Order matters: zeros reserve the MAC's room, the body length is patched to include it, and
      // then the bytes before this attribute are hashed and the result overwrites the zeros. With
      // one 8-byte attribute ahead, the hash covers 28 bytes and the header says 32.
      case kStunAttrMessageIntegrity: {
        uint8_t zero[kStunMacSize] = {};
        writeBytes(zero, kStunMacSize);
        put16(buf + 2, uint32_t(length() - kStunHeaderSize));
        hmacSha1(key, attrStart, buf, buf + attrStart + 4);
        break;
      }
      default:
        PLAT_ASSERT_MSG(false, "attribute type %x cannot be written", unsigned(a.type));
    }
    // The recorded length excludes padding: a 5-byte value is stored as 5 and followed by three
    // zeros.
    int valueLen = length() - attrStart - 4;
    put16(buf + attrStart + 2, uint32_t(valueLen));
    static const uint8_t pad[3] = {};
    if (valueLen & 3) writeBytes(pad, 4 - (valueLen & 3));
  }
  // Covers messages without a MAC and any attributes written after one.
  put16(buf + 2, uint32_t(length() - kStunHeaderSize));
}

void ipInfoFromStunAddress(io::IpInfo& out, const StunAttribute& attribute) {
  int len = attribute.address.family == 2 ? 4 : 16;
  plat::MBuf<unsigned char> bytes(attribute.address.bytes, len);
  out = io::IpInfo(bytes, attribute.address.port);
}

// Reads the parameter afresh, so a changed setting takes effect at the next start. Returns the
// first wait in milliseconds.
uint32_t StunRetransmit::start() {
  count = 0;
  interval = uint32_t(stunRetransmitTimeParam().getValue());
  return interval;
}

// With the default of 500 successive calls return 1000, 2000, 4000. Neither count nor interval is
// capped here.
uint32_t StunRetransmit::next() {
  count++;
  interval *= 2;
  return interval;
}

// Changes m by appending the MAC attribute, so a message should be encoded once. Other attributes
// have to be added beforehand to be covered by the hash.
plat::MBuf<unsigned char> encodeRequest(StunMessage& m, rdr::Bytes key, plat::LogSrc& log) {
  m.addAttribute(kStunAttrMessageIntegrity);
  m.dump(log, plat::LogSrc::kVerbose, "Building");
  uint8_t buf[kStunMaxMessage];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(m, key);
  return plat::MBuf<unsigned char>(buf, int(w.length()));
}

// Returns the response class, or -1 when the packet is to be ignored. transactionId must not point
// into m, because parse overwrites m's own id and the comparison would then match anything.
int readAnswer(StunMessage& m, int length, const uint8_t* data, rdr::Bytes key, uint32_t method,
               const uint8_t* transactionId, plat::LogSrc& log, const char* what) {
  m.parse(length, data, key);
  if (!m.valid) {
    log.verbose("Discarding invalid/unauthenticated %s packet", what);
    return -1;
  }
  m.dump(log, plat::LogSrc::kVerbose, "Received");
  // Drops answers to another transaction or method, such as a late reply to an earlier request.
  if (std::memcmp(m.transactionId, transactionId, kStunTransactionIdSize) != 0 ||
      m.method != method) {
    log.verbose("Received mismatched %s packet", what);
    return -1;
  }
  if (m.clazz == StunMessage::ErrorResponse)
    return m.checkErrorResponse(log) ? int(StunMessage::ErrorResponse) : -1;
  // What remains here is a request or an indication, neither of which answers anything.
  if (m.clazz != StunMessage::SuccessResponse) {
    log.verbose("Received unexpected message class");
    return -1;
  }
  return int(StunMessage::SuccessResponse);
}

}  // namespace hosted
