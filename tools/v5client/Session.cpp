/*
 * Runs the client side of an RFB 5 or 6 connection up to the point where ordinary messages can
 * flow, and keeps its keys current afterwards. open() drives it in a fixed order: version lines,
 * cipher-suite choice, key exchange, key confirmation, authentication. Each stage adds to the
 * KeySchedule in keys_, which supplies the keying material and digests for later stages. Messages
 * pass through msgIn_ and msgOut_, which start on the plain streams and move to the record streams
 * at the first key switch. Key changes are handled inside nextMsg() or filterMessage(), so they
 * can arrive between other messages.
 */
#include "tools/v5client/Session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "tools/refviewer/ViewerError.h"

namespace v5client {

namespace {

using refviewer::ViewerError;

// Message types of the 5.0 security phase.
constexpr int kAuthOffer = 6;
constexpr int kAuthChoice = 7;
constexpr int kClose = 19;
constexpr int kSync = 20;
constexpr int kCipherNegotiation = 21;
// One message type with a sub-type byte after it: 0 negotiates keys, 1 changes the encryption
// level, 2 carries a digest.
constexpr int kCipherControl = 22;
constexpr int kSecExchange = 23;
constexpr int kAuthExchange = 24;

constexpr int kCookieBytes = 32;
constexpr int kMethodUserPasswd = 1;
constexpr int kMethodSingleSignOn = 4;
// Takes the place of a token length in a single sign-on message, in both directions, to say that
// the attempt failed.
constexpr int kSsoFailed = 0xFFFF;
constexpr int kMethodInteractiveText = 2;
constexpr int kMethodPublicKey = 3;
// Fixed size of a credential on the wire. The text may fill 255 bytes, so at least one zero byte
// always follows it.
constexpr int kCredentialField = 256;
// The largest security-phase message this viewer reads whole (an RSA key
// of 8192 bits and its signature fit many times).
constexpr int kMaxSecMsg = 65536;
constexpr const char* kPskHintIdentity = "pskhash-sha256";

// Copies `part` into `out` at `at`, after its u16 length when withLength.
void put(Secret& out, int& at, const Secret& part, bool withLength) {
  if (withLength) {
    out[at++] = uint8_t(part.length() >> 8);
    out[at++] = uint8_t(part.length());
  }
  // An empty part may have no buffer behind it, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (part.length()) std::memcpy(out.data() + at, part.data(), size_t(part.length()));
  at += part.length();
}

void writeWithLength(rdr::OutStream& os, const Secret& s) {
  os.writeU16(uint16_t(s.length()));
  os.writeBytes(s.data(), s.length());
}

Secret bytesOf(rdr::MemOutStream& os) {
  return secretOf(os.data(), size_t(os.length()));
}

std::vector<uint8_t> vectorOf(rdr::MemOutStream& os) {
  const auto* p = static_cast<const uint8_t*>(os.data());
  return std::vector<uint8_t>(p, p + os.length());
}

// Key generation takes a completion callback. runRa4() uses the key object it passed in, so
// nothing is left to do when the callback fires.
class KeyMade : public crypto::RsaPrivateKeyReady {
 public:
  void privateKeyReady(crypto::RsaPrivateKey*) override {}
};

// Reads a length byte and then that many bytes, so the text has at most 255.
std::string readText8(rdr::InStream& in) {
  int n = in.readU8();
  std::string s(size_t(n), '\0');
  const uint8_t* p = in.readBytes(s.data(), n);
  // readBytes may fill the given buffer or return a pointer to bytes held elsewhere. The copy is
  // needed in the second case, and the same check follows the other readBytes calls here.
  if (p != reinterpret_cast<const uint8_t*>(s.data())) std::memcpy(s.data(), p, size_t(n));
  return s;
}

// Sends the text padded with zeros to 256 bytes. A zero byte inside the text is refused because
// the receiver could not tell it from the padding.
void writeCredential(rdr::OutStream& os, const std::string& text, const char* what) {
  if (text.size() >= size_t(kCredentialField) || text.find('\0') != std::string::npos)
    throw ViewerError(ViewerError::Kind::Unsupported,
                      std::string(what) + " longer than 255 bytes or holding a zero byte");
  std::vector<uint8_t> field(kCredentialField, 0);
  std::memcpy(field.data(), text.data(), text.size());
  os.writeBytes(field.data(), kCredentialField);
  // The padded copy may hold a password, so it is wiped before the vector gives its memory back.
  plat::secureZero(field.data(), field.size());
}

}  // namespace

// SHA-256 over both keys, each after its u16 length, the viewer's first. The lengths keep the
// border between the keys in the hash: "ab" with "c" differs from "a" with "bc". Keys of 16 and 32
// bytes give 4 + 16 + 32 = 52 hashed bytes.
Secret pskHint(const Secret& viewerPsk, const Secret& serverPsk) {
  Secret both(4 + viewerPsk.length() + serverPsk.length(), true);
  int at = 0;
  put(both, at, viewerPsk, true);
  put(both, at, serverPsk, true);
  plat::MBuf<unsigned char> hash(0, true);
  crypto::shaDigest(256, both.length(), both.data(), hash, false);
  return hash;
}

// Gives "host::port" for IPv4 and "[host]::port" for IPv6, with the port in decimal. The result is
// empty when the socket has no peer or belongs to another address family. runSignOnly() puts this
// text under the signature check, so a change of format makes valid signatures fail.
std::string peerEndpointText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + "::" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string text = "[";
    text += host;
    text += "]::";
    text += std::to_string(ntohs(a->sin6_port));
    return text;
  }
  return {};
}

Session::Session(ClientOptions options)
    : options_(std::move(options)),
      clientCookie_(0, true),
      negotiation_(0, true),
      exchange_(0, true),
      shared_(0, true) {
  msgIn_.setRewindable(false);
}

Session::~Session() = default;

