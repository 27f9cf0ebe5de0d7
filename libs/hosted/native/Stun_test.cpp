// The STUN codec: the RFC 5769 sample messages, round trips through the
// writer and the reader, the reader's validity rules and the schedule.
#include "libs/hosted/native/Stun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace hosted {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 section 2, each cut after MESSAGE-INTEGRITY with its length
// field lowered by the 8 bytes of the FINGERPRINT.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x50, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e,
    0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20,
    0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2};
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x34, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76,
    0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1,
    0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,
    0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7};
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x40, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02,
    0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5,
    0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6,
    0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41};
const char kSamplePassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// The result is a view of the text without its terminating zero, so the text must outlive the
// parse or write call it is passed to. String literals and kSamplePassword do.
rdr::Bytes key(const char* text) {
  return rdr::Bytes{int(std::strlen(text)), reinterpret_cast<const uint8_t*>(text)};
}
// A null pointer with length 0, which the codec takes as having no key at all.
const rdr::Bytes kNoKey{};

// Sources stay in the registry for good.
plat::LogSrc& testLog() {
  static plat::LogSrc* log = new plat::LogSrc("StunTest");
  return *log;
}

// The byte values of the returned record point into `b`. A test that reads them must keep `b` in a
// variable; one that looks only at `valid`, types or numbers may pass a temporary.
StunMessage parsed(const Bytes& b, rdr::Bytes k = kNoKey) {
  StunMessage m;
  m.parse(int(b.size()), b.data(), k);
  return m;
}

// The XOR-MAPPED-ADDRESS and MESSAGE-INTEGRITY slots are required, so a response without either
// gives "no match". SOFTWARE (0x8022) is not below 0x8000 and would pass without a slot; the
// optional one lets it be present or absent.
std::string mappedEndpoint(const StunMessage& m) {
  StunAttrSlot mapped{kStunAttrXorMappedAddress};
  StunAttrSlot mac{kStunAttrMessageIntegrity};
  StunAttrSlot software{kStunAttrSoftware, nullptr, true};
  if (!m.matchAttributes({&mapped, &mac, &software})) return "no match";
  io::IpInfo addr;
  ipInfoFromStunAddress(addr, *mapped.attribute);
  return addr.endpointText();
}

TEST(StunSamples, VerifyAndDecode) {
  StunMessage req = parsed(kSampleRequest, key(kSamplePassword));
  EXPECT_TRUE(req.valid);
  EXPECT_EQ(req.method, kStunBinding);
  EXPECT_EQ(req.clazz, StunMessage::Request);
  // Asserted rather than expected, because the checks that follow index the list up to 4.
  ASSERT_EQ(req.attributes.size(), 5u);
  EXPECT_EQ(req.attributes[0].type, kStunAttrSoftware);
  // The value has no terminating zero in the datagram, so the string must be built from pointer
  // and length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.attributes[0].bytes.data),
                        size_t(req.attributes[0].bytes.length)),
            "STUN test client");
  EXPECT_EQ(req.attributes[1].type, 0x0024u);  // kept by type only
  EXPECT_EQ(req.attributes[3].type, kStunAttrUsername);
  // The length is that of the value alone: 9 bytes, although padding brings it to 12 on the wire.
  EXPECT_EQ(req.attributes[3].bytes.length, 9);
  EXPECT_EQ(req.attributes[4].type, kStunAttrMessageIntegrity);

  StunMessage v4 = parsed(kSampleIpv4Response, key(kSamplePassword));
  EXPECT_TRUE(v4.valid);
  EXPECT_EQ(v4.clazz, StunMessage::SuccessResponse);
  // The port travels XORed with the upper half of the magic cookie: 32853 is 0x8055, and 0x8055 ^
  // 0x2112 = 0xA147 is what the message carries. A reader that skipped the XOR would fail here.
  EXPECT_EQ(mappedEndpoint(v4), "192.0.2.1::32853");

  StunMessage v6 = parsed(kSampleIpv6Response, key(kSamplePassword));
  EXPECT_TRUE(v6.valid);
  // An IPv6 address is XORed with the cookie followed by the transaction id, so this also proves
  // that the id takes part in decoding. The IPv4 sample cannot show that, as it needs the cookie
  // only.
  EXPECT_EQ(mappedEndpoint(v6), "[2001:db8:1234:5678:11:2233:4455:6677]::32853");

  // The wrong key, no key, or one flipped byte of the signed part.
  EXPECT_FALSE(parsed(kSampleIpv4Response, key("VOkJxbRl1RmTxUk/WvJxBT")).valid);
  // A success response must be authenticated, so having no key to check it with refuses it just as
  // a wrong key does.
  EXPECT_FALSE(parsed(kSampleIpv4Response).valid);
  Bytes flipped = kSampleRequest;
  // Byte 30 lies inside the first attribute's text, which starts at 20 + 4 = 24 and is 16 bytes
  // long. The structure stays intact, so only the MAC can notice the change.
  flipped[30] ^= 1;
  EXPECT_FALSE(parsed(flipped, key(kSamplePassword)).valid);
}

