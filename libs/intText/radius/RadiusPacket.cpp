/*
 * Builds Access-Request packets and decides whether a received datagram is a genuine answer to
 * one. A request is first written with a zero Length and a zero Message-Authenticator; both are
 * then patched into the finished buffer, Length first because the HMAC covers it. Callers have to
 * keep that buffer, since the check takes the identifier and the Request Authenticator from it.
 * The check validates the structure first, then both digests, and only then copies anything into
 * the caller's result.
 */
#include "libs/intText/radius/RadiusPacket.h"

#include <sys/socket.h>

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace intText {

namespace {

// Code, identifier and the two Length bytes come before the authenticator.
constexpr int kAuthOffset = 4;
constexpr int kAuthSize = 16;
// Two bytes of attribute header plus the 16 bytes of an HMAC-MD5.
constexpr int kMaLength = 18;

// Longer values are cut without notice, because the length byte counts the header too: a 300-byte
// name goes out as 253 bytes with a length byte of 255.
void writeAttr(rdr::OutStream& os, int type, const void* value, int length) {
  if (length > radius::kMaxValue) length = radius::kMaxValue;
  if (length < 0) length = 0;
  os.writeU8(uint8_t(type));
  os.writeU8(uint8_t(length + 2));
  os.writeBytes(value, length);
}

void writeTextAttr(rdr::OutStream& os, int type, const char* text) {
  writeAttr(os, type, text ? text : "", text ? int(strlen(text)) : 0);
}

// RFC 2865 section 5.2: the password in 16-byte blocks, each XORed with
// MD5(secret + the previous hidden block, the authenticator for the first).
void writePapPassword(rdr::OutStream& os, const char* password, const unsigned char* auth,
                      const plat::MBuf<unsigned char>& secret) {
  int len = password ? int(strlen(password)) : 0;
  if (len > radius::kMaxPapPassword) len = radius::kMaxPapPassword;
  // An empty password still takes one block, so its attribute is never empty. Otherwise the length
  // is rounded up: 16 stays 16, 17 becomes 32.
  int padded = len == 0 ? 16 : (len + 15) / 16 * 16;
  plat::MBuf<unsigned char> hidden(padded, true);
  if (len) memcpy(hidden.data(), password, size_t(len));
  const unsigned char* prev = auth;
  for (int off = 0; off < padded; off += 16) {
    unsigned char pad[16];
    crypto::Md5 md5;
    md5.update(secret.length(), secret.data());
    md5.update(16, prev);
    md5.final(pad, sizeof pad);
    for (int i = 0; i < 16; i++) hidden[off + i] ^= pad[i];
    plat::secureZero(pad, sizeof pad);
    // The next pad depends on this block in its hidden form, so this has to follow the XOR above.
    prev = hidden.data() + off;
  }
  writeAttr(os, radius::kAttrUserPassword, hidden.data(), padded);
}

// The value is a zero identifier byte followed by MD5(identifier, password, authenticator), 17
// bytes in all. No CHAP-Challenge attribute is written, so the server uses the Request
// Authenticator as the challenge.
void writeChapPassword(rdr::OutStream& os, const char* password, const unsigned char* auth) {
  unsigned char value[17];
  value[0] = 0;
  crypto::Md5 md5;
  md5.update(1, value);
  md5.update(password ? int(strlen(password)) : 0, password ? password : "");
  md5.update(16, auth);
  md5.final(value + 1, 16);
  writeAttr(os, radius::kAttrChapPassword, value, sizeof value);
  plat::secureZero(value, sizeof value);
}

void hmacMd5(const plat::MBuf<unsigned char>& secret, int length, const unsigned char* data,
             unsigned char* out) {
  crypto::HmacMd5 mac(secret.length(), secret.data());
  mac.update(length, data);
  mac.final(out, 16);
}

}  // namespace

void buildAccessRequest(const RadiusRequestFields& fields, const plat::MBuf<unsigned char>& secret,
                        plat::MBuf<unsigned char>& out) {
  unsigned char auth[kAuthSize];
  // Drawn before any attribute is written, because hiding the password or computing the CHAP
  // digest needs the same bytes that the header carries.
  crypto::RandomStream().readBytes(auth, kAuthSize);

  rdr::MemOutStream os(512);
  os.setWipe(true);
  os.writeU8(radius::kAccessRequest);
  os.writeU8(fields.identifier);
  os.writeU16(0);
  os.writeBytes(auth, kAuthSize);
  if (fields.nasId && *fields.nasId) {
    writeTextAttr(os, radius::kAttrNasIdentifier, fields.nasId);
  } else {
    const io::IpInfo* bindAddress = fields.nasAddress;
    PLAT_ASSERT(bindAddress);
    int len = 0;
    const unsigned char* addr = bindAddress->binaryAddress(&len);
    writeAttr(
        os,
        bindAddress->family() == AF_INET ? radius::kAttrNasIpAddress : radius::kAttrNasIpv6Address,
        addr, len);
  }
  if (fields.state && !fields.state->empty())
    writeAttr(os, radius::kAttrState, fields.state->data(), fields.state->length());
  writeTextAttr(os, radius::kAttrUserName, fields.userName);
  if (fields.protocol == radius::kProtocolChap)
    writeChapPassword(os, fields.password, auth);
  else
    writePapPassword(os, fields.password, auth, secret);
  // Start of the attribute, remembered for the HMAC; its value begins two bytes further on.
  int maOffset = os.length();
  static const unsigned char zeros[16] = {};
  writeAttr(os, radius::kAttrMessageAuthenticator, zeros, sizeof zeros);
  plat::secureZero(auth, sizeof auth);

  out.setWipe(true);
  os.takeBuffer(out);
  // Length goes in high byte first: 822 is stored as 3 and 54.
  int total = out.length();
  out[2] = uint8_t(total >> 8);
  out[3] = uint8_t(total);
  // The HMAC is taken while its own field is still zero. Writing it into the buffer it was
  // computed from works because all input has been consumed by then.
  hmacMd5(secret, total, out.data(), out.data() + maOffset + 2);
}

bool checkRadiusAnswer(const unsigned char* data, int length,
                       const plat::MBuf<unsigned char>& request,
                       const plat::MBuf<unsigned char>& secret, RadiusAnswer* answer,
                       const char** refusal) {
  auto refuse = [refusal](const char* why) {
    if (refusal) *refusal = why;
    return false;
  };
  if (length < radius::kHeaderSize || length > radius::kMaxPacketSize) return refuse("bad size");
  // The identifier and the authenticator are read from the request below, so it must hold at least
  // a header.
  if (request.length() < radius::kHeaderSize) return refuse("no request");
  int code = data[0];
  if (code != radius::kAccessAccept && code != radius::kAccessReject &&
      code != radius::kAccessChallenge)
    return refuse("not an answer");
  if (data[1] != request[1]) return refuse("another identifier");
  int declared = (data[2] << 8) | data[3];
  if (declared < radius::kHeaderSize || declared > length) return refuse("bad length");

  // This pass proves that every attribute lies within the declared length, which lets the second
  // loop step through them without bounds checks.
  int maOffset = -1;
  for (int off = radius::kHeaderSize; off < declared;) {
    if (off + 2 > declared) return refuse("bad attributes");
    int alen = data[off + 1];
    // A length of 0 would keep the loop on the same spot forever; one running past the declared
    // end would read foreign bytes.
    if (alen < 2 || off + alen > declared) return refuse("bad attributes");
    if (data[off] == radius::kAttrMessageAuthenticator) {
      if (alen != kMaLength || maOffset >= 0) return refuse(radius::kBadMessageAuthenticator);
      maOffset = off;
    }
    off += alen;
  }

  // Response Authenticator: MD5 over code, identifier and Length, then the request's authenticator
  // in place of the answer's own, the attributes and the secret.
  unsigned char digest[16];
  crypto::Md5 md5;
  md5.update(kAuthOffset, data);
  md5.update(kAuthSize, request.data() + kAuthOffset);
  md5.update(declared - radius::kHeaderSize, data + radius::kHeaderSize);
  md5.update(secret.length(), secret.data());
  md5.final(digest, sizeof digest);
  if (!plat::constantTimeEqual(digest, data + kAuthOffset, kAuthSize))
    return refuse("a wrong Response Authenticator");

  if (maOffset < 0) return refuse(radius::kNoMessageAuthenticator);
  // The answer as it was signed: the request's authenticator and a zero
  // Message-Authenticator value in place.
  plat::MBuf<unsigned char> copy(data, declared, true);
  memcpy(copy.data() + kAuthOffset, request.data() + kAuthOffset, kAuthSize);
  // Done on a copy because the received value is still needed for the comparison.
  memset(copy.data() + maOffset + 2, 0, 16);
  hmacMd5(secret, declared, copy.data(), digest);
  if (!plat::constantTimeEqual(digest, data + maOffset + 2, 16))
    return refuse(radius::kBadMessageAuthenticator);

  // Nothing below can refuse any more, so this is the first write to the caller's result.
  answer->code = code;
  plat::DString reply;
  bool haveReply = false;
  bool haveState = false;
  answer->state.setWipe(true);
  // Drops a State left over from an earlier use of the same object.
  answer->state.assign(nullptr, 0);
  for (int off = radius::kHeaderSize; off < declared; off += data[off + 1]) {
    int type = data[off];
    int vlen = data[off + 1] - 2;
    const unsigned char* value = data + off + 2;
    if (type == radius::kAttrReplyMessage) {
      if (haveReply) reply.append(" ");
      // The text goes on to a viewer: valid UTF-8, nothing after a NUL.
      const char* text = reinterpret_cast<const char*>(value);
      reply.append(plat::fixUtf8(text, text + vlen).c_str());
      haveReply = true;
    } else if (type == radius::kAttrState && !haveState) {
      answer->state.assign(value, vlen);
      haveState = true;
    }
  }
  // The flag decides, not the text, so a Reply-Message with an empty value is still told apart
  // from none.
  answer->replyMessage = haveReply ? plat::strDup(reply.c_str()) : plat::String();
  return true;
}

}  // namespace intText
