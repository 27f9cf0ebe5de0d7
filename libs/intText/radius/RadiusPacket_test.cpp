// The Access-Request as a server reads it (PAP hiding, CHAP digest, NAS
// attributes, State, Message-Authenticator, cut values) and the answer
// checks, against a server side written here from the RFCs.
#include "libs/intText/radius/RadiusPacket.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kqcore/base/io/IpInfo.h"
#include "libs/intText/radius/RadiusTestResponder_test.h"

namespace intText {
namespace {

using test::attribute;
using test::hmacMd5;
using test::md5;
using test::ReceivedRequest;

// The default on both sides: build() signs requests with it and answerTo() signs answers.
const std::string kSecret = "xyzzy5461";

// The length comes from the string object, so NUL bytes inside a packet survive.
plat::MBuf<unsigned char> bytes(const std::string& s, bool wipe = true) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()),
                                   wipe);
}

std::string str(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

// Runs the real builder and hands its bytes to the server-side parser. The sender address stays
// zero, as no socket is involved. Each request built here is also checked for the wipe flag.
ReceivedRequest build(const RadiusRequestFields& f, const std::string& secret = kSecret) {
  plat::MBuf<unsigned char> out;
  buildAccessRequest(f, bytes(secret), out);
  EXPECT_TRUE(out.wipe());
  ReceivedRequest r;
  r.bytes = str(out);
  return r;
}

// A valid request to vary. Only pointers are stored, so the strings passed in must outlive the
// call to build().
RadiusRequestFields fields(const char* user, const char* password, int protocol) {
  RadiusRequestFields f;
  f.identifier = 77;
  f.protocol = protocol;
  f.nasId = "ktvqserver";
  f.userName = user;
  f.password = password;
  return f;
}

TEST(RadiusRequest, HeaderAndMessageAuthenticatorAsAServerChecksThem) {
  ReceivedRequest r = build(fields("alice", "pw", radius::kProtocolChap));
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.id(), 77);
  // The casts matter: where char is signed, a byte of 0x80 or more would otherwise widen to a
  // negative number.
  EXPECT_EQ(size_t((uint8_t(r.bytes[2]) << 8) | uint8_t(r.bytes[3])), r.bytes.size());
  EXPECT_EQ(r.attr(32), "ktvqserver");
  EXPECT_FALSE(r.has(4));
  EXPECT_EQ(r.attr(1), "alice");
  EXPECT_FALSE(r.has(24)) << "no State without a challenge";
  EXPECT_TRUE(test::requestMessageAuthenticatorOk(r, kSecret));
  // Shows that the helper really depends on the key and does not accept whatever it finds.
  EXPECT_FALSE(test::requestMessageAuthenticatorOk(r, kSecret + "x"));
  // A fresh authenticator every time, for the same request too.
  std::set<std::string> authenticators{r.authenticator()};
  // insert() reports false for a value already in the set, so a repeated authenticator fails the
  // test.
  for (int protocol : {radius::kProtocolChap, radius::kProtocolChap, 0})
    EXPECT_TRUE(
        authenticators.insert(build(fields("alice", "pw", protocol)).authenticator()).second);
}

TEST(RadiusRequest, ChapDigestCoversIdentifierPasswordAndAuthenticator) {
  ReceivedRequest r = build(fields("alice", "open sesame", radius::kProtocolChap));
  std::string chap = r.attr(3);
  ASSERT_EQ(chap.size(), 17u);
  EXPECT_EQ(chap[0], '\0');
  // Recomputed from the parts a server has: the identifier byte, the password it knows and the
  // authenticator from the header.
  EXPECT_EQ(chap.substr(1), md5(std::string(1, '\0') + "open sesame" + r.authenticator()));
  EXPECT_FALSE(r.has(2));
}

TEST(RadiusRequest, PapPasswordIsHiddenInWholeBlocksOfAtMost128Bytes) {
  // Password length and the expected size of the hidden value: both sides of a block boundary (16
  // and 17), the empty password, the exact limit, and 200 bytes cut to 128.
  struct Case {
    size_t length;
    size_t hidden;
  } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {128, 128}, {200, 128}};
  for (const Case& c : cases) {
    std::string password(c.length, 'p');
    // The letters repeat every 26 bytes and the blocks every 16, so neighbouring blocks differ and
    // a mix-up between them would show.
    for (size_t i = 0; i < c.length; i++) password[i] = char('a' + i % 26);
    ReceivedRequest r = build(fields("bob", password.c_str(), radius::kProtocolPap));
    std::string hidden = r.attr(2);
    ASSERT_EQ(hidden.size(), c.hidden) << c.length;
    std::string plain = test::unhidePap(hidden, kSecret, r.authenticator());
    std::string want = password.substr(0, 128);
    // The padding has to come back as zeros: a 17-byte password is followed by 15 of them.
    want.resize(c.hidden, '\0');
    EXPECT_EQ(plain, want) << c.length;
    EXPECT_FALSE(r.has(3));
  }
}