TEST(StunSamples, FingerprintAfterTheMacSpoilsIt) {
  // The sample as sent: the length counts the FINGERPRINT as well.
  Bytes full = kSampleIpv4Response;
  // The length grows from 0x34 to 0x3c, 52 + 8 = 60, to match the 8 bytes appended next. Without
  // this the datagram would already be refused for its size and the test would show nothing about
  // the MAC.
  full[3] = 0x3c;
  for (uint8_t b : {0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96}) full.push_back(b);
  StunMessage m = parsed(full, key(kSamplePassword));
  EXPECT_FALSE(m.valid);
  // Calling back() on an empty list is undefined, hence the assertion. The last entry being the
  // MAC shows that reading stopped there and the FINGERPRINT was not added.
  ASSERT_FALSE(m.attributes.empty());
  EXPECT_EQ(m.attributes.back().type, kStunAttrMessageIntegrity);
}

// A message with every writable attribute, written and read back.
TEST(StunCodec, RoundTrip) {
  // Both families are needed: they differ in value length, 8 against 20 bytes, and in what the
  // address is XORed with.
  for (const char* peerText : {"198.51.100.7", "2001:db8::42"}) {
    SCOPED_TRACE(peerText);
    io::IpInfo peer(peerText, 40001);
    StunMessage out;
    out.method = kStunChannelBind;
    out.clazz = StunMessage::Request;
    // Gives 0xA0 to 0xAB, twelve different bytes, so a swapped or shifted id cannot compare equal.
    for (int i = 0; i < kStunTransactionIdSize; i++) out.transactionId[i] = uint8_t(0xA0 + i);
    // Holds a byte above 0x7F to show that the name is carried as raw bytes. The array has 6
    // elements with its terminating zero; 5 are passed further down.
    const char user[] = "user\xff";
    const uint8_t token[] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t data[] = {9, 8, 7};
    const uint8_t unknown[] = {0x00, 0x14, 0x00, 0x2a};
    // The order of these calls fixes the indices used after reading back: a[0] is the channel
    // number, a[1] the peer address, and so on. Keep both in step when adding an attribute.
    out.addNumber(kStunAttrChannelNumber, 0x4001);
    out.addAddress(kStunAttrXorPeerAddress, peer);
    out.addNumber(kStunAttrLifetime, 600);
    out.addNumber(kStunAttrRequestedTransport, 17);
    out.addAttribute(kStunAttrDontFragment);
    out.addBytes(kStunAttrData, sizeof data, data);
    out.addErrorCode(438, "Stale Nonce");
    out.addBytes(kStunAttrUnknownAttributes, sizeof unknown, unknown);
    out.addBytes(kStunAttrSoftware, 3, "abc");
    out.addBytes(kStunAttrAccessToken, sizeof token, token);
    out.addBytes(kStunAttrUsername, 5, user);
    // Must come last, because the reader takes in nothing behind MESSAGE-INTEGRITY and the two
    // attribute counts would then differ.
    out.addAttribute(kStunAttrMessageIntegrity);

    uint8_t buf[kStunMaxMessage];
    StunWriter w(buf, sizeof buf);
    w.writeMessage(out, key("mac-key"));
    // The values of 3, 5, 7 and 11 bytes above are padded to a multiple of 4, so the total must be
    // one too.
    ASSERT_EQ(w.length() % 4, 0);
    // A request has both class bits clear and ChannelBind is 9, which fits in the lowest four
    // bits, so the type word is the method number itself.
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x0009);

    StunMessage in;
    in.parse(w.length(), buf, key("mac-key"));
    ASSERT_TRUE(in.valid);
    EXPECT_EQ(in.method, kStunChannelBind);
    EXPECT_EQ(in.clazz, StunMessage::Request);
    EXPECT_EQ(0, std::memcmp(in.transactionId, out.transactionId, kStunTransactionIdSize));
    ASSERT_EQ(in.attributes.size(), out.attributes.size());
    // Points into the list of `in`, whose byte values in turn point into `buf`. It must not be
    // used after the next parse into `in`.
    const StunAttribute* a = in.attributes.data();
    EXPECT_EQ(a[0].number, 0x4001u);
    io::IpInfo back;
    ipInfoFromStunAddress(back, a[1]);
    EXPECT_TRUE(back == peer) << back.endpointText();
    EXPECT_EQ(a[2].number, 600u);
    EXPECT_EQ(a[3].number, 17u);
    EXPECT_EQ(a[4].type, kStunAttrDontFragment);
    ASSERT_EQ(a[5].bytes.length, 3);
    EXPECT_EQ(0, std::memcmp(a[5].bytes.data, data, 3));
    EXPECT_EQ(a[6].number, 438u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a[6].bytes.data), 11), "Stale Nonce");
    ASSERT_EQ(a[7].unknownAttributeCount(), 2);
    // Number 1 is made of bytes 2 and 3 of the value, 0x00 and 0x2a, which is 42.
    EXPECT_EQ(a[7].unknownAttribute(1), 42);
    // Only the type is checked: the reader keeps no value for ACCESS-TOKEN, which is an attribute
    // for writing.
    EXPECT_EQ(a[9].type, kStunAttrAccessToken);
    EXPECT_EQ(a[10].bytes.length, 5);

    // Any other key, or none, refuses the request.
    in.parse(w.length(), buf, key("mac-kez"));
    EXPECT_FALSE(in.valid);
    in.parse(w.length(), buf, kNoKey);
    EXPECT_FALSE(in.valid);
  }
}