// Usable once negotiate() has stored a known suite; before that it throws instead of returning a
// null reference.
const SuiteInfo& Session::suite() const {
  if (!suite_) throw std::logic_error("no suite negotiated yet");
  return *suite_;
}

// Follows the current state of the connection, so a reference taken before the first key switch
// still names the plain stream afterwards. Ask again after a switch. open() must have set the
// streams first.
rdr::InStream& Session::in() {
  return inProtected_ ? static_cast<rdr::InStream&>(*recordIn_) : *plainIn_;
}

rdr::OutStream& Session::out() {
  return outProtected_ ? static_cast<rdr::OutStream&>(*recordOut_) : *plainOut_;
}

// Keeps pointers to both streams, so they must outlive the session. The record streams are built
// on top of them here but carry nothing until the first key switch. An exception from any stage
// leaves opened_ false.
void Session::open(rdr::InStream& plainIn, rdr::OutStream& plainOut) {
  plainIn_ = &plainIn;
  plainOut_ = &plainOut;
  recordIn_ = std::make_unique<RecordInStream>(plainIn_);
  recordOut_ = std::make_unique<RecordOutStream>(plainOut_);
  msgIn_.setUnderlying(plainIn_);
  msgOut_.setUnderlying(plainOut_);
  if (options_.suites.empty()) throw std::invalid_argument("no cipher suite to offer");
  exchangeVersion();
  negotiate();
  if (suite_->exchange == KeyExchange::SignOnly)
    runSignOnly();
  else if (suite_->exchange == KeyExchange::Ra4)
    runRa4();
  else
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "cipher suite " + suiteName(suite_->id) + " has no key exchange here");
  completeKeyExchange();
  runAuthentication();
  // Set last because handleCipherControl() accepts a server's change to level 2 only from here on.
  opened_ = true;
}

void Session::exchangeVersion() {
  // Twelve bytes of version line and a zero, which sscanf needs to find the end.
  char line[13] = {};
  const uint8_t* p = plainIn_->readBytes(line, 12);
  if (p != reinterpret_cast<const uint8_t*>(line)) std::memcpy(line, p, 12);
  int major = 0, minor = 0;
  // A newline in a sscanf format matches any run of white space, even none, so the last byte is
  // checked separately.
  if (std::sscanf(line, "RFB %3d.%3d\n", &major, &minor) != 2 || line[11] != '\n') {
    // The line is quoted in the error, so bytes outside printable ASCII become '?'. The closing
    // zero is left as it is.
    for (char& c : line)
      if (c && (c < 32 || c > 126)) c = '?';
    refviewer::protocolError("not an RFB server: version line \"%.12s\"", line);
  }
  serverMajor_ = major;
  serverMinor_ = minor;
  if (major < 5)
    throw ViewerError(
        ViewerError::Kind::Unsupported,
        "server offers RFB " + std::to_string(major) + "." + std::to_string(minor) + ", not 5.0");
  // The wanted version is first held to 5 or 6 and then lowered to the server's. A setting of 9
  // against a server at 6 gives 6; a setting of 6 against a server at 5 gives 5.
  spokenMajor_ = std::min(major, std::max(5, std::min(6, options_.versionMajor)));
  char answer[16];
  snprintf(answer, sizeof answer, "RFB %03d.000\n", spokenMajor_);
  plainOut_->writeBytes(answer, 12);
  plainOut_->flush();
}

// Sends the offer, checks the server's choice and builds the negotiation record. That record goes
// into the key schedule and under SignOnly's signature, so its bytes and their order must match
// what the server builds.
void Session::negotiate() {
  clientCookie_ = randomSecret(kCookieBytes);
  uint8_t order = options_.serverOrder ? 0 : 1;
  // The offer's fields are also the front of the negotiation record.
  rdr::MemOutStream offer;
  offer.writeU16(uint16_t(options_.suites.size()));
  for (uint16_t s : options_.suites) offer.writeU16(s);
  offer.writeU8(order);
  writePskEntries(offer);

  msgOut_.startMsg();
  msgOut_.writeU16(kCipherNegotiation);
  msgOut_.writeBytes(clientCookie_.data(), kCookieBytes);
  msgOut_.writeBytes(offer.data(), offer.length());
  msgOut_.endMsg(true);

  int type = nextMsg();
  if (type != kCipherNegotiation)
    refviewer::protocolError("message %d where the cipher-suite choice belongs", type);
  Secret serverCookie(kCookieBytes, true);
  const uint8_t* p = msgIn_.readBytes(serverCookie.data(), kCookieBytes);
  if (p != serverCookie.data()) std::memcpy(serverCookie.data(), p, kCookieBytes);
  uint16_t chosen = msgIn_.readU16();
  endMsg();
  if (std::find(options_.suites.begin(), options_.suites.end(), chosen) == options_.suites.end())
    refviewer::protocolError("server chose cipher suite %s, which was not offered",
                             suiteName(chosen).c_str());
  // The offered list may contain ids that findSuite() does not know, so a choice that was offered
  // can still be unusable.
  suite_ = findSuite(chosen);
  if (!suite_)
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "cipher suite " + suiteName(chosen) + " is not supported here");
  if (suite_->psk && !hasPskKeys())
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "cipher suite " + suiteName(chosen) +
                          " needs both pre-shared keys and the hash of the server's RSA key");

  rdr::MemOutStream record;
  // The version this side answered with.
  record.writeU32(uint32_t(spokenMajor_));
  // The minor version of the answer, which exchangeVersion() always sends as 000.
  record.writeU32(0);
  record.writeBytes(offer.data(), offer.length());
  record.writeU32(uint32_t(serverMajor_));
  record.writeU32(uint32_t(serverMinor_));
  record.writeU16(chosen);
  negotiation_ = bytesOf(record);
  // The schedule needs the suite, so it cannot exist before this point. handleCipherControl()
  // relies on this by refusing key messages while keys_ is null.
  keys_ = std::make_unique<KeySchedule>(*suite_);
  keys_->setCookies(clientCookie_, serverCookie);
  keys_->setTranscript(negotiation_);
}

