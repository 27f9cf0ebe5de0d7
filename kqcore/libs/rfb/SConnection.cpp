/*
 * Runs the server side of an RFB connection as a state machine. start() sends the version line,
 * then each processMsg() call handles at most one message: the client's version selects a protocol
 * object from a registry keyed by major version, and the later states hand their messages to that
 * object. Its results come back through methods here that advance the state from security through
 * query, initialisation and extensions to normal. Client requests become calls to the owner's
 * callback, which may close the connection, so the state is checked again after several of them.
 */
#include "kqcore/libs/rfb/SConnection.h"

#include <cstdio>
#include <map>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rfb/RfbMessages.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/rfb/SSecType.h"

namespace rfb {

namespace {

plat::LogSrc sConnectionLog("SConnection");
// Runs before the parameter registration further down, because statics within one file are
// initialised in order.
[[maybe_unused]] const int sConnectionRegistered = (registerRfbMessages(), 0);

// Versions in this list must keep the "major.minor" form that start() scans; the null ends the
// list.
const char* const kVersionOptions[] = {"",    "3.3", "3.7", "3.8",  "4.0",
                                       "4.1", "5.0", "6.0", nullptr};

// Created on first use, so factories can register during static initialisation in any order, and
// not deleted, so the map still exists while other statics are destroyed.
std::map<int, SProtoFactory*>& factories() {
  static std::map<int, SProtoFactory*>* m = new std::map<int, SProtoFactory*>;
  return *m;
}

}  // namespace

plat::EnumParameter& SConnection::protocolVersionParam() {
  static plat::EnumParameter p("ProtocolVersion", plat::LocDesc("rfb_param_protocolversion"), "",
                               kVersionOptions, true);
  return p;
}

namespace {
// Creates the parameter at program start instead of at the first connection.
[[maybe_unused]] const bool paramRegistered = (SConnection::protocolVersionParam(), true);
}

// Stores the bare pointer: the registry does not own the factory, which must stay alive while
// registered. A second factory for the same major version replaces the first.
void registerSProtoFactory(int major, SProtoFactory* factory) {
  if (factory)
    factories()[major] = factory;
  else
    factories().erase(major);
}

SProtoFactory* findSProtoFactory(int major) {
  auto it = factories().find(major);
  return it == factories().end() ? nullptr : it->second;
}

SConnection::SConnection() = default;

// The closed state comes first, so getWriter() already returns null while the extensions are
// removed. They go while the session and the protocol object still exist.
SConnection::~SConnection() {
  state = kClosed;
  removeAllExtensions();
  session.reset();
  proto.reset();
}

SConnCallback* SConnection::getSCallback() const {
  return static_cast<SConnCallback*>(callback);
}

MsgWriter* SConnection::getWriter() {
  if (!proto || state < kInitialisation || state > kNormal) return nullptr;
  return proto->getWriter();
}

// Unlike getWriter(), this ignores the state and gives a writer as soon as a protocol object
// exists.
MsgWriter* SConnection::getSyncWriter() {
  return proto ? proto->getWriter() : nullptr;
}

SMsgWriter* SConnection::getSWriter() {
  return (proto && state >= kInitialisation && state <= kNormal) ? proto->getWriter() : nullptr;
}

void SConnection::inStreamChanged() {
  if (proto) proto->inStreamChanged();
}

void SConnection::outStreamChanged() {
  if (proto) proto->outStreamChanged();
}

// Walks the registry from the highest major version down. A factory declines by returning a zero
// version: with 3, 4 and 5 registered and 5 declining, the answer of 4 is used.
Version SConnection::getServerVersion() {
  auto& f = factories();
  for (auto it = f.rbegin(); it != f.rend(); ++it) {
    Version v = it->second->getVersion(this);
    if (!v.isZero()) return v;
  }
  return Version();
}

// The replaced object lives on in the return value, so the caller decides when it is destroyed.
std::unique_ptr<SProto> SConnection::setProto(std::unique_ptr<SProto> p) {
  std::swap(p, proto);
  return p;
}

SSecType* SConnection::getSecType() {
  return proto ? proto->getSecType() : nullptr;
}

void SConnection::setSession(std::unique_ptr<kqauth::SSession> s) {
  session = std::move(s);
}

void SConnection::suspendMsgs(bool suspend) {
  suspended = suspend;
  // Messages may have been held back while suspended; marking the io readable gets them pumped
  // even if no new bytes arrive.
  if (!suspend && io) io->markReadable();
}

// A version set beforehand wins over the parameter, and the parameter over the highest one
// available.
void SConnection::start() {
  if (version.isZero()) {
    plat::String text = protocolVersionParam().getValueStr();
    if (text.empty()) {
      version = getServerVersion();
    } else {
      int maj = 0, min = 0;
      if (sscanf(text.c_str(), "%d.%d", &maj, &min) == 2) version = Version(maj, min);
    }
  }
  Version s = getServerVersion();
  // Caps the choice at what the factories offer: a configured 6.0 becomes 5.0 if that is the
  // highest. A text that did not parse left the version zero and ends here too.
  if (version.isZero() || version > s) version = s;
  PLAT_ASSERT(version.major >= 3);
  writeVersion(*out, true);
  state = kVersion;
}

void SConnection::processVersion() {
  sConnectionLog.debug("reading protocol version");
  if (!readVersion(*in)) throw plat::ProtocolError("reading version failed: not an RFB client?");
  in->setCheckpoint();
  // Only the major number is compared, so a higher minor version passes this check.
  if (peerVersion.major > myVersion.major)
    throw plat::ProtocolError("bad major version %d requested", peerVersion.major);
  char text[32];
  snprintf(text, sizeof text, "%d.%d", peerVersion.major, peerVersion.minor);
  sConnectionLog.info("Client needs protocol version %s", text);
  SProtoFactory* f = findSProtoFactory(peerVersion.major);
  if (!f) throw plat::ProtocolError("bad protocol version %s", text);
  // The old protocol object is destroyed before the factory makes the new one for the same
  // connection.
  proto.reset();
  proto.reset(f->create(this));
  state = kSecurity;
  updateKeepAlive();
  // The owner hears of the version when the protocol object is in place but before the security
  // phase has started.
  if (callback) callback->versionAgreed(this);
  proto->startSecurity();
}

bool SConnection::processMsg() {
  bool was = processingMsg;
  processingMsg = true;
  // Puts back the earlier value on every way out, exceptions included, so a nested call does not
  // clear the flag of the outer one.
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{processingMsg, was};
  try {
    // Suspension does not hold back the version line.
    if (suspended && state != kVersion) return false;
    switch (state) {
      case kVersion:
        processVersion();
        return true;
      case kSecurity:
        return proto->processSecurityMsg();
      case kQuery:
        return proto->processQueryMsg();
      case kInitialisation:
        return proto->processInitMsg();
      case kInitExtensions:
        return proto->processInitExtsMsg();
      case kNormal:
        return proto->processNormalMsg();
      case kClosed:
      case kNew:
        return false;
    }
    PLAT_ASSERT(!"SConnection::processMsg: invalid state");
    return false;
  } catch (rdr::BlockException&) {
    // A message that is not complete yet is no error: the caller tries again when more data is
    // there. Other exceptions leave this method.
    return false;
  }
}

void SConnection::securityCompleted() {
  sConnectionLog.info("Security completed - querying");
  state = kQuery;
  // queryConnect() may itself approve or close the connection, hence the second look at the state.
  // If it returns false, the connection waits in kQuery for resumeQuery() or approveConnection().
  if (getSCallback()->queryConnect(this) && state == kQuery) approveConnection();
}

void SConnection::resumeQuery() {
  if (getSCallback()->queryConnect(this) && state == kQuery) approveConnection();
}

void SConnection::approveConnection() {
  if (state != kQuery) return;
  // The state advances before queryDone(), as getWriter() returns null until kInitialisation, and
  // a repeated approval then returns at the top.
  state = kInitialisation;
  sConnectionLog.info("Authentication successful");
  proto->queryDone();
  if (callback) callback->authenticated(this);
  // The authenticated() hook may have closed the connection.
  if (state == kInitialisation) startExtensions();
}

void SConnection::clientInit(bool shared) {
  getSCallback()->clientInit(this, shared);
  if (state == kClosed) return;
  notifyConnectionInitialised();
  state = kInitExtensions;
  // An extensionsReady() that came during the notification above was ignored, as the state was not
  // kInitExtensions yet. This check catches that case; otherwise the connection waits here for the
  // call.
  if (getExtensionState() == 2) initialisationDone();
}

void SConnection::extensionsReady() {
  if (state == kInitExtensions) initialisationDone();
}

void SConnection::initialisationDone() {
  state = kNormal;
  proto->writeServerInit();
  sConnectionLog.info("Initialisation done");
}

void SConnection::setPixelFormat(const PixelFormat& pf) {
  Connection::setPixelFormat(pf);
  pixelFormatSet = true;
  applyPixelSizeRule();
  getSCallback()->pixelFormatChanged(this, pf);
}

// Starts from the requested encoding each time, so a fall back to raw lasts only until the client
// sets a pixel format the encoder can write.
void SConnection::applyPixelSizeRule() {
  currentEncoding = requestedEncoding;
  if (!Encoder::canEncode(currentEncoding, pixelFormat)) currentEncoding = kEncodingRaw;
}

// Rebuilds the cursor, copy, resize and encoding choices from the client's list, with nothing
// carried over from an earlier one. Version 6 clients get copy and resize support without listing
// them.
void SConnection::setEncodings(int count, const int* encs, bool localCursor) {
  peerEncs.assign(encs, count);
  bool hadLocalCursor = supportsLocalCursor;
  bool v6 = version.major >= 6;
  supportsCopyRect = v6;
  supportsDesktopResize = v6;
  supportsLocalCursor = localCursor;
  currentEncoding = losslessEncoding = cursorEncoding = 0;
  // Goes backwards so that the client's earliest supported entry is assigned last and wins: for 16
  // then 0, the value 0 is set first and 16 replaces it.
  for (int i = count - 1; i >= 0; i--) {
    int e = encs[i];
    if (e == kPseudoEncodingCursorWithAlpha) {
      supportsLocalCursor = true;
      cursorEncoding = e;
    } else if (e == kPseudoEncodingCursor) {
      supportsLocalCursor = true;
    } else if (e == kPseudoEncodingCursorWithAlphaOld && version.major >= 4) {
      supportsLocalCursor = true;
      // The older alpha cursor counts only if the newer one is absent; the newer one overwrites it
      // whatever their order in the list.
      if (cursorEncoding == 0) cursorEncoding = e;
    } else if (e == kEncodingCopyRect) {
      supportsCopyRect = true;
    } else if (e == kPseudoEncodingDesktopSize) {
      supportsDesktopResize = true;
    } else if (Encoder::isSupported(e)) {
      currentEncoding = e;
      if (isLosslessEncoding(e)) losslessEncoding = e;
    }
  }
  if (!v6) {
    sConnectionLog.debug("Encodings %s", encodingListText(count, encs).c_str());
    int preferred = getSCallback()->preferredEncoding(this, count, encs);
    if (preferred >= 0) {
      sConnectionLog.debug("Using server preferred encoding");
      currentEncoding = preferred;
    }
  }
  // Remembers the choice before the pixel format can force raw, so that applyPixelSizeRule() can
  // return to it.
  requestedEncoding = currentEncoding;
  applyPixelSizeRule();
  if (!v6) sConnectionLog.debug("Current encoding %s", encodingName(currentEncoding).c_str());
  if (supportsLocalCursor != hadLocalCursor) getSCallback()->cursorSupportChanged(this);
  getSCallback()->encodingsSet(this);
}

void SConnection::framebufferUpdateRequest(const Rect& r, bool incremental, bool remove) {
  // A client that asks for an update without having set a pixel format accepts the server's, which
  // needs its colour map sent if it is not true colour. The flag makes this happen once, and a
  // remove request does not trigger it.
  if (!pixelFormatSet && !remove) {
    pixelFormatSet = true;
    if (!pixelFormat.trueColour) getSCallback()->initialColourMapNeeded(this);
  }
  getSCallback()->framebufferUpdateRequest(this, r, incremental, remove);
}

void SConnection::keyEvent(uint32_t key, bool down) {
  getSCallback()->keyEvent(this, key, down);
}

void SConnection::pointerEvent(const Point& pos, uint8_t mask, bool relative) {
  getSCallback()->pointerEvent(this, pos, mask, relative);
}

void SConnection::dgramAvailable() {
  if (proto) proto->mediaDgramChanged();
}

// The first reason is the one kept, as later calls return at once.
void SConnection::close(const ConnClose& reason) {
  if (state == kClosed) return;
  storeClose(reason);
  if (proto) proto->aboutToClose();
  if (reason.hasFlag(ConnClose::kTellPeer) && out) {
    try {
      if (state == kNew && reason.hasFlag(ConnClose::kShowText)) {
        // No version line has been sent in kNew, so the refusal is a complete 3.3 opening: the
        // version, security type 0 for failure, and the reason as text.
        out->writeBytes("RFB 003.003\n", 12);
        out->writeU32(0);
        out->writeString32(reason.message());
        out->flush();
      } else if (proto) {
        proto->writeCloseMsg(reason);
      }
    } catch (plat::Exception& e) {
      // The peer may be gone already, so a failed write is only logged and the connection still
      // closes.
      sConnectionLog.debug("Close not sent: %s", e.str());
    }
  }
  state = kClosed;
}

// Fields must stay in the order unserialize() reads them. The byte before the protocol object
// tells whether one follows.
void SConnection::serialize(rdr::OutStream& os) {
  Connection::serialize(os);
  os.writeU32(uint32_t(state));
  os.writeU32(uint32_t(currentEncoding));
  os.writeU32(uint32_t(losslessEncoding));
  os.writeU8(proto ? 1 : 0);
  if (proto) proto->serialize(os);
}

void SConnection::unserialize(rdr::InStream& is) {
  Connection::unserialize(is);
  // No protocol below 3 exists to be resumed or started in.
  if (!version.isZero() && version.major < 3)
    throw plat::Exception(0, "Bad protocol version %d.%d", version.major, version.minor);
  uint32_t s = is.readU32();
  // Checked before the cast, so that a number beyond kClosed does not become a State.
  if (s > kClosed) throw plat::Exception(0, "Bad connection state %u", s);
  state = State(s);
  currentEncoding = requestedEncoding = int(is.readU32());
  losslessEncoding = int(is.readU32());
  if (is.readU8()) {
    // The receiving process needs a factory registered for the same major version, or the transfer
    // fails.
    SProtoFactory* f = findSProtoFactory(version.major);
    if (!f) throw plat::Exception(0, "bad protocol version %d.%d", version.major, version.minor);
    proto.reset(f->create(this));
    proto->unserialize(is);
  }
  updateKeepAlive();
}

}  // namespace rfb
