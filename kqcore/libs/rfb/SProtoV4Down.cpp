/*
 * Takes a 3.x or 4.x connection through choosing and running a security type, then tells the
 * client the outcome. startSecurity offers the types, or picks one itself for 3.3;
 * readSecTypeChoice and runSecType then take turns as the handler that processSecurityMsg runs,
 * until the session is authorised. queryDone creates the version's writer and reports success.
 * writeCloseMsg picks the failure form from secState, which records how far the exchange has got.
 */
#include "kqcore/libs/rfb/SProtoV4Down.h"

#include <cstdio>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/RfbMessages.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SSecType.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfb {

namespace {
plat::LogSrc sProtoV4DownLog("SProtoV4Down");
// Registration runs as a side effect of initialising this constant; the comma operator then yields
// the 0.
[[maybe_unused]] const int sProtoV4DownRegistered = (registerRfbMessages(), 0);

ConnClose connFailed(const char* text) {
  return ConnClose(text, "ConnFailed", ConnClose::kRefused);
}
}  // namespace

SProtoV4Down::SProtoV4Down(SConnection* c, rdr::InStream* s)
    : SProto(c, s),
      factoryMgr(c->getSCallback() ? c->getSCallback()->getSecTypeFactory() : nullptr) {}

SProtoV4Down::~SProtoV4Down() = default;

const io::IoFlag& SProtoV4Down::getIoFlags() {
  return conn->getIoFlags();
}

io::Io* SProtoV4Down::getIo() {
  return conn->getIo();
}

void SProtoV4Down::authClose(const rfb::ConnClose&) {
  throw plat::Exception("authClose not implemented");
}

void SProtoV4Down::authCloseEx(const plat::Exception&) {
  throw plat::Exception("authCloseEx not implemented");
}

void SProtoV4Down::getSessionId(int* length, const uint8_t** data) {
  *length = 0;
  *data = nullptr;
}

void SProtoV4Down::makeSecType(int number) {
  secType = factoryMgr->create(number, this);
  sconn->getSCallback()->secTypesOffered(sconn);
  handler = static_cast<Handler>(&SProtoV4Down::runSecType);
}

void SProtoV4Down::startSecurity() {
  if (sconn->versionAdjusted()) {
    char asked[32], served[32];
    snprintf(asked, sizeof asked, "%d.%d", conn->peerVersion.major, conn->peerVersion.minor);
    snprintf(served, sizeof served, "%d.%d", conn->version.major, conn->version.minor);
    sProtoV4DownLog.info(
        "Client asked for invalid protocol version %s, assuming compatibility with %s", asked,
        served);
  }
  if (!factoryMgr) {
    sconn->close(connFailed("Unsupported protocol version"));
    return;
  }
  secTypes.clear();
  factoryMgr->getSecTypes(secTypes, &backendNames, conn->getIoFlags());
  std::vector<uint32_t> extra;
  conn->collectExtraSecTypes(extra);
  for (uint32_t t : extra) secTypes.push_back(int(t));
  rdr::OutStream* os = conn->getOutStream();
  // A 3.3 client has no say: the server sends one type as a u32. The outer loop sets the
  // preference, so None wins over TvqAuth even when secTypes lists TvqAuth first.
  if (conn->version == Version(3, 3)) {
    int type = 0;
    for (int want : {int(kSecTypeNone), int(kSecTypeTvqAuth)}) {
      for (int t : secTypes)
        if (t == want) type = want;
      if (type) break;
    }
    if (!type) {
      sconn->close(connFailed(rfbText("rfb_sprotov4down_no_3_3_sec_type")));
      return;
    }
    os->writeU32(uint32_t(type));
    if (type == kSecTypeNone) os->flush();
    // With no list to choose from, secState skips SecOffered, so a later failure is written as a
    // result and not held back.
    secState = SecDone;
    makeSecType(type);
    return;
  }
  if (!secTypes.empty()) {
    // A list the wire cannot carry is refused here rather than asserted.
    try {
      // The check must come before the casts to u8 below: 256 types, for example, would go out as
      // a count of 0, which is the form of a refusal.
      checkSecTypeList(secTypes);
    } catch (plat::Exception& e) {
      sProtoV4DownLog.error("%s", e.str());
      sconn->close(connFailed(rfbText("rfb_sprotov4down_no_sec_types")));
      return;
    }
    secState = SecOffered;
    os->writeU8(uint8_t(secTypes.size()));
    for (int t : secTypes) os->writeU8(uint8_t(t));
    os->flush();
    handler = static_cast<Handler>(&SProtoV4Down::readSecTypeChoice);
    return;
  }
  // Only the text differs: an empty list together with a PSK requirement, a version 4 or older
  // client and a server of 5 or later gets its own explanation.
  if (conn->hasIoFlag("requiresPsk") && conn->myVersion.major >= 5 && conn->peerVersion.major <= 4)
    sconn->close(connFailed(rfbText("rfb_sprotov4down_psk_peerversion")));
  else
    sconn->close(connFailed(rfbText("rfb_sprotov4down_no_sec_types")));
}