// True when both pre-shared keys are set and the expected key hash has the 32 bytes of SHA-256.
// Because the hash is part of the condition, checkServerKey() always compares it for a PSK suite.
bool Session::hasPskKeys() const {
  return !options_.ownPsk.empty() && !options_.serverPsk.empty() &&
         options_.serverKeySha256.size() == 32;
}

// Writes a count of entries, 0 or 1. The one entry holds the identity, the hint with its length,
// and the offered PSK suites in their order of preference. These bytes become part of the
// negotiation record through negotiate().
void Session::writePskEntries(rdr::OutStream& os) const {
  std::vector<uint16_t> psk;
  for (uint16_t id : options_.suites)
    if (const SuiteInfo* s = findSuite(id); s && s->psk) psk.push_back(id);
  // Without the keys the suites are still offered (a server may be tested
  // for refusing them); one chosen is refused in negotiate().
  if (psk.empty() || !hasPskKeys() || !options_.pskHint) {
    os.writeU16(0);
    return;
  }
  Secret hint = pskHint(options_.ownPsk, options_.serverPsk);
  os.writeU16(1);
  os.writeString8(kPskHintIdentity);
  writeWithLength(os, hint);
  os.writeU16(uint16_t(psk.size()));
  for (uint16_t id : psk) os.writeU16(id);
}

// Shared by both key exchanges. The key's wire form is stored before the checks, so it stays
// available after a refusal. The size is checked first, then the hash; with no expected hash set,
// the size is the only test.
void Session::checkServerKey(const crypto::RsaPublicKey& key) {
  rdr::MemOutStream wire;
  key.write(wire, false);
  serverKeyWire_ = vectorOf(wire);
  if (key.bits() < suite_->minRsaBits)
    refviewer::protocolError("server RSA key of %d bits is below the %d bits of %s", key.bits(),
                             suite_->minRsaBits, suite_->name);
  if (options_.serverKeySha256.empty()) return;
  plat::MBuf<unsigned char> hash;
  // The hash covers the form written with false, not the form the key arrived in, so an expected
  // hash has to be made from the same form.
  crypto::shaDigest(256, int(serverKeyWire_.size()), serverKeyWire_.data(), hash, false);
  if (options_.serverKeySha256.size() != 32 ||
      !plat::constantTimeEqual(hash.data(), options_.serverKeySha256.data(), 32))
    throw ViewerError(ViewerError::Kind::AuthFailed,
                      "the server's RSA key is not the expected one");
}

// The server sends its RSA key and a signature in one message, and the viewer sends nothing back.
// The signature binds the key to this connection: it covers both cookies, the negotiation record
// and the endpoint the viewer connected to.
void Session::runSignOnly() {
  int type = nextMsg();
  if (type != kSecExchange)
    refviewer::protocolError("message %d where SignOnly's key belongs", type);
  std::vector<uint8_t> body = readBody(kMaxSecMsg);
  endMsg();
  rdr::MemInStream in(body.data(), int(body.size()));
  crypto::RsaPublicKey key;
  try {
    if (!key.read(in, true)) refviewer::protocolError("SignOnly key message ends early");
    // Marks where the key ends, so that exchange_ can take the key without the signature after it.
    int keyBytes = in.pos();
    int sigLen = in.readU16();
    std::vector<uint8_t> sig(static_cast<size_t>(sigLen));
    const uint8_t* p = in.readBytes(sig.data(), sigLen);
    if (p != sig.data()) std::memcpy(sig.data(), p, size_t(sigLen));
    if (!in.atEnd()) refviewer::protocolError("data after SignOnly's signature");
    checkServerKey(key);

    // A configured endpoint wins. Otherwise the socket's peer address is used, and when the stream
    // is not a socket stream the text stays empty and is signed with length 0.
    std::string endpoint = options_.serverEndpoint;
    if (auto* fdIn = dynamic_cast<rdr::FdInStream*>(plainIn_); endpoint.empty() && fdIn)
      endpoint = peerEndpointText(fdIn->getFd());
    // The order and the u32 length of the endpoint must equal what the server signed; a single
    // differing byte makes the verification fail.
    rdr::MemOutStream signedBytes;
    signedBytes.writeBytes(clientCookie_.data(), kCookieBytes);
    signedBytes.writeBytes(keys_->peerCookie().data(), kCookieBytes);
    signedBytes.writeBytes(negotiation_.data(), negotiation_.length());
    signedBytes.writeU32(uint32_t(endpoint.size()));
    signedBytes.writeBytes(endpoint.data(), int(endpoint.size()));
    try {
      key.verifyPss(sigLen, sig.data(), signedBytes.length(), signedBytes.data(), 256, false);
    } catch (plat::Exception& e) {
      throw ViewerError(
          ViewerError::Kind::AuthFailed,
          "SignOnly signature does not verify (signed endpoint \"" + endpoint + "\"): " + e.str());
    }
    exchange_ = secretOf(body.data(), size_t(keyBytes));
  } catch (rdr::EndOfStream&) {
    refviewer::protocolError("SignOnly key message ends early");
  }
  // shared_ is still empty here, since SignOnly agrees on no secret. Only the exchange record adds
  // to the schedule.
  keys_->setSharedSecret(shared_, exchange_);
}