TEST(StunCodec, MessageClassesAndTypes) {
  // The type bits of a method with bits in all three groups.
  StunMessage out;
  // The class bits sit between the method bits: 0xABC splits into 0x2A00, 0x0060 and 0x000C, and
  // class 3 adds 0x0110, giving the type word 0x2B7C. Methods below 16 use the lowest group only
  // and would not reveal a wrong shift.
  out.method = 0xABC;
  out.clazz = StunMessage::ErrorResponse;
  uint8_t buf[64];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(out, kNoKey);
  ASSERT_EQ(w.length(), 20);
  StunMessage in;
  in.parse(20, buf, kNoKey);
  EXPECT_TRUE(in.valid);
  EXPECT_EQ(in.method, 0xABCu);
  EXPECT_EQ(in.clazz, StunMessage::ErrorResponse);
  EXPECT_EQ(std::string(stunMethodName(0xABC).c_str()), "<unknown method abc>");
  EXPECT_EQ(std::string(stunMethodName(kStunChannelBind).c_str()), "ChannelBind");
}

// A bare header, and a header with one attribute, by class, with and
// without a MAC, and one with a wrong MAC.
TEST(StunCodec, ClassValidity) {
  // The expected outcome of three messages read with the key "k": the bare header, one with an
  // unsigned attribute, and one signed with another key.
  struct Case {
    uint32_t clazz;
    bool bareValid, unsignedValid, wrongMacValid;
  };
  // Requests and success responses are valid only with a matching MAC. Indications and error
  // responses are accepted whatever the MAC says.
  const Case cases[] = {
      {StunMessage::Request, false, false, false},
      {StunMessage::Indication, true, true, true},
      {StunMessage::SuccessResponse, false, false, false},
      {StunMessage::ErrorResponse, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StunMessage::className(c.clazz));
    StunMessage out;
    out.method = kStunBinding;
    out.clazz = c.clazz;
    uint8_t buf[128];
    StunWriter w(buf, sizeof buf);
    w.writeMessage(out, kNoKey);
    StunMessage in;
    in.parse(w.length(), buf, key("k"));
    EXPECT_EQ(in.valid, c.bareValid);

    // `out` is extended rather than rebuilt, so this attribute is also in the signed message
    // below. ERROR-CODE is accepted in each class here, since the reader checks the form of a
    // value and not whether it suits the class.
    out.addErrorCode(401, "Unauthorized");
    // A new writer for the same buffer, because writeMessage must begin at the start of the
    // buffer.
    StunWriter w2(buf, sizeof buf);
    w2.writeMessage(out, kNoKey);
    in.parse(w2.length(), buf, key("k"));
    EXPECT_EQ(in.valid, c.unsignedValid);

    out.addAttribute(kStunAttrMessageIntegrity);
    StunWriter w3(buf, sizeof buf);
    w3.writeMessage(out, key("other"));
    in.parse(w3.length(), buf, key("k"));
    EXPECT_EQ(in.valid, c.wrongMacValid);
    // The counterpart of the refusals: the same bytes read with the key they were signed with are
    // valid in each of the four classes.
    in.parse(w3.length(), buf, key("other"));
    EXPECT_TRUE(in.valid);
  }
}

