/*
 * Drives a version 5 connection from cipher negotiation through key establishment and
 * authentication to ordinary messages. processNormalMsg calls runReadStates, which starts a framed
 * message, lets dispatch choose a reader from the type, secState and the connection state, and
 * then ends the frame run. The readers and the callbacks securityComplete, verified and
 * authenticated move secState on, and with it the set of accepted types. msgHandler, pendingEnd,
 * parked and incomingKeysPending hold unfinished work between calls.
 */
#include "kqcore/libs/rfb/SProtoV5Up.h"

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/RfbMessages.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV5.h"

namespace rfb {

namespace {
plat::LogSrc vlog("SProtoV5Up");
[[maybe_unused]] const int sProtoV5UpRegistered = (registerRfbMessages(), 0);

// Indexed by SecState, so the order must follow the enum; secStateName checks the range first.
const char* const kSecStateNames[] = {
    "SecInit",     "SecExchange",   "SecSetKeys", "AuthProto", "AuthWaitingKeyExDone",
    "AuthSetKeys", "AuthCompleted", "PostAuth"};

const char* authText(const char* key) {
  kqauth::registerKqauthMessages();
  return kqauth::kqauthText(key);
}
}  // namespace

NoMatchingCipherSuites::NoMatchingCipherSuites()
    : ConnClose(rfbText("rfb_sprotov5_nomatchingciphersuites"), "NoMatchingCipherSuites",
                kRefused) {}

const char* SProtoV5Up::secStateName(int state) {
  if (state < SecInit || state > PostAuth) return "?";
  return kSecStateNames[state];
}

SProtoV5Up::SProtoV5Up(SConnection* c, rdr::InStream* in, std::unique_ptr<SMsgWriterV5> w)
    : SProto(c, in),
      writer(std::move(w)),
      cf(c->getSCallback() ? c->getSCallback()->getCipherFactory() : nullptr) {
  // A non-null cf also proves that the callback exists, which the next line relies on when it
  // dereferences it.
  PLAT_ASSERT_THROW(cf);
  kqauth::SAuthFactoryMgr* af = sconn->getSCallback()->getAuthFactory();
  if (!af) throw plat::Exception("no authentication factory");
  authProto = kqauth::SAuthProtoFactoryImpl(af).create(this);
  if (conn->version.minor != 0) throw plat::ProtocolError("bad protocol version");
}

SProtoV5Up::~SProtoV5Up() {
  // authProto was created with this object as its callback and can reach the writer through
  // startMsg, so it goes first and the writer last.
  authProto.reset();
  cipher.reset();
  writer.reset();
}

SMsgWriter* SProtoV5Up::getWriter() {
  return writer.get();
}

void SProtoV5Up::outStreamChanged() {
  writer->outStreamChanged();
}

bool SProtoV5Up::setStateHandler(Handler h) {
  msgHandler = h;
  return true;
}

const io::IoFlag& SProtoV5Up::getIoFlags() {
  return conn->getIoFlags();
}

io::Io* SProtoV5Up::getIo() {
  return conn->getIo();
}

rdr::OutStream* SProtoV5Up::startMsg(int type) {
  return writer->startMsg(type);
}

void SProtoV5Up::endMsg(bool flush) {
  writer->endMsg(flush);
}

void SProtoV5Up::authClose(const ConnClose& reason) {
  sconn->close(reason);
}

void SProtoV5Up::suspendMsgs(bool suspend) {
  sconn->suspendMsgs(suspend);
}

void SProtoV5Up::authCloseEx(const plat::Exception& e) {
  conn->handleError(e);
}

void SProtoV5Up::getSessionId(int* length, const uint8_t** data) {
  if (!cipher) {
    *length = 0;
    *data = nullptr;
    return;
  }
  const plat::MBuf<unsigned char>& id = cipher->getCore().getSessionId();
  *length = id.length();
  *data = id.data();
}

bool SProtoV5Up::runReadStates() {
  if (parked) return false;
  if (!pendingEnd) {
    if (!msgHandler) {
      if (!startReadMsg()) return false;
      dispatch();
    }
    // The loop ends when a reader clears msgHandler. A reader that returns false stays installed,
    // and the next call continues with it without starting a new message.
    while (msgHandler) {
      Handler h = msgHandler;
      if (!(this->*h)()) return false;
      if (sconn->getState() == SConnection::kClosed) return true;
    }
    // The message took effect: never read it again, even when its end has
    // not arrived yet.
    is->setCheckpoint();
    pendingEnd = true;
  }
  endReadMsg();
  pendingEnd = false;
  // Switching keys any earlier would apply them to what is left of the message that announced
  // them.
  if (incomingKeysPending) {
    incomingKeysPending = false;
    cipher->incomingKeysChanged();
  }
  return true;
}

bool SProtoV5Up::processNormalMsg() {
  if (!runReadStates()) return false;
  // AuthCompleted is set from inside a message, so securityCompleted waits until that message has
  // been ended. A connection closed by its handler is not completed.
  if (secState == AuthCompleted && sconn->getState() != SConnection::kClosed) {
    secState = PostAuth;
    sconn->securityCompleted();
  }
  return true;
}

void SProtoV5Up::refuseType(const char* suffix, int type) {
  throw plat::ProtocolError("invalid %s%s message type %d", secStateName(secState), suffix, type);
}

void SProtoV5Up::dispatch() {
  int type = is->readU16();
  currentMsgType = type;
  int state = sconn->getState();
  // While a digest is due no other type is accepted, not even sync or close, so this test has to
  // come first.
  if (cipher && cipher->getCore().expectsDigest()) {
    if (type != CipherCore::kMsgType) refuseType("/SecDigest", type);
    setState(static_cast<Handler>(&SProtoV5Up::readDigest));
  } else if (type == kMsgSync) {
    setState(static_cast<Handler>(&SProtoV5Up::readSync));
  } else if (type == kMsgClose) {
    setState(static_cast<Handler>(&SProtoV5Up::readClose));
  } else if (type == CipherCore::kMsgType && cipher && secState >= SecSetKeys) {
    // Accepted from SecSetKeys on and so in the later states too, which lets keys be renegotiated
    // during authentication and normal traffic.
    setState(static_cast<Handler>(&SProtoV5Up::readCipherMsg));
  } else if (state == SConnection::kQuery) {
    // The desktop user has not answered yet: nothing of the session, and no
    // extension message while no writer exists to answer it.
    throw plat::ProtocolError("Bogus data from client while querying");
  } else if (secState == SecInit) {
    if (type != kMsgCipherNegotiation) refuseType("", type);
    setState(static_cast<Handler>(&SProtoV5Up::readNegotiation));
  } else if (secState == SecExchange) {
    if (type != kMsgSecExchange) refuseType("", type);
    setState(static_cast<Handler>(&SProtoV5Up::readSecExchange));
  } else if (secState == AuthProto) {
    // Any type that got this far is passed on; authProto judges it by currentMsgType.
    setState(static_cast<Handler>(&SProtoV5Up::readAuthMsg));
  } else if (secState != PostAuth) {
    // SecSetKeys, AuthWaitingKeyExDone, AuthSetKeys and AuthCompleted end here: they accept only
    // the sync, close and key messages handled above.
    refuseType("", type);
  } else if (type == kMsgEnableExtension) {
    setState(static_cast<Handler>(&SProtoV5Up::readEnableExtension));
  } else if (type == kMsgExtensionMsg) {
    setState(static_cast<Handler>(&SProtoV5Up::readExtensionMsg));
  } else if (state == SConnection::kInitExtensions) {
    refuseType("/InitExts", type);
  } else if (state == SConnection::kInitialisation) {
    if (type != kMsgClientInit) refuseType("/Init", type);
    setState(static_cast<Handler>(&SProtoV5Up::readInitData));
  } else if (state != SConnection::kNormal || (!processVersionMsg(type) && !readClientMsg(type))) {
    // Reached outside the normal state, or when neither the version's own types nor the common
    // client messages claim the type.
    refuseType("", type);
  }
  // The type is consumed for good, so a reader that has to start over begins at the message body.
  is->setCheckpoint();
}

// Picks the cipher suite and creates the cipher. No state changes until the whole offer is parsed
// and a common suite is found, so a read that leaves early can start over from the checkpoint set
// by dispatch.
bool SProtoV5Up::readNegotiation() {
  CipherNegotiation neg;
  neg.read(*is);
  if (neg.suites.empty()) throw plat::ProtocolError("no cipher suites offered");
  std::vector<CipherSuite> server;
  serverCipherSuites(cf, server, neg.entries, sconn);
  for (CipherSuite s : neg.suites)
    vlog.debug("Client supports cipher suite %s [0x%04x]", cipherSuiteName(s).c_str(), s);
  // The side whose list is walked sets the preference, since the first suite also found in the
  // other list wins. With client {A, B} and server {B, A}, clientOrder gives A, otherwise B.
  const std::vector<CipherSuite>& walk = neg.clientOrder ? neg.suites : server;
  const std::vector<CipherSuite>& other = neg.clientOrder ? server : neg.suites;
  CipherSuite chosen = 0;
  bool found = false;
  for (CipherSuite s : walk) {
    for (CipherSuite o : other) found = found || o == s;
    if (found) {
      chosen = s;
      break;
    }
  }
  if (!found) throw NoMatchingCipherSuites();
  vlog.info("Choosing cipher suite %s [0x%04x] (algorithms: %s)", cipherSuiteName(chosen).c_str(),
            chosen, cipherSuiteAlgorithms(chosen).c_str());
  setState(nullptr);

  plat::MBuf<unsigned char> serverRandom(CipherCore::kCookieLen, true);
  {
    crypto::RandomStream rs;
    const uint8_t* p = rs.readBytes(serverRandom.data(), CipherCore::kCookieLen);
    // readBytes may return a pointer to other storage instead of filling the buffer, so the bytes
    // are copied when the pointers differ.
    if (p != serverRandom.data()) std::memcpy(serverRandom.data(), p, CipherCore::kCookieLen);
  }
  rdr::OutStream* os = writer->startMsg(kMsgCipherNegotiation);
  os->writeBytes(serverRandom.data(), CipherCore::kCookieLen);
  os->writeU16(uint16_t(chosen));
  // The reply is queued before the cipher exists, so whatever the cipher writes comes after it;
  // the flush waits until the cipher has its cookies.
  writer->endMsg(false);

  // Set before the cipher is created, because securityComplete asserts this state and would throw
  // if the cipher finished during its setup.
  secState = SecExchange;
  cipher.reset();
  cipher = cf->create(int(chosen), sconn);
  if (!cipher) throw plat::Exception(0, "Cipher suite %d not supported", int(chosen));
  // The record is encoded again from the parsed offer and the chosen suite, and the cipher gets it
  // together with both random values.
  plat::MBuf<unsigned char> record = encodeCipherNegotiation(
      conn->version, neg.suites, neg.clientOrder, neg.entries, conn->myVersion, chosen);
  cipher->setCookies(neg.clientRandom.length(), neg.clientRandom.data(), serverRandom.length(),
                     serverRandom.data(), neg.entries, record);
  writer->flush();
  return true;
}

bool SProtoV5Up::readSecExchange() {
  // False keeps this reader for more input. The step to SecSetKeys is not made here but in
  // securityComplete.
  if (!cipher->processSecExchange(*is)) return false;
  return setState(nullptr);
}

bool SProtoV5Up::readCipherMsg() {
  cipher->getCore().processMsg(*is);
  setState(nullptr);
  // A digest now being due means that the peer's new keys apply from the next message;
  // runReadStates makes the switch when this one has ended.
  if (cipher->getCore().expectsDigest()) incomingKeysPending = true;
  return true;
}

// A verified digest ends a key establishment, and secState tells which. The first one leads to the
// verifier or to authentication; one that was still running when authentication finished is
// followed by the rekey; the digest of that rekey completes authentication. In the other states,
// such as a renegotiation in PostAuth, secState stays as it is.
bool SProtoV5Up::readDigest() {
  int keyLen = 0;
  const uint8_t* key = nullptr;
  cipher->getPeerPublicKey(&keyLen, &key);
  cipher->getCore().verifyDigest(*is, keyLen, key);
  setState(nullptr);
  if (secState == AuthSetKeys) {
    secState = AuthCompleted;
  } else if (secState == AuthWaitingKeyExDone) {
    secState = AuthSetKeys;
    cipher->getCore().initiateRenegotiation();
  } else if (secState == SecSetKeys) {
    if (SecVerifier* v = cipher->getVerifier()) {
      // Both must be set before verify, which may answer by calling verified at once. Otherwise
      // that call would return at its parked check and the connection would then stay parked.
      parked = true;
      sconn->suspendMsgs(true);
      v->verify(sconn, this);
    } else {
      startAuthentication();
    }
  }
  return true;
}

void SProtoV5Up::verified() {
  // A repeated answer finds parked cleared and is ignored, so authentication cannot start twice.
  if (!parked) return;
  parked = false;
  // Authentication starts before messages are resumed, so the next message is dispatched in
  // AuthProto and not refused in SecSetKeys.
  startAuthentication();
  sconn->suspendMsgs(false);
}

bool SProtoV5Up::readAuthMsg() {
  // If authenticated is called from within processMsg, msgHandler is still set, so completion is
  // left to processNormalMsg.
  if (!authProto->processMsg(currentMsgType)) return false;
  return setState(nullptr);
}

void SProtoV5Up::startAuthentication() {
  secState = AuthProto;
  sconn->getSCallback()->secTypesOffered(sconn);
  authProto->start();
}

void SProtoV5Up::securityComplete() {
  PLAT_ASSERT_THROW(secState == SecExchange);
  secState = SecSetKeys;
}

void SProtoV5Up::authenticated(std::unique_ptr<kqauth::SSession> session) {
  // Thrown before setSession, so a missing or unauthorised session is not handed to the
  // connection.
  if (!session || !session->isAuthorised())
    throw kqauth::AuthDenied(authText("kqauth_error_access_denied"));
  sconn->setSession(std::move(session));
  if (sconn->getSCallback()->rekeyAfterAuth()) {
    // A rekey cannot begin while a key negotiation is running; in that case readDigest starts it
    // once the running one is finished.
    if (cipher->getCore().inKeyNegotiation()) {
      secState = AuthWaitingKeyExDone;
    } else {
      secState = AuthSetKeys;
      cipher->getCore().initiateRenegotiation();
    }
  } else if (readIdle() && !msgHandler && !pendingEnd) {
    // Between messages there is nothing left to end, so security completes at once; otherwise
    // AuthCompleted defers it to processNormalMsg.
    secState = PostAuth;
    sconn->securityCompleted();
  } else {
    secState = AuthCompleted;
  }
}

void SProtoV5Up::queryDone() {
  vlog.info("Offering empty auth list (auth completed)");
  // An offer without entries tells the client that authentication is over. It is flushed before
  // the cipher hears of the completion.
  rdr::OutStream* os = writer->startMsg(kqauth::kMsgAuthOffer);
  os->writeU8(0);
  os->writeU16(0);
  writer->endMsg(true);
  if (cipher) cipher->authCompleted();
}

void SProtoV5Up::writeCloseMsg(const ConnClose& reason) {
  if (!reason.hasFlag(ConnClose::kTellPeer) || reason.hasFlag(ConnClose::kReceived)) return;
  int state = sconn->getState();
  // A reason with kFlag2 is sent as it stands in any state; without it the real reason goes out
  // only from initialisation to normal.
  bool initialised = state >= SConnection::kInitialisation && state <= SConnection::kNormal;
  // Before initialisation the viewer learns only that authentication failed.
  if (!initialised && !reason.hasFlag(ConnClose::kFlag2)) {
    writer->writeClose(kqauth::AuthError(authText("kqauth_error_auth_error")));
    return;
  }
  writer->writeClose(reason);
}

void SProtoV5Up::serialize(rdr::OutStream& os) {
  // A verifier still owns the connection, and a cipher without keys has no
  // state another process could take over.
  if (parked || !readIdle() || msgHandler || pendingEnd)
    throw plat::Exception("connection in the middle of its security phase cannot be transferred");
  if (cipher && cipher->getCore().establishing())
    throw plat::Exception("connection without established keys cannot be transferred");
  // The zero stands for "not parked", and unserialize refuses any other value. secState, a cipher
  // presence byte and, if there is a cipher, its id and state follow in the order unserialize
  // reads them.
  os.writeU8(0);
  os.writeU32(uint32_t(secState));
  os.writeU8(cipher ? 1 : 0);
  if (!cipher) return;
  os.writeU32(uint32_t(cipher->getId()));
  cipher->serialize(os);
}

void SProtoV5Up::unserialize(rdr::InStream& s) {
  if (s.readU8()) throw plat::Exception("connection parked for a verifier cannot be transferred");
  uint32_t state = s.readU32();
  // Checked before the cast, so a value above 7 does not become a SecState.
  if (state > PostAuth) throw plat::Exception(0, "bad security state %u", state);
  secState = SecState(state);
  cipher.reset();
  if (s.readU8()) {
    int id = int(s.readU32());
    cipher = cf->create(id, sconn);
    if (!cipher) throw plat::Exception("SCipher could not be unserialized");
    cipher->unserialize(s);
    vlog.info("Using cipher suite %s [0x%04x]", cipher->getName(), id);
  } else {
    vlog.info("Using cipher suite %s [0x%04x]", "<none>", 0);
  }
}

}  // namespace rfb