// Combines an elliptic-curve exchange with two nonces, each encrypted under the receiver's RSA
// key. The results go into two buffers: exchange_ holds the public values of both sides, shared_
// holds the secrets. Both sides must build them in the same order to reach the same keys.
void Session::runRa4() {
  // Bits 8 and 9 name the key exchange: RA4 is RSA-OAEP (2 or 3).
  int kexBits = (suite_->id >> 8) & 3;
  if (kexBits != 2 && kexBits != 3)
    throw ViewerError(ViewerError::Kind::Unsupported, "cipher suite " + suiteName(suite_->id) +
                                                          " needs a key exchange without RSA");
  std::shared_ptr<crypto::RsaPrivateKey> own = options_.viewerKey;
  // Without a configured key one is generated for this session. It still has to pass the size
  // check below.
  if (!own) {
    own = std::make_shared<crypto::RsaPrivateKey>();
    KeyMade made;
    own->generate(&made, false);
  }
  if (own->bits() < suite_->minRsaBits)
    throw ViewerError(
        ViewerError::Kind::Unsupported,
        std::string("the viewer's RSA key is smaller than ") + suite_->name + " needs");
  crypto::EcKey ec(suite_->x448 ? crypto::Curve448 : crypto::Curve25519);
  ec.generate();

  // Message 2 goes out at once: the server takes the messages in either order.
  rdr::MemOutStream ownEc, ownRsa;
  ec.writePublicKey(ownEc);
  crypto::RsaPublicKey ownPublic;
  ownPublic.setFromPrivate(*own);
  ownPublic.write(ownRsa, true);
  // Kept in the same form that checkServerKey() stores for the server's key. The message itself
  // uses the other form, in ownRsa.
  rdr::MemOutStream ownWire;
  ownPublic.write(ownWire, false);
  viewerKeyWire_ = vectorOf(ownWire);
  rdr::MemOutStream msg2;
  msg2.writeU16(kSecExchange);
  msg2.writeBytes(ownEc.data(), ownEc.length());
  msg2.writeBytes(ownRsa.data(), ownRsa.length());
  if (options_.truncateKeyExchangeAt >= 0) {
    // A frame header that promises the whole message, then only part of it.
    int n = std::min(options_.truncateKeyExchangeAt, msg2.length());
    // The header has the top bit set above the full length: 300 bytes, 0x012C, are announced as
    // 0x812C. It goes straight to the plain stream because msgOut_ would write a length that fits
    // the data.
    plainOut_->writeU16(uint16_t(0x8000 | msg2.length()));
    plainOut_->writeBytes(msg2.data(), n);
    plainOut_->flush();
    throw ViewerError(ViewerError::Kind::Unsupported, "key exchange cut short on request");
  }
  msgOut_.startMsg();
  msgOut_.writeBytes(msg2.data(), msg2.length());
  msgOut_.endMsg(true);

  // Message 1: the server's EC value and RSA key.
  int type = nextMsg();
  if (type != kSecExchange)
    refviewer::protocolError("message %d where the server's keys belong", type);
  std::vector<uint8_t> body = readBody(kMaxSecMsg);
  endMsg();
  rdr::MemInStream in1(body.data(), int(body.size()));
  crypto::EcKey serverEc(ec.curve());
  plat::MBuf<unsigned char> serverEcRaw;
  crypto::RsaPublicKey serverKey;
  int ecEnd = 0;
  try {
    if (!serverEc.readPublicKey(in1, &serverEcRaw)) refviewer::protocolError("EC value ends early");
    // Splits the body: the EC value lies before this offset and the RSA key after it. The record
    // below needs the two parts in different places.
    ecEnd = in1.pos();
    if (!serverKey.read(in1, true)) refviewer::protocolError("server RSA key ends early");
  } catch (rdr::EndOfStream&) {
    refviewer::protocolError("server key message ends early");
  } catch (plat::Exception& e) {
    refviewer::protocolError("bad server key message: %s", e.str());
  }
  if (!in1.atEnd()) refviewer::protocolError("data after the server's keys");
  // Checked before the viewer's nonce is encrypted, so a refused key never receives one.
  checkServerKey(serverKey);
  plat::MBuf<unsigned char> ecdh(0, true);
  try {
    // The private half belongs to `ec`, so the curve of the server's value was taken from it
    // above.
    ec.computeShared(ecdh, serverEc);
  } catch (plat::Exception& e) {
    refviewer::protocolError("server EC value refused: %s", e.str());
  }

  // Message 3: the server's nonce under the viewer's key.
  type = nextMsg();
  if (type != kSecExchange)
    refviewer::protocolError("message %d where the server's nonce belongs", type);
  std::vector<uint8_t> body3 = readBody(kMaxSecMsg);
  endMsg();
  rdr::MemInStream in3(body3.data(), int(body3.size()));
  plat::MBuf<unsigned char> serverNonce(0, true);
  try {
    if (!own->decryptOaep(in3, serverNonce, suite_->hashBits))
      refviewer::protocolError("server nonce message ends early");
  } catch (rdr::EndOfStream&) {
    refviewer::protocolError("server nonce message ends early");
  } catch (plat::Exception& e) {
    refviewer::protocolError("server nonce does not decrypt: %s", e.str());
  }
  // The nonces enter shared_ without length fields, so both must have exactly the suite's size for
  // the layout to be unambiguous.
  if (serverNonce.length() != suite_->nonceBytes)
    refviewer::protocolError("server nonce of %d bytes, not %d", serverNonce.length(),
                             suite_->nonceBytes);

  // Message 4: the viewer's nonce under the server's key.
  Secret viewerNonce = randomSecret(suite_->nonceBytes);
  msgOut_.startMsg();
  msgOut_.writeU16(kSecExchange);
  serverKey.encryptOaepTo(msgOut_, viewerNonce.length(), viewerNonce.data(), suite_->hashBits);
  msgOut_.endMsg(true);

  // The order is viewer's EC value, server's EC value, viewer's RSA key, server's RSA key. The
  // server's values are the bytes as received, so the result does not depend on encoding them
  // again here.
  rdr::MemOutStream record;
  record.writeBytes(ownEc.data(), ownEc.length());
  record.writeBytes(serverEcRaw.data(), serverEcRaw.length());
  record.writeBytes(ownRsa.data(), ownRsa.length());
  record.writeBytes(body.data() + ecEnd, int(body.size()) - ecEnd);
  exchange_ = bytesOf(record);
  // ECDH secret with its length, both nonces (the viewer's first), and for
  // the PSK suites both keys with their lengths (the viewer's first).
  int total = 2 + ecdh.length() + viewerNonce.length() + serverNonce.length();
  if (suite_->psk) total += 4 + options_.ownPsk.length() + options_.serverPsk.length();
  shared_ = Secret(total, true);
  int at = 0;
  put(shared_, at, ecdh, true);
  put(shared_, at, viewerNonce, false);
  put(shared_, at, serverNonce, false);
  if (suite_->psk) {
    put(shared_, at, options_.ownPsk, true);
    put(shared_, at, options_.serverPsk, true);
  }
  keys_->setSharedSecret(shared_, exchange_);
}