bool SProtoV4Down::processSecurityMsg() {
  // There is no handler before startSecurity installs one, nor after runSecType has finished; the
  // input is then left untouched.
  if (!handler) return false;
  Handler h = handler;
  if (!(this->*h)()) return false;
  is->setCheckpoint();
  return true;
}

bool SProtoV4Down::readSecTypeChoice() {
  int type = is->readU8();
  sProtoV4DownLog.debug("processing security type message");
  bool offered = false;
  // The choice is checked against the list that was sent, extra types included, before any object
  // is made for it.
  for (int t : secTypes) offered = offered || t == type;
  if (!offered) throw plat::ProtocolError("Requested security type %d not offered", type);
  secTypes.clear();
  sProtoV4DownLog.info("Client requests security type %s(%d)", secTypeName(type).c_str(), type);
  is->setCheckpoint();
  makeSecType(type);
  return true;
}

bool SProtoV4Down::runSecType() {
  sProtoV4DownLog.debug("processing security message");
  if (!secType->processMsg()) return false;
  // A finished exchange is not enough: without an authorised session the client is denied here.
  kqauth::SSession* s = sconn->getSession();
  if (!s || !s->isAuthorised()) {
    kqauth::registerKqauthMessages();
    throw kqauth::AuthDenied(kqauth::kqauthText("kqauth_error_access_denied"));
  }
  // Cleared before securityCompleted, so that a nested processSecurityMsg call cannot run the
  // finished type again.
  handler = nullptr;
  is->setCheckpoint();
  sconn->securityCompleted();
  return true;
}

void SProtoV4Down::queryDone() {
  createWriter();
  rdr::OutStream* os = conn->getOutStream();
  // Below 3.8 the messages are resumed here and None ends without a result. So 3.7 with None
  // writes nothing, 3.7 with TvqAuth writes the 0, and 3.8 or 4.x writes it for None too.
  if (conn->version.major == 3 && conn->version.minor < 8) {
    sconn->suspendMsgs(false);
    if (secType && secType->getId() == kSecTypeNone) return;
  }
  os->writeU32(0);
  os->flush();
}

bool SProtoV4Down::processQueryMsg() {
  // An empty stream is no error; only when a byte is there does the None test or the throw below
  // apply.
  if (is->nUnread() == 0 && !is->check(false, 1)) return false;
  // Below 3.8 a client of the None type gets no SecurityResult and sends its
  // ClientInit at once: that byte waits for the initialisation state.
  bool below38 = conn->version.major == 3 && conn->version.minor < 8;
  if (below38 && secType && secType->getId() == kSecTypeNone) return false;
  throw plat::ProtocolError("Bogus data from client while querying");
}

void SProtoV4Down::writeCloseMsg(const ConnClose& reason) {
  if (!reason.hasFlag(ConnClose::kTellPeer) || reason.hasFlag(ConnClose::kFlag2)) return;
  // SecOffered lasts until securityComplete is called. While the client is choosing or the type is
  // running, a failure form would be taken for part of that exchange, so nothing is written.
  if (secState == SecOffered) return;
  int state = sconn->getState();
  if (state != SConnection::kSecurity && state != SConnection::kQuery) return;
  rdr::OutStream* os = conn->getOutStream();
  bool below38 = conn->version.major == 3 && conn->version.minor < 8;
  // No type has been sent yet, so a zero goes where the client expects the type (u32 in 3.3) or
  // the number of types (u8 otherwise), and the text follows.
  if (secState == SecNone) {
    if (conn->version == Version(3, 3))
      os->writeU32(0);
    else
      os->writeU8(0);
  } else {
    os->writeU32(1);
    // Before 3.8 a failed result is the bare number 1; no text may follow it.
    if (below38) {
      os->flush();
      return;
    }
  }
  const char* text = reason.message();
  // A reason not marked for showing is replaced by the general authentication error, so its
  // details stay on the server.
  if (!reason.hasFlag(ConnClose::kShowText)) {
    kqauth::registerKqauthMessages();
    text = kqauth::kqauthText("kqauth_error_auth_error");
  }
  os->writeString32(text);
  os->flush();
}

void SProtoV4Down::serialize(rdr::OutStream& os) {
  // Only a finished security phase can be handed over. unserialize reads the fields in this same
  // order: presence byte, u32 id, then the type's own data.
  PLAT_ASSERT_THROW(secState == SecDone);
  os.writeU8(secType ? 1 : 0);
  if (!secType) return;
  os.writeU32(uint32_t(secType->getId()));
  secType->serialize(os);
}

void SProtoV4Down::unserialize(rdr::InStream& s) {
  secState = SecDone;
  if (!s.readU8()) return;
  int number = int(s.readU32());
  secType = factoryMgr ? factoryMgr->create(number, this) : nullptr;
  if (!secType) throw plat::Exception("SSecType could not be unserialized");
  secType->unserialize(s);
  sProtoV4DownLog.info("Using security type %s(%d)", secTypeName(number).c_str(), number);
  int state = sconn->getState();
  // In these states the query is already over, so the writer is made here; in earlier ones
  // queryDone makes it.
  if (state >= SConnection::kInitialisation && state <= SConnection::kNormal) createWriter();
}

}  // namespace rfb