// One ERROR-CODE response whose value bytes are given; true when valid.
bool errorValueValid(const Bytes& value, uint32_t* code = nullptr) {
  // The attribute's own length is the unpadded size, while the header's length counts the padding
  // too. A value of 5 bytes gives 20 + 4 + 5 = 29, padded to 32, and a header length of 12. Both
  // lengths are written as one byte, so values must stay short.
  Bytes msg = {0x01, 0x11, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42,
               1,    2,    3,    4,    5,    6,    7,    8,
               9,    10,   11,   12,   0x00, 0x09, 0x00, uint8_t(value.size())};
  msg.insert(msg.end(), value.begin(), value.end());
  while (msg.size() % 4) msg.push_back(0);
  msg[3] = uint8_t(msg.size() - 20);
  // Read without a key: an error response needs no MAC, so the outcome depends on the value alone.
  StunMessage m = parsed(msg);
  // `*code` keeps its old value when the message is refused.
  if (m.valid && code) *code = m.attributes[0].number;
  return m.valid;
}

// Raw datagrams the reader must refuse, and the value rules of attributes.
TEST(StunCodec, Malformations) {
  // The code is class times 100 plus number: 4 and 1 make 401, 6 and 99 make 699. A class of 10 is
  // refused rather than cut to its low three bits, a number must stay below 100, and the value
  // needs at least 4 bytes.
  uint32_t code = 0;
  EXPECT_TRUE(errorValueValid({0, 0, 4, 1}, &code));
  EXPECT_EQ(code, 401u);
  EXPECT_TRUE(errorValueValid({0, 0, 6, 99, 'x'}, &code));
  EXPECT_EQ(code, 699u);
  EXPECT_FALSE(errorValueValid({0, 0, 10, 0}));
  EXPECT_FALSE(errorValueValid({0, 0, 4, 100}));
  EXPECT_FALSE(errorValueValid({0, 0, 4}));

  // An indication header (always valid when bare) with one attribute.
  auto indication = [](const Bytes& attr) {
    // The type word 0x0017 is method 7, Data, with the indication bit 0x0010. Unlike
    // errorValueValid this adds no padding, so callers pass attributes already padded to a
    // multiple of 4.
    Bytes msg = {0x00, 0x17, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                 3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    msg.insert(msg.end(), attr.begin(), attr.end());
    msg[3] = uint8_t(msg.size() - 20);
    return msg;
  };
  struct Case {
    const char* what;
    Bytes msg;
    bool valid;
  };
  // One value byte and three of padding: the header says 8 and the datagram has 28 bytes. The
  // variants below each change this message in one place.
  Bytes good = indication({0x00, 0x13, 0x00, 0x01, 0xAA, 0, 0, 0});
  Bytes badCookie = good;
  badCookie[7] = 0x43;
  Bytes topBit = good;
  // The two highest bits of a STUN message are zero; this sets one of them.
  topBit[0] |= 0x40;
  Bytes oddLength = good;
  oddLength[3] = 0x06;
  Bytes longer = good;
  longer.push_back(0);
  // Attributes of unknown type pass here even below 0x8000, as with 0x7f01: parse judges form
  // only, and refusing such types is left to matchAttributes.
  const Case cases[] = {
      {"good", good, true},
      {"short", Bytes(good.begin(), good.begin() + 19), false},
      {"bad cookie", badCookie, false},
      {"top bit", topBit, false},
      {"length not a multiple of 4", oddLength, false},
      {"length below the datagram", longer, false},
      {"value past the end", indication({0x00, 0x13, 0x00, 0x08, 1, 2, 3, 4}), false},
      {"IPv4 address of 12 bytes",
       indication({0x00, 0x20, 0x00, 0x0c, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), false},
      {"family 3", indication({0x00, 0x20, 0x00, 0x08, 0, 3, 0, 0, 1, 2, 3, 4}), false},
      {"odd UNKNOWN-ATTRIBUTES", indication({0x00, 0x0a, 0x00, 0x03, 0, 1, 2, 0}), false},
      {"LIFETIME of 2 bytes", indication({0x00, 0x0d, 0x00, 0x02, 0, 1, 0, 0}), false},
      {"CHANNEL-NUMBER of 8 bytes", indication({0x00, 0x0c, 0x00, 0x08, 0x40, 0, 0, 0, 0, 0, 0, 0}),
       false},
      {"REQUESTED-TRANSPORT of 1 byte", indication({0x00, 0x19, 0x00, 0x01, 17, 0, 0, 0}), false},
      {"DONT-FRAGMENT with a value", indication({0x00, 0x1a, 0x00, 0x01, 1, 0, 0, 0}), false},
      {"MESSAGE-INTEGRITY of 16 bytes",
       indication({0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"unknown attribute", indication({0x7f, 0x01, 0x00, 0x02, 1, 2, 0, 0}), true},
      {"ACCESS-TOKEN of odd size", indication({0x00, 0x1b, 0x00, 0x03, 1, 2, 3, 0}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsed(c.msg).valid, c.valid);
  }
  // Attributes after MESSAGE-INTEGRITY are not read: a broken one there
  // changes nothing.
  Bytes afterMac =
      indication({0x00, 0x08, 0x00, 0x14, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0,
                  0,    0,    0,    0,    0, 0, 0, 0, 0x00, 0x20, 0x00, 0x04, 0, 9, 0, 0});
  // The MAC is all zero and would match no real key, but an indication read without a key does not
  // depend on it. The address behind it, with 4 bytes and family 9, would be refused if it stood
  // before the MAC.
  StunMessage m = parsed(afterMac);
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.attributes.size(), 1u);
}

TEST(StunCodec, MatchAttributes) {
  // Built by hand and never parsed, so `valid` stays false; matchAttributes does not look at it.
  StunMessage m;
  io::IpInfo a("198.51.100.1", 1000), b("198.51.100.2", 2000);
  m.addAddress(kStunAttrXorPeerAddress, a);
  m.addAddress(kStunAttrXorPeerAddress, b);
  m.addBytes(kStunAttrSoftware, 1, "x");
  StunAttrSlot peer{kStunAttrXorPeerAddress};
  StunAttrSlot data{kStunAttrData, nullptr, true};
  EXPECT_TRUE(m.matchAttributes({&peer, &data}));
  ASSERT_NE(peer.attribute, nullptr);
  // Of the two peer addresses the first is bound, port 1000 and not 2000. The SOFTWARE attribute
  // has no slot and does no harm, as its type is not below 0x8000.
  EXPECT_EQ(peer.attribute->address.port, 1000);
  EXPECT_EQ(data.attribute, nullptr);

  // A required slot left empty.
  StunAttrSlot peer2{kStunAttrXorPeerAddress};
  // Fresh slots for each call, because matchAttributes expects them empty; the earlier ones still
  // hold their attribute.
  StunAttrSlot data2{kStunAttrData};
  EXPECT_FALSE(m.matchAttributes({&peer2, &data2}));

  // A comprehension-required type without a slot.
  m.addAttribute(0x0014);
  // The required peer slot can be filled, so the failure comes from 0x0014 alone.
  StunAttrSlot peer3{kStunAttrXorPeerAddress};
  EXPECT_FALSE(m.matchAttributes({&peer3}));
}

TEST(StunCodec, ErrorResponseCheckAndDump) {
  // Level 110 is the one dump is called with below, so its lines reach the capture.
  iotest::ScopedLog log("*:iotest:110");
  plat::LogSrc& src = testLog();
  StunMessage m;
  m.method = kStunAllocate;
  m.clazz = StunMessage::ErrorResponse;
  m.addErrorCode(420, "Unknown");
  // Two big-endian numbers, 0x0014 = 20 and 0x8001 = 32769, which the log shows in decimal.
  const uint8_t unknown[] = {0x00, 0x14, 0x80, 0x01};
  m.addBytes(kStunAttrUnknownAttributes, 4, unknown);
  m.addAttribute(kStunAttrMessageIntegrity);
  m.addBytes(kStunAttrSoftware, 2, "sw");
  EXPECT_TRUE(m.checkErrorResponse(src));
  auto& cap = iotest::CaptureDest::instance();
  EXPECT_EQ(cap.count("StunTest", "Received Allocate error (code=420)"), 1);
  EXPECT_EQ(cap.count("StunTest", "  UNKNOWN-ATTRIBUTES = 20, 32769"), 1);

  // These attributes are added only after the first check, since a well-formed error response may
  // not carry them. They give dump a line of each remaining kind, and make the second check fail.
  const uint8_t token[] = {'s', 'e', 'c', 'r', 'e', 't'};
  m.addBytes(kStunAttrAccessToken, 6, token);
  m.addNumber(kStunAttrLifetime, 77);
  m.addAddress(kStunAttrXorRelayedAddress, io::IpInfo("203.0.113.9", 5000));
  m.addBytes(kStunAttrUsername, 6, "secret");
  m.addAttribute(0x7777);
  cap.clear();
  m.dump(src, 110, "Received");
  std::vector<std::string> lines;
  for (auto& l : cap.lines())
    if (l.src == "StunTest") lines.push_back(l.text);
  // USERNAME and ACCESS-TOKEN must appear by name alone. The whole list is compared, so a leaked
  // value, a missing line or a changed order fails the test.
  const std::vector<std::string> expected = {"Received STUN/TURN Allocate error response",
                                             "  ERROR_CODE = 420 (Unknown)",
                                             "  UNKNOWN-ATTRIBUTES = 20, 32769",
                                             "  MESSAGE-INTEGRITY",
                                             "  SOFTWARE = sw",
                                             "  ACCESS-TOKEN",
                                             "  LIFETIME = 77",
                                             "  XOR-RELAYED-ADDRESS = 203.0.113.9::5000",
                                             "  USERNAME",
                                             "  unknown attribute 7777"};
  EXPECT_EQ(lines, expected);

  // Another comprehension-required attribute, or no ERROR-CODE.
  cap.clear();
  // The ERROR-CODE is still there; it is refused for types below 0x8000 that have no slot, such as
  // LIFETIME.
  EXPECT_FALSE(m.checkErrorResponse(src));
  StunMessage bare;
  bare.method = kStunRefresh;
  bare.clazz = StunMessage::ErrorResponse;
  EXPECT_FALSE(bare.checkErrorResponse(src));
  EXPECT_EQ(cap.count("StunTest", "Invalid Allocate error response"), 1);
  EXPECT_EQ(cap.count("StunTest", "Invalid Refresh error response"), 1);
}

// An error response signed with another key stays valid and well formed.
TEST(StunCodec, ErrorResponseWithWrongMac) {
  iotest::ScopedLog log("*:iotest:0");
  plat::LogSrc& src = testLog();
  StunMessage out;
  out.method = kStunChannelBind;
  out.clazz = StunMessage::ErrorResponse;
  out.addErrorCode(403, "Forbidden");
  out.addAttribute(kStunAttrMessageIntegrity);
  uint8_t buf[128];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(out, key("server key"));
  StunMessage in;
  in.parse(w.length(), buf, key("client key"));
  // Asserted because the attribute list of an invalid message must not be used, and
  // checkErrorResponse reads it.
  ASSERT_TRUE(in.valid);
  EXPECT_TRUE(in.checkErrorResponse(src));
}

TEST(StunCodec, WriterLimit) {
  static uint8_t data[kStunMaxMessage];
  StunMessage m;
  m.method = kStunSend;
  m.clazz = StunMessage::Indication;
  // 20 + 4 + 1476 = 1500 fits exactly; one byte more does not.
  m.addBytes(kStunAttrData, 1476, data);
  uint8_t buf[kStunMaxMessage];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(m, kNoKey);
  EXPECT_EQ(w.length(), kStunMaxMessage);
  // The attribute only points at `data`, which has 1500 bytes, so the longer length stays within
  // it. With padding the message would need 20 + 4 + 1480 = 1504 bytes.
  m.attributes[0].bytes.length = 1477;
  StunWriter w2(buf, sizeof buf);
  EXPECT_THROW(w2.writeMessage(m, kNoKey), rdr::OutStreamFull);
}

TEST(StunRetransmitSchedule, DoublesAndExpiresAfterSix) {
  // One wait from start and six from next make seven sends in all. expired turns true once the
  // count is 6, so the last wait is served in full before giving up.
  StunRetransmit r;
  std::vector<uint32_t> waits = {r.start()};
  while (true) {
    // Each time-out asks first whether to give up.
    if (r.expired()) break;
    waits.push_back(r.next());
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{500, 1000, 2000, 4000, 8000, 16000, 32000}));
  uint32_t total = 0;
  for (uint32_t w : waits) total += w;
  // 500 times 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127, so a sender gives up after 63.5 seconds.
  EXPECT_EQ(total, 63500u);

  // start reads the parameter anew and resets the count, so an expired schedule can be used again
  // with the changed value.
  stunRetransmitTimeParam().setValue(40, plat::kPriorityPreference);
  EXPECT_EQ(r.start(), 40u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.next(), 80u);
  // The parameter is shared by the whole process; left at 40 it would change the schedule in tests
  // that run later.
  stunRetransmitTimeParam().unsetParam(plat::kPriorityPreference, true);
}

}  // namespace
}  // namespace hosted