// Finishes only the viewer's half. The server's notification and digest are picked up by nextMsg()
// when runAuthentication() asks for its first message.
void Session::completeKeyExchange() {
  // This side's notification and digest go out before the server's digest
  // is checked: checking it drops the transcript that this digest binds.
  sendNotification(false);
}

// Answers offers until one lists no methods. Several rounds are normal: a failed or finished
// method leads back here, and the next offer decides what follows.
void Session::runAuthentication() {
  for (;;) {
    int type = nextMsg();
    // nextMsg() deals with key messages itself, so any message returned while the initial keys are
    // still in place came before the server proved its keys.
    if (keys_->initialKeys())
      refviewer::protocolError("message %d before the server's key establishment", type);
    if (type == kAuthOffer) {
      if (interactiveRunning_) refviewer::protocolError("auth offer before the prompts ended");
      if (answerOffer()) return;
      continue;
    }
    if (type == kAuthExchange && interactiveRunning_) {
      std::optional<std::string> answer = options_.interactive->handleMessage(msgIn_);
      endMsg();
      // No answer means that the prompts are over; the server's next offer then tells how they
      // ended.
      if (!answer) {
        interactiveRunning_ = false;
        continue;
      }
      msgOut_.startMsg();
      msgOut_.writeU16(kAuthExchange);
      options_.interactive->writeAnswer(*answer, msgOut_);
      msgOut_.endMsg(true);
      continue;
    }
    if (type == kAuthExchange) refviewer::protocolError("auth exchange message before a choice");
    refviewer::protocolError("message %d during authentication", type);
  }
}

// Picks one method per offer and returns true only for the empty offer that ends authentication.
// The preference is single sign-on, then interactive text, public key, and user name with
// password.
bool Session::answerOffer() {
  int required = msgIn_.readU8();
  int count = msgIn_.readU16();
  std::vector<int> methods;
  bool wantUser = false, wantPassword = false;
  for (int i = 0; i < count; i++) {
    int method = msgIn_.readU16();
    int len = msgIn_.readU16();
    methods.push_back(method);
    offered_.push_back(method);
    // This method's data starts with two flags that say which credentials are wanted. Shorter data
    // leaves both false, and then both fields go out as zeros.
    if (method == kMethodUserPasswd && len >= 2) {
      wantUser = msgIn_.readU8() != 0;
      wantPassword = msgIn_.readU8() != 0;
      msgIn_.skip(len - 2);
    } else {
      msgIn_.skip(len);
    }
  }
  endMsg();
  if (count == 0) {
    if (required) refviewer::protocolError("auth offer that requires a method but lists none");
    if (suite_->records == Records::AesGcmThenHmacSha1 && options_.dropEncryptionAfterAuth)
      changeEncryption(2);
    return true;
  }
  bool ssoOffered = std::find(methods.begin(), methods.end(), kMethodSingleSignOn) != methods.end();
  if (ssoOffered && options_.kerberos && !ssoTried_) {
    // Set before the attempt, so after a failure the next offer moves on to another method instead
    // of trying this one again.
    ssoTried_ = true;
    msgOut_.startMsg();
    msgOut_.writeU16(kAuthChoice);
    msgOut_.writeU16(kMethodSingleSignOn);
    msgOut_.endMsg(false);
    ssoSucceeded_ = runSingleSignOn();
    return false;
  }
  auto offered = [&](int m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  // Method 2 when answers were given for it, or when it is all there is.
  if (options_.interactive && offered(kMethodInteractiveText) &&
      (options_.interactive->active() || !offered(kMethodUserPasswd))) {
    msgOut_.startMsg();
    msgOut_.writeU16(kAuthChoice);
    msgOut_.writeU16(kMethodInteractiveText);
    msgOut_.endMsg(true);
    interactiveRunning_ = true;
    return false;
  }
  // Looks at the latest result only. After a refusal the key is not sent again, and the password
  // method is used if there is a password.
  bool keyRejected = !pubkeyResults_.empty() && !pubkeyResults_.back();
  if (options_.pubkey && offered(kMethodPublicKey) && !keyRejected) {
    runPublicKey();
    return false;
  }
  if (keyRejected && options_.password.empty())
    throw ViewerError(ViewerError::Kind::AuthFailed, "the server did not accept the key");
  if (!offered(kMethodUserPasswd)) {
    std::string list;
    for (int m : methods) {
      if (!list.empty()) list += ',';
      list += std::to_string(m);
    }
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "no supported auth method offered (" + list + ")");
  }
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthChoice);
  msgOut_.writeU16(kMethodUserPasswd);
  // Not flushed, because the credentials follow directly and the two messages can leave together.
  msgOut_.endMsg(false);
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthExchange);
  writeCredential(msgOut_, wantUser ? options_.userName : std::string(), "user name");
  writeCredential(msgOut_, wantPassword ? options_.password : std::string(), "password");
  msgOut_.endMsg(true);
  return false;
}

