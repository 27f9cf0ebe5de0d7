// The RADIUS packets of the client: Access-Request building (PAP or CHAP,
// NAS identification, State, Message-Authenticator) and the checks an answer
// must pass before it counts. Pure functions, any thread.
//
// Packet: u8 code, u8 identifier, u16 length, 16-byte authenticator, then
// attributes of u8 type, u8 length (header included) and the value.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace io {
class IpInfo;
}

namespace intText {

namespace radius {

constexpr int kAccessRequest = 1;
constexpr int kAccessAccept = 2;
constexpr int kAccessReject = 3;
constexpr int kAccessChallenge = 11;

constexpr int kAttrUserName = 1;
constexpr int kAttrUserPassword = 2;
constexpr int kAttrChapPassword = 3;
constexpr int kAttrNasIpAddress = 4;
constexpr int kAttrReplyMessage = 18;
constexpr int kAttrState = 24;
constexpr int kAttrNasIdentifier = 32;
constexpr int kAttrMessageAuthenticator = 80;
constexpr int kAttrNasIpv6Address = 95;

constexpr int kHeaderSize = 20;
constexpr int kMaxPacketSize = 4096;
// The longest value that fits one attribute.
constexpr int kMaxValue = 253;
// PAP passwords are cut to this many bytes.
constexpr int kMaxPapPassword = 128;

constexpr int kProtocolChap = 0;
constexpr int kProtocolPap = 1;

}  // namespace radius

// What goes into one Access-Request.
struct RadiusRequestFields {
  uint8_t identifier = 0;
  // 0 CHAP, 1 PAP.
  int protocol = radius::kProtocolChap;
  // Sent as NAS-Identifier when not empty; else nasAddress is sent as
  // NAS-IP-Address or NAS-IPv6-Address (one of the two must be given).
  const char* nasId = nullptr;
  const io::IpInfo* nasAddress = nullptr;
  // The State of the last Access-Challenge; empty for none.
  const plat::MBuf<unsigned char>* state = nullptr;
  const char* userName = nullptr;
  const char* password = nullptr;
};

// Builds an Access-Request into `out` (wipe flag set) with a fresh random
// Request Authenticator, keyed with `secret`. Neither a NAS identifier nor a
// NAS address is the fatal assertion "bindAddress.get()".
void buildAccessRequest(const RadiusRequestFields& fields, const plat::MBuf<unsigned char>& secret,
                        plat::MBuf<unsigned char>& out);

// The useful part of an answer that passed every check.
struct RadiusAnswer {
  int code = 0;
  // Every Reply-Message joined with one blank; null when there is none.
  plat::String replyMessage;
  // The value of the first State attribute (empty when none).
  plat::MBuf<unsigned char> state{0, true};
};

// Checks a datagram against the request it should answer: size 20 to 4096,
// code Accept, Reject or Challenge, the request's identifier, a Length
// within the datagram (bytes past it ignored), well-formed attributes, the
// Response Authenticator, and a Message-Authenticator (HMAC-MD5 over the
// answer with the request's authenticator in place of its own and the
// attribute's value zeroed; one of another length fails). Without one an
// answer could be forged from the Response Authenticator's MD5 alone. True
// and `answer` filled when it passes; false, with `answer` left alone and
// the reason in *refusal (may be null), otherwise.
bool checkRadiusAnswer(const unsigned char* data, int length,
                       const plat::MBuf<unsigned char>& request,
                       const plat::MBuf<unsigned char>& secret, RadiusAnswer* answer,
                       const char** refusal = nullptr);

// The refusals of checkRadiusAnswer for an answer that passed every other
// check: signed with the secret, but not safely.
namespace radius {
inline constexpr char kNoMessageAuthenticator[] = "no Message-Authenticator";
inline constexpr char kBadMessageAuthenticator[] = "a wrong Message-Authenticator";
}  // namespace radius

}  // namespace intText