TEST(RadiusRequest, NasAddressStandsInForAMissingIdentifierAndLongValuesAreCut) {
  struct Case {
    const char* address;
    int type;
    size_t size;
  } cases[] = {{"127.0.0.1", 4, 4}, {"::1", 95, 16}};
  for (const Case& c : cases) {
    io::IpInfo bind(c.address, 0);
    RadiusRequestFields f = fields("u", "p", radius::kProtocolPap);
    // Empty rather than null, which must lead to the address just the same.
    f.nasId = "";
    f.nasAddress = &bind;
    ReceivedRequest r = build(f);
    EXPECT_FALSE(r.has(32));
    ASSERT_EQ(r.attr(c.type).size(), c.size) << c.address;
    int len = 0;
    const unsigned char* raw = bind.binaryAddress(&len);
    EXPECT_EQ(r.attr(c.type), std::string(reinterpret_cast<const char*>(raw), size_t(len)));
  }

  // All three values exceed the 253 bytes an attribute can hold. Cut, they take 255 bytes each
  // with their headers, and the packet comes to 20 + 3 * 255 + 19 + 18 = 822 bytes, so the high
  // byte of Length is used as well.
  std::string longName(300, 'n');
  plat::MBuf<unsigned char> state = bytes(std::string(260, 's'));
  RadiusRequestFields f = fields(longName.c_str(), "p", radius::kProtocolChap);
  f.nasId = longName.c_str();
  f.state = &state;
  ReceivedRequest r = build(f);
  EXPECT_EQ(r.attr(1), std::string(253, 'n'));
  EXPECT_EQ(r.attr(32), std::string(253, 'n'));
  EXPECT_EQ(r.attr(24), std::string(253, 's'));
  // The signature has to cover the values as cut, not as given.
  EXPECT_TRUE(test::requestMessageAuthenticatorOk(r, kSecret));
}

// An answer as a server writes it, optionally spoiled afterwards.
std::string answerTo(const ReceivedRequest& req, int code, const std::string& attrs,
                     bool withMa = true, const std::string& secret = kSecret) {
  std::string body = attrs;
  size_t maAt = 0;
  if (withMa) {
    maAt = body.size();
    body += attribute(80, std::string(16, '\0'));
  }
  size_t length = 20 + body.size();
  std::string head{char(code), char(req.id()), char(length >> 8), char(length & 0xff)};
  // The HMAC is computed over the zeroed field and then put in its place. The MD5 below must come
  // afterwards, since it covers the finished value.
  if (withMa) body.replace(maAt + 2, 16, hmacMd5(secret, head + req.authenticator() + body));
  return head + md5(head + req.authenticator() + body + secret) + body;
}

// The Response Authenticator made right again after a change of the body.
std::string resign(std::string packet, const ReceivedRequest& req) {
  std::string head = packet.substr(0, 4);
  std::string body = packet.substr(20);
  size_t length = (uint8_t(packet[2]) << 8) | uint8_t(packet[3]);
  // Signs only what the declared Length covers, as the check does. If Length is below 20 or above
  // the packet size, the whole body is signed instead.
  std::string signedBody =
      length >= 20 && length <= packet.size() ? packet.substr(20, length - 20) : body;
  packet.replace(4, 16, md5(head + req.authenticator() + signedBody + kSecret));
  return packet;
}

TEST(RadiusAnswerCheck, GoodAnswersGiveTheirTextsAndState) {
  ReceivedRequest req = build(fields("alice", "pw", 0));
  plat::MBuf<unsigned char> request = bytes(req.bytes);
  plat::MBuf<unsigned char> secret = bytes(kSecret);
  // Two of each kind, interleaved: the replies must be joined in order with one blank, while only
  // the first State counts.
  std::string attrs = attribute(18, "Enter") + attribute(24, "st-1") + attribute(18, "the code") +
                      attribute(24, "st-2");
  for (int code : {2, 3, 11}) {
    std::string a = answerTo(req, code, attrs);
    RadiusAnswer got;
    ASSERT_TRUE(checkRadiusAnswer(reinterpret_cast<const unsigned char*>(a.data()), int(a.size()),
                                  request, secret, &got))
        << code;
    EXPECT_EQ(got.code, code);
    EXPECT_STREQ(got.replyMessage.c_str(), "Enter the code");
    EXPECT_EQ(str(got.state), "st-1");
    EXPECT_TRUE(got.state.wipe());
  }
  RadiusAnswer bare;
  // The extra bytes are outside Length and outside both digests, so they must neither spoil the
  // answer nor show up in it.
  std::string a = answerTo(req, 2, "") + "trailing bytes past Length";
  ASSERT_TRUE(checkRadiusAnswer(reinterpret_cast<const unsigned char*>(a.data()), int(a.size()),
                                request, secret, &bare));
  EXPECT_TRUE(bare.replyMessage.isNull());
  EXPECT_TRUE(bare.state.empty());
  // A text that is not UTF-8 reaches the viewer repaired.
  a = answerTo(req, 3, attribute(18, "caf\xe9"));
  ASSERT_TRUE(checkRadiusAnswer(reinterpret_cast<const unsigned char*>(a.data()), int(a.size()),
                                request, secret, &bare));
  // The lone byte 0xE9 is not valid UTF-8 and comes back as U+FFFD, which is EF BF BD.
  EXPECT_STREQ(bare.replyMessage.c_str(), "caf\xef\xbf\xbd");
}