void Session::sendExchange(const std::vector<uint8_t>& payload) {
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthExchange);
  msgOut_.writeBytes(payload.data(), int(payload.size()));
  msgOut_.endMsg(true);
}

// Lists the viewer's packages and then lets the server begin attempts one after another. Returns
// true at the first that succeeds, false when the server sends an empty package name.
bool Session::runSingleSignOn() {
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthExchange);
  msgOut_.writeU16(uint16_t(options_.kerberos->packages.size()));
  for (const std::string& p : options_.kerberos->packages) msgOut_.writeString8(p.c_str());
  msgOut_.endMsg(true);
  // Each attempt begins with the package's name; an empty one ends the
  // method without a session.
  for (;;) {
    if (nextMsg() != kAuthExchange) refviewer::protocolError("single sign-on interrupted");
    std::string package = msgIn_.readString8(true).c_str();
    if (package.empty()) {
      endMsg();
      return false;
    }
    std::string principal;
    // The principal is present only when this byte is 0; otherwise it stays empty and the
    // initiator gets no name from the server.
    if (msgIn_.readU8() == 0) principal = msgIn_.readString8(true).c_str();
    endMsg();
    if (runSsoAttempt(principal)) return true;
  }
}

// Exchanges tokens, each after a u16 length, until the server sends 0 for success or 0xFFFF for
// failure. A 300-byte token goes out as 01 2C and its bytes.
bool Session::runSsoAttempt(const std::string& principal) {
  std::unique_ptr<refviewer::KerberosInitiator> initiator;
  std::vector<uint8_t> reply, token;
  try {
    initiator = std::make_unique<refviewer::KerberosInitiator>(*options_.kerberos, principal);
    // The first step has no server token yet, so `reply` is empty. An error here ends this attempt
    // alone; one from a later step leaves the function and ends the login.
    initiator->step(reply, token);
  } catch (const ViewerError&) {
    // This viewer gives up the attempt.
    sendExchange({0xFF, 0xFF});
    return false;
  }
  std::vector<uint8_t> msg = {uint8_t(token.size() >> 8), uint8_t(token.size())};
  msg.insert(msg.end(), token.begin(), token.end());
  sendExchange(msg);
  for (;;) {
    if (nextMsg() != kAuthExchange) refviewer::protocolError("single sign-on interrupted");
    int length = msgIn_.readU16();
    if (length == 0 || length == kSsoFailed) {
      endMsg();
      return length == 0;
    }
    reply = readBody(length);
    endMsg();
    initiator->step(reply, token);
    // Nothing is left to send, but the server still has to report the result, so the loop goes on
    // reading.
    if (token.empty()) continue;
    msg = {uint8_t(token.size() >> 8), uint8_t(token.size())};
    msg.insert(msg.end(), token.begin(), token.end());
    sendExchange(msg);
  }
}

void Session::expectAuthExchange() {
  int type = nextMsg();
  if (type != kAuthExchange)
    refviewer::protocolError("message %d where an auth exchange belongs", type);
}

// Optionally asks the server about the key, then signs and sends it. The outcome is appended to
// pubkeyResults_, where answerOffer() finds it at the next offer.
void Session::runPublicKey() {
  const PubkeySigner& key = *options_.pubkey;
  const std::string& user = options_.userName;
  // The user name is sent after a single length byte, which cannot express more than 255.
  if (user.size() > 255) throw ViewerError(ViewerError::Kind::Unsupported, "user name too long");
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthChoice);
  msgOut_.writeU16(kMethodPublicKey);
  msgOut_.endMsg(false);
  if (options_.pubkeyQuery) {
    // One id of the key, for the user, and the user's advertised keys.
    bool spki = key.hasCertificate();
    std::vector<uint8_t> hash = spki ? key.spkiSha1() : key.sha256KeyHash();
    msgOut_.startMsg();
    msgOut_.writeU16(kAuthExchange);
    msgOut_.writeU8(1);
    msgOut_.writeU16(1);
    msgOut_.writeU8(spki ? 2 : 1);
    msgOut_.writeU8(uint8_t(hash.size()));
    msgOut_.writeBytes(hash.data(), int(hash.size()));
    msgOut_.writeU8(uint8_t(user.size()));
    msgOut_.writeBytes(user.data(), int(user.size()));
    msgOut_.writeU8(1);
    msgOut_.writeU8(uint8_t(user.size()));
    msgOut_.writeBytes(user.data(), int(user.size()));
    msgOut_.endMsg(true);
    expectAuthExchange();
    if (msgIn_.readU8() != 1) refviewer::protocolError("public-key answer that is no key list");
    int count = msgIn_.readU16();
    for (int i = 0; i < count; i++) {
      // Each entry is one byte followed by two fields with a length byte each. Only the number of
      // entries is kept.
      msgIn_.skip(1);
      msgIn_.skip(msgIn_.readU8());
      msgIn_.skip(msgIn_.readU8());
    }
    pubkeyListed_ = count;
    endMsg();
  }
  // Signing the session id ties the signature to this connection's key exchange, unless the
  // options supply other bytes to sign.
  const Secret& id = keys_->sessionId();
  std::vector<uint8_t> cookie = options_.pubkeySignedCookie
                                    ? *options_.pubkeySignedCookie
                                    : std::vector<uint8_t>(id.data(), id.data() + id.length());
  std::vector<uint8_t> signature = key.sign(PubkeySigner::signedData(cookie, user));
  const std::vector<uint8_t>& wire = key.publicKeyWire();
  msgOut_.startMsg();
  msgOut_.writeU16(kAuthExchange);
  msgOut_.writeU8(2);
  msgOut_.writeU8(uint8_t(key.algorithm()));
  msgOut_.writeBytes(wire.data(), int(wire.size()));
  msgOut_.writeU8(uint8_t(user.size()));
  msgOut_.writeBytes(user.data(), int(user.size()));
  msgOut_.writeBytes(signature.data(), int(signature.size()));
  msgOut_.endMsg(true);
  expectAuthExchange();
  if (msgIn_.readU8() != 2) refviewer::protocolError("public-key answer that is no result");
  pubkeyResults_.push_back(msgIn_.readU8() == 1);
  endMsg();
}