TEST(RadiusAnswerCheck, SpoiledAnswersAreRefused) {
  ReceivedRequest req = build(fields("alice", "pw", 0));
  plat::MBuf<unsigned char> request = bytes(req.bytes);
  plat::MBuf<unsigned char> secret = bytes(kSecret);
  // 42 bytes: the header, 4 for the Reply-Message and 18 for the Message-Authenticator. The cases
  // below rely on the latter being last.
  std::string good = answerTo(req, 2, attribute(18, "hi"));
  // Changes only the declared length. The Response Authenticator no longer fits afterwards, hence
  // resign() around most uses.
  auto setLength = [](std::string p, size_t n) {
    p[2] = char(n >> 8);
    p[3] = char(n & 0xff);
    return p;
  };
  std::string badMa = good;
  // Flips one bit in the last byte of the HMAC. With resign() the outer digest is right again, so
  // only the Message-Authenticator check can refuse it.
  badMa[good.size() - 1] ^= 1;
  // Most spoiled packets are signed again, so that the intended check refuses them and not the
  // digest. For the cut attribute, Length 41 ends one byte before the attribute that runs from 24
  // to 42. For the cut header, Length 21 leaves a single byte where two are needed.
  struct Case {
    const char* what;
    std::string packet;
    // Null accepts whatever reason is given; a text must match exactly.
    const char* refusal = nullptr;
  } cases[] = {
      // Each answer must carry one: without it the Response Authenticator's
      // MD5 alone could be forged.
      {"Access-Accept without Message-Authenticator", answerTo(req, 2, "", false),
       radius::kNoMessageAuthenticator},
      {"Access-Reject without Message-Authenticator", answerTo(req, 3, attribute(18, "no"), false),
       radius::kNoMessageAuthenticator},
      {"Access-Challenge without Message-Authenticator",
       answerTo(req, 11, attribute(24, "st"), false), radius::kNoMessageAuthenticator},
      {"shorter than a header", good.substr(0, 19)},
      {"longer than 4096 bytes", resign(setLength(good + std::string(4077, 'x'), 4097), req)},
      {"Access-Request code", resign(std::string(1, '\1') + good.substr(1), req)},
      {"Accounting code", answerTo(req, 5, "")},
      {"another identifier",
       [&] {
         // Needs no new signature, because the identifier is compared before any digest.
         std::string p = good;
         p[1] = char(req.id() + 1);
         return p;
       }()},
      {"Length below 20", resign(setLength(good, 19), req)},
      {"Length above the datagram", setLength(good, good.size() + 1)},
      {"attribute cut by Length", resign(setLength(good, good.size() - 1), req)},
      {"attribute of length 1", answerTo(req, 2, std::string("\x12\x01", 2) + "x")},
      {"attribute header cut", resign(setLength(answerTo(req, 2, "", false) + "\x12", 21), req)},
      {"wrong Response Authenticator",
       [&] {
         // Byte 9 lies inside the authenticator, which fills bytes 4 to 19.
         std::string p = good;
         p[9] ^= 0x20;
         return p;
       }()},
      {"wrong secret", answerTo(req, 2, "", true, kSecret + "!")},
      {"wrong Message-Authenticator", resign(badMa, req), radius::kBadMessageAuthenticator},
      {"Message-Authenticator of 17 bytes",
       answerTo(req, 2, attribute(80, std::string(15, '\0')), false)},
      {"two Message-Authenticators", answerTo(req, 2, answerTo(req, 2, "").substr(20))},
  };
  for (const Case& c : cases) {
    RadiusAnswer got;
    // A value no answer can produce. Finding it unchanged afterwards shows that a refusal left the
    // result alone.
    got.code = -1;
    const char* refusal = nullptr;
    EXPECT_FALSE(checkRadiusAnswer(reinterpret_cast<const unsigned char*>(c.packet.data()),
                                   int(c.packet.size()), request, secret, &got, &refusal))
        << c.what;
    EXPECT_EQ(got.code, -1) << c.what;
    EXPECT_NE(refusal, nullptr) << c.what;
    if (c.refusal) {
      EXPECT_STREQ(refusal, c.refusal) << c.what;
    }
  }
}

}  // namespace
}  // namespace intText