// Returns the type of the next message that the caller has to handle, with its body unread. Key
// changes, sync requests and the close message are dealt with inside. The caller must finish with
// endMsg(), because pending key switches happen there.
int Session::nextMsg() {
  for (;;) {
    msgIn_.startMsg(true);
    int type = msgIn_.readU16();
    try {
      // After a key change the server's next message has to be its digest; anything else under
      // unconfirmed keys is refused.
      if (expectDigest_ && type != kCipherControl)
        refviewer::protocolError("message %d where the server's digest belongs", type);
      if (!handleCommon(type, msgIn_)) return type;
    } catch (rdr::EndOfMsg&) {
      refviewer::protocolError("message %d ends early", type);
    }
    endMsg();
  }
}

// Drops what is left of the message and then performs a key switch that the message asked for.
// Doing it earlier would apply the new keys to the rest of a message sent under the old ones.
void Session::endMsg() {
  msgIn_.skipMsg();
  msgIn_.endMsg();
  // Worked out before messageTaken(), which clears one of these flags and sets the other. It is
  // true only for the first switch, when msgIn_ still reads the plain stream.
  bool attach = switchInAfterMsg_ && !inProtected_ && suite_->records != Records::Plain;
  messageTaken();
  if (attach) msgIn_.setUnderlying(recordIn_.get());
}

void Session::messageTaken() {
  if (!switchInAfterMsg_) return;
  switchInAfterMsg_ = false;
  switchIncoming();
}

// Takes everything up to the end of the message. A body of exactly maxLength bytes passes; one
// more byte is an error. maxLength is a ceiling, not a length that must be reached.
std::vector<uint8_t> Session::readBody(int maxLength) {
  std::vector<uint8_t> body;
  try {
    while (!msgIn_.atEnd()) {
      if (int(body.size()) >= maxLength)
        refviewer::protocolError("security message longer than %d bytes", maxLength);
      body.push_back(msgIn_.readU8());
    }
  } catch (rdr::EndOfMsg&) {
  }
  return body;
}

// Returns true when the message was handled here and false when it belongs to the caller. A close
// message leaves by exception.
bool Session::handleCommon(int type, rdr::InStream& in) {
  switch (type) {
    case kCipherControl:
      handleCipherControl(in);
      return true;
    case kSync: {
      uint32_t id = in.readU32();
      // Zero marks a request, which is answered with the same id and a 1. A message that already
      // carries a nonzero flag is an answer and gets no reply, so the two sides cannot echo
      // forever.
      if (!in.readU8()) {
        msgOut_.startMsg();
        msgOut_.writeU16(kSync);
        msgOut_.writeU32(id);
        msgOut_.writeU8(1);
        msgOut_.endMsg(true);
      }
      return true;
    }
    case kClose: {
      std::string message = readText8(in);
      int flag1 = in.readU8() ? 1 : 0;
      // The second flag and the type name are optional. A missing second flag repeats the first,
      // so a lone 1 gives 1 | (1 << 1) = 3.
      int flag2 = in.atEnd() ? flag1 : (in.readU8() ? 1 : 0);
      std::string typeName = in.atEnd() ? "" : readText8(in);
      throw ViewerError(ViewerError::Kind::Closed, message, typeName, flag1 | (flag2 << 1));
    }
    default:
      return false;
  }
}

// For messages that are framed by someone else. Only key messages are consumed; sync and close go
// back to the caller with false. A switch requested here stays pending until messageTaken() runs,
// which must be before the next message is read.
bool Session::filterMessage(int type, rdr::InStream& msg) {
  if (expectDigest_ && type != kCipherControl)
    refviewer::protocolError("message %d where the server's digest belongs", type);
  if (type != kCipherControl) return false;
  try {
    handleCipherControl(msg);
  } catch (rdr::EndOfMsg&) {
    refviewer::protocolError("cipher control message ends early");
  }
  return true;
}

// Has two states. While a digest is awaited only sub-type 2 is valid; otherwise 0 and 1 are, and
// the key schedule decides what to send and expect next.
void Session::handleCipherControl(rdr::InStream& in) {
  if (!keys_ || keys_->sessionId().empty())
    refviewer::protocolError("cipher control message before the key exchange is done");
  int sub = in.readU8();
  if (expectDigest_) {
    if (sub != 2)
      refviewer::protocolError("cipher control %d where the server's digest belongs", sub);
    unsigned char digest[32];
    const uint8_t* p = in.readBytes(digest, 32);
    if (p != digest) std::memcpy(digest, p, 32);
    // Read before the check, since a successful check may end the initial phase. The first
    // confirmation belongs to the handshake and is not counted as a rekey.
    bool first = keys_->initialKeys();
    if (!keys_->verifyPeerDigest(digest))
      throw ViewerError(ViewerError::Kind::AuthFailed, "the server's key digest does not match");
    expectDigest_ = false;
    if (!first) rekeys_++;
    return;
  }
  KeySchedule::Action action;
  if (sub == 0) {
    bool hasCookie = in.readU8() != 0;
    bool phase1 = in.readU8() != 0;
    unsigned char cookie[kCookieBytes];
    if (hasCookie) {
      const uint8_t* p = in.readBytes(cookie, kCookieBytes);
      if (p != cookie) std::memcpy(cookie, p, kCookieBytes);
    }
    action = keys_->peerKeyNegotiation(hasCookie, phase1, cookie);
  } else if (sub == 1) {
    int level = in.readU8();
    // Level 1 is always acceptable. Level 2 needs the suite with both record kinds and a finished
    // login.
    bool allowed =
        level == 1 || (level == 2 && suite_->records == Records::AesGcmThenHmacSha1 && opened_);
    if (!allowed) refviewer::protocolError("server announced encryption level %d", level);
    action = keys_->peerEncryptionChange(level);
  } else if (sub == 2) {
    refviewer::protocolError("server digest without a key change");
  } else {
    refviewer::protocolError("cipher control sub-type %d", sub);
  }
  if (!in.atEnd()) refviewer::protocolError("data after cipher control sub-type %d", sub);
  if (action.notify) sendNotification(action.withCookie);
  if (action.expectDigest) {
    // The two flags belong together: the new incoming keys apply once this message has ended, and
    // the digest that must follow is read under them.
    switchInAfterMsg_ = true;
    expectDigest_ = true;
  }
}

// The order is fixed: the notification leaves under the old keys, then the outgoing keys change,
// and the digest is the first message under the new ones.
void Session::sendNotification(bool withCookie) {
  msgOut_.startMsg();
  msgOut_.writeU16(kCipherControl);
  msgOut_.writeU8(0);
  msgOut_.writeU8(withCookie ? 1 : 0);
  msgOut_.writeU8(1);
  if (withCookie) msgOut_.writeBytes(keys_->ownCookie().data(), kCookieBytes);
  msgOut_.endMsg(false);
  switchOutgoing();
  sendDigest();
}

void Session::sendDigest() {
  Secret digest = keys_->ownDigest();
  msgOut_.startMsg();
  msgOut_.writeU16(kCipherControl);
  msgOut_.writeU8(2);
  msgOut_.writeBytes(digest.data(), digest.length());
  msgOut_.endMsg(true);
}

// Only proposes new keys and sends this side's cookie. Unlike sendNotification() it switches
// nothing; that happens when handleCipherControl() gets the server's reply and the schedule asks
// for a notification.
void Session::requestRekey() {
  keys_->startRenegotiation();
  msgOut_.startMsg();
  msgOut_.writeU16(kCipherControl);
  msgOut_.writeU8(0);
  msgOut_.writeU8(1);
  msgOut_.writeU8(0);
  msgOut_.writeBytes(keys_->ownCookie().data(), kCookieBytes);
  msgOut_.endMsg(true);
}

void Session::changeEncryption(int level) {
  // Comes first because switchOutgoing() takes the new level from the schedule.
  keys_->ownEncryptionChange(level);
  msgOut_.startMsg();
  msgOut_.writeU16(kCipherControl);
  msgOut_.writeU8(1);
  msgOut_.writeU8(uint8_t(level));
  msgOut_.endMsg(false);
  switchOutgoing();
  sendDigest();
}

namespace {

// Cuts the keying material into a key and the bytes after it. With a 32-byte GCM key the second
// part starts at offset 32; at level 2 the HMAC key takes 64 bytes; at level 1 of the mixed suite
// the key takes 16.
void keyDirection(RecordKey& key, const SuiteInfo& suite, int level, const Secret& km) {
  if (suite.records == Records::AesGcm) {
    key.setAesGcm(km.data(), suite.gcmKeyBytes, km.data() + suite.gcmKeyBytes);
  } else if (level == 2) {
    key.setHmacSha1(km.data(), km.data() + 64);
  } else {
    key.setAesGcm(km.data(), 16, km.data() + 16);
  }
}

// Covers what keyDirection() reads. A 32-byte GCM key needs 32 + 12 = 44 bytes. The mixed suite
// asks for 80 at both levels, enough for the 64 + 16 of level 2.
int materialLength(const SuiteInfo& suite) {
  return suite.records == Records::AesGcm ? suite.gcmKeyBytes + 12 : 80;
}

}  // namespace

void Session::switchOutgoing() {
  if (suite_->records == Records::Plain) return;
  Secret km = keys_->keyingMaterial(true, materialLength(*suite_));
  // What was written so far goes out under the old keys.
  recordOut_->finishRecord();
  keyDirection(recordOut_->key(), *suite_, keys_->outgoingLevel(), km);
  // Only the first switch moves msgOut_ onto the record stream; later ones just replace the key
  // inside it.
  if (!outProtected_) {
    outProtected_ = true;
    msgOut_.setUnderlying(recordOut_.get());
  }
  keyMedia(true, keys_->outgoingLevel());
}

// Hands the listener keys for media, derived apart from the record keys by the last argument to
// keyingMaterial(). The lengths are 64 + 16 for HMAC, 16 + 12 for level 1 of the mixed suite, and
// the suite's key size + 12 for AES-GCM.
void Session::keyMedia(bool outgoing, int level) {
  if (!mediaKeys_) return;
  using Kind = refviewer::MediaKeyListener::Kind;
  bool hmac = suite_->records == Records::AesGcmThenHmacSha1 && level == 2;
  int keyBytes = suite_->records == Records::AesGcm ? suite_->gcmKeyBytes : hmac ? 64 : 16;
  Secret km = keys_->keyingMaterial(outgoing, keyBytes + (hmac ? 16 : 12), true);
  Secret key(km.data(), keyBytes, true);
  // The last argument points into km, which ends with this call, so a listener that needs those
  // bytes later must copy them.
  mediaKeys_->mediaKey(outgoing, hmac ? Kind::HmacSha1 : Kind::AesGcm, key, km.data() + keyBytes);
}

void Session::switchIncoming() {
  if (suite_->records == Records::Plain) return;
  // Everything after the key change belongs to the new keys, so bytes already opened under the old
  // ones cannot be part of a valid stream.
  if (inProtected_ && recordIn_->hasUnread())
    refviewer::protocolError("data under the old keys after the server's key change");
  Secret km = keys_->keyingMaterial(false, materialLength(*suite_));
  keyDirection(recordIn_->key(), *suite_, keys_->incomingLevel(), km);
  inProtected_ = true;
  keyMedia(false, keys_->incomingLevel());
}

}  // namespace v5client
