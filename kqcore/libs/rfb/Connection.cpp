/*
 * Carries the state common to an RFB connection: streams, versions, string conversion, extensions,
 * keep-alive and closing. Closing works by exception: close stores the reason and throws it, and
 * code with nobody above it to catch it, such as the timer handler, swallows the throw. Extensions
 * pass through extensionState, from 0 before startExtensions, to 1 while they initialise, to 2
 * once all have reported ready. Converted strings share one pooled buffer, so each result lasts
 * only until the next conversion. serialize and unserialize move the state to another object and
 * must agree field by field.
 */
#include "kqcore/libs/rfb/Connection.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/ConnCallback.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/Proto.h"
#include "kqcore/libs/rfb/RfbMessages.h"

namespace rfb {

namespace {

plat::LogSrc connectionLog("RfbConnection");
// The constant exists only for its initialiser, which registers the messages during static
// initialisation.
[[maybe_unused]] const int connectionRegistered = (registerRfbMessages(), 0);

// Timer milliseconds for a number of seconds, capped at the int range.
int secondsToMs(unsigned seconds) {
  // 2147483 seconds give 2147483000 ms, which still fits an int; one second more would overflow,
  // so the cap begins there.
  return seconds >= 2147484u ? 2147483647 : int(seconds * 1000);
}

}  // namespace

// The parameter is a local static, built on the first call, so other static initialisers can use
// it whatever order the files are initialised in.
plat::BoolParameter& Connection::utf8WireAlways() {
  static plat::BoolParameter p(
      "Utf8WireAlways",
      "Use UTF-8 encoding for strings on the wire even for protocol versions prior to 4.1", true,
      true);
  return p;
}

plat::BoolParameter& Connection::utf8CutTextAlways() {
  static plat::BoolParameter p(
      "Utf8CutTextAlways",
      "Use UTF-8 encoding for clipboard text on the wire even for protocol versions prior to 4.1",
      false, true);
  return p;
}

namespace {
// Registered in "Global" before main runs.
[[maybe_unused]] const bool paramsRegistered =
    (Connection::utf8WireAlways(), Connection::utf8CutTextAlways(), true);
}  // namespace

// Both timers report to this object; handleTimeout tells them apart by address.
Connection::Connection() : keepAliveTimer(this), responseTimer(this) {}

// Extensions are told first, while the members they may reach through the connection still exist.
// The timers hold a pointer to this object and must not fire after it is gone.
Connection::~Connection() {
  removeAllExtensions();
  keepAliveTimer.stop();
  responseTimer.stop();
}

// inStreamChanged runs before out is replaced, so an override must not expect the new output
// stream yet.
void Connection::ioAccept(io::Io* t) {
  io = t;
  in = t->in;
  inStreamChanged();
  out = t->out;
  outStreamChanged();
  t->setTimeout(20000);
  if (t->dgram()) dgramAvailable();
}

// Never returns normally. The reason is stored before the throw, so it is kept even where a caller
// swallows the exception.
void Connection::close(const ConnClose& reason) {
  storeClose(reason);
  throw ConnClose(reason);
}

void Connection::suspendMsgs(bool) {
  throw plat::AssertionFail("suspendMsgs not implemented", PLAT_SRC_PATH, __LINE__);
}

// Before ioAccept there is no io, and the shared empty set stands in, so callers can test flags at
// any time.
const io::IoFlag& Connection::getIoFlags() {
  return io ? io->flags : plat::emptyStringSet();
}

// Takes exactly 12 bytes, such as "RFB 005.000" and a line end. The versions are assigned only
// after every check has passed, so a false return leaves them as they were.
bool Connection::readVersion(rdr::InStream& is) {
  char buf[13];
  const uint8_t* b = is.readBytes(buf, 12);
  // readBytes may return a pointer to other storage instead of filling buf, and then the bytes
  // have to be copied.
  if (b != reinterpret_cast<uint8_t*>(buf)) memcpy(buf, b, 12);
  buf[12] = '\0';
  if (memcmp(buf, "RFB ", 4) != 0 || buf[7] != '.') return false;
  // Each number must end exactly at its field's end.
  char major[4] = {buf[4], buf[5], buf[6], '\0'};
  char minor[4] = {buf[8], buf[9], buf[10], buf[11]};
  // This is the twelfth byte, just after the minor number; a digit here, as in "RFB 005.0001",
  // means the number is too long for its field.
  if (minor[3] >= '0' && minor[3] <= '9') return false;
  minor[3] = '\0';
  int maj = 0, min = 0;
  const char* c = major;
  if (!plat::strToInt(maj, &c) || *c) return false;
  c = minor;
  if (!plat::strToInt(min, &c) || *c) return false;
  // Signs and leading spaces are refused here whether or not the conversion would take them, so
  // "+05" is no version number.
  if (major[0] == '-' || major[0] == '+' || major[0] == ' ' || minor[0] == '-' || minor[0] == '+' ||
      minor[0] == ' ')
    return false;
  peerVersion = Version(maj, min);
  version = peerVersion;
  return true;
}

// Records what is announced in myVersion. The remainders keep each number to three digits, so that
// version 5.0 becomes "RFB 005.000" and a line end, the 12 bytes written below.
void Connection::writeVersion(rdr::OutStream& os, bool flush) {
  myVersion = version;
  char buf[32];
  snprintf(buf, sizeof buf, "RFB %03d.%03d\n", version.major % 1000, version.minor % 1000);
  os.writeBytes(buf, 12);
  if (flush) os.flush();
}

// Takes ownership of the string and frees the one held before. A caller that needs two converted
// strings must copy the first before asking for the second.
const char* Connection::pool(plat::String&& s) {
  stringPool.reset(s.release());
  return stringPool.c_str();
}

// Null is read as empty. Text that is not Latin-1 by version or parameter is checked, and invalid
// UTF-8 is repaired, so the result is valid UTF-8 either way.
const char* Connection::stringFromWire(const char* text) {
  if (!text) text = "";
  if (useLatin1(utf8WireAlways())) return pool(plat::latin1ToUtf8(text, -1));
  if (plat::isValidUtf8(text)) return pool(plat::String(text));
  return pool(plat::fixUtf8(text));
}

const char* Connection::stringToWire(const char* text) {
  if (!text) text = "";
  if (useLatin1(utf8WireAlways())) return pool(plat::utf8ToLatin1(text));
  return pool(plat::String(text));
}

// raw dies on return; the result outlives it because it lies in the pool.
const char* Connection::readString(rdr::InStream& is) {
  plat::String raw = is.readString8(false);
  return stringFromWire(raw.c_str());
}

const char* Connection::readStringMax(rdr::InStream& is, unsigned maxLength) {
  plat::String raw = is.readString(maxLength, false);
  return stringFromWire(raw.c_str());
}

void Connection::writeString(rdr::OutStream& os, const char* text) {
  os.writeString8(stringToWire(text));
}

void Connection::writeString32(rdr::OutStream& os, const char* text) {
  os.writeString32(stringToWire(text));
}

// outLength is the length after conversion and can differ from length: a Latin-1 byte from 0x80 up
// becomes two bytes in UTF-8, and a repair can change the size as well.
const char* Connection::cutTextFromWire(int length, const char* bytes, int* outLength) {
  if (useLatin1(utf8CutTextAlways())) return pool(plat::latin1ToUtf8(bytes, length, outLength));
  if (plat::isValidUtf8(bytes, bytes + length)) {
    *outLength = length;
    return pool(plat::strDup(bytes, length));
  }
  const char* r = pool(plat::fixUtf8(bytes, bytes + length));
  *outLength = plat::strLen(r);
  return r;
}

const char* Connection::cutTextToWire(int length, const char* text, int* outLength) {
  if (useLatin1(utf8CutTextAlways())) return pool(plat::utf8ToLatin1(text, length, outLength));
  *outLength = length;
  return pool(plat::strDup(text, length));
}

// The check comes before the assignment, so a bad format leaves the current one in force.
void Connection::setPixelFormat(const PixelFormat& pf) {
  if (!pf.isValid()) {
    char desc[128] = "";
    pf.print(desc);
    throw plat::ProtocolError("bad pixel format: %s", desc);
  }
  pixelFormat = pf;
}

// The callback sees the close as received, then may rewrite the copy. The call ends by throwing
// that copy.
void Connection::closeReceived(const ConnClose& received) {
  ConnClose reason(received);
  if (callback) {
    callback->closing(this, received);
    callback->translateError(reason, received);
  }
  close(reason);
}

// Returns true when the caller should let the exception travel on, which is the case while a
// message is being processed; nothing is closed then. Otherwise the connection is closed here and
// the result is false.
bool Connection::handleError(const plat::Exception& e) {
  if (processingMsg) return true;
  // A close keeps its own reason; anything else is reason 3.
  const auto* cc = dynamic_cast<const ConnClose*>(&e);
  ConnClose reason = cc ? *cc : ConnClose(e.str(), e.type(), ConnClose::kError);
  if (callback) callback->translateError(reason, e);
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  connectionLog.info("Closing: %s", text);
  // close always throws; the stored reason is all that is wanted here.
  try {
    close(reason);
  } catch (ConnClose&) {
  }
  return false;
}

// Does nothing if the media datagram exists or the io has no datagram support. dgramAvailable may
// already have been called by ioAccept, so an override has to cope with a second call.
void Connection::createMediaDgram() {
  if (mediaDgram || !io || !io->dgram()) return;
  mediaDgram = io->createPortDgram(5004, 5004);
  if (mediaDgram) dgramAvailable();
}

// Adding twice or removing an absent extension has no effect. A late addition is caught up with
// the names the peer has already enabled.
void Connection::setExtension(Extension* ext, bool add) {
  auto it = extensions.begin();
  while (it != extensions.end() && it->ext != ext) ++it;
  if (add) {
    if (it != extensions.end()) return;
    // Listed before it is notified, because its init may call extensionReady at once, and that
    // looks it up in the list.
    extensions.push_back({ext, false});
    notifyExtension(ext, true);
    // Loops over a copy, so a callback that changes peerExts cannot invalidate the iteration.
    for (const plat::String& n : plat::StringSet(peerExts))
      ext->peerExtensionEnabled(this, n.c_str(), true);
  } else {
    if (it == extensions.end()) return;
    extensions.erase(it);
    notifyExtension(ext, false);
  }
}

// In state 2 the peer is told and the extension switched; in state 1 it only gets init. In state 0
// nothing happens, since startExtensions will initialise whatever is listed by then.
void Connection::notifyExtension(Extension* ext, bool enabled) {
  if (extensionState == 2) {
    const char* n = ext->getName();
    MsgWriter* w = getWriter();
    if (w && n && *n) {
      connectionLog.debug("Enabling extension '%s' %d", n, enabled ? 1 : 0);
      // The extension follows the change even when the peer cannot be told.
      try {
        w->writeEnableExtension(n, enabled);
      } catch (...) {
        ext->setEnabled(this, enabled);
        throw;
      }
    }
    ext->setEnabled(this, enabled);
  } else if (extensionState == 1) {
    ext->init(this, enabled);
  }
}

void Connection::startExtensions() {
  extensionState = 1;
  // With no extensions nobody would ever call extensionReady, so the final state is entered
  // directly.
  if (extensions.empty()) {
    extensionState = 2;
    extensionsReady();
    return;
  }
  // init may add or remove extensions, which would invalidate an iteration over the member itself.
  std::vector<Extension*> list;
  for (auto& e : extensions) list.push_back(e.ext);
  for (Extension* e : list) {
    // An init can report the last missing extension ready and so move the state to 2 within this
    // loop.
    if (extensionState != 1) break;
    e->init(this, true);
  }
}

// With three extensions the first two calls only set their flags; the third finds all ready and
// enables them together. Repeated calls and unlisted extensions are ignored, so the step to state
// 2 happens once.
void Connection::extensionReady(Extension* ext) {
  if (extensionState != 1) return;
  bool all = true;
  bool found = false;
  for (auto& e : extensions) {
    if (e.ext == ext) {
      if (e.ready) return;
      e.ready = true;
      found = true;
    }
    all = all && e.ready;
  }
  if (!found || !all) return;
  // Must precede the loop, because notifyExtension tells the peer and calls setEnabled only in
  // state 2.
  extensionState = 2;
  try {
    std::vector<Extension*> list;
    for (auto& e : extensions) list.push_back(e.ext);
    for (Extension* e : list) notifyExtension(e, true);
    extensionsReady();
  } catch (plat::Exception& e) {
    if (handleError(e)) throw;
  }
}

void Connection::removeAllExtensions() {
  while (!extensions.empty()) {
    Extension* e = extensions.back().ext;
    // Removed before it is notified, so the loop advances even when the notification throws.
    extensions.pop_back();
    try {
      notifyExtension(e, false);
    } catch (plat::Exception&) {
      // A connection going away has nobody left to tell.
    }
  }
}

// An extension without a name, or a null argument, never matches.
Extension* Connection::findExtension(const char* n) {
  for (auto& e : extensions) {
    const char* en = e.ext->getName();
    if (en && n && strcmp(en, n) == 0) return e.ext;
  }
  return nullptr;
}

void Connection::notifyWriterReady() {
  if (!getWriter()) return;
  for (auto& e : extensions) e.ext->writerReady(this);
}

void Connection::notifyConnectionInitialised() {
  for (auto& e : extensions) e.ext->connectionInitialised(this);
}

void Connection::collectExtraSecTypes(std::vector<uint32_t>& outTypes) {
  for (auto& e : extensions)
    if (uint32_t t = e.ext->extraSecType()) outTypes.push_back(t);
}

// At the limit a name already in the set is still accepted, as it adds nothing. The extensions are
// told on every call, also when the set did not change.
void Connection::peerExtensionEnabled(const char* n, bool enabled) {
  connectionLog.debug("Peer extension '%s' enabled %d", n, enabled ? 1 : 0);
  if (enabled) {
    // Each name is held for the life of the connection (and travels with
    // it): a peer must not grow the set without bound.
    if (peerExts.size() >= kMaxPeerExtensions && peerExts.count(n) == 0)
      throw ConnClose("Too many extensions enabled", "TooManyExtensions", ConnClose::kRefused);
    peerExts.insert(plat::String(n));
  } else
    peerExts.erase(plat::String(n));
  for (auto& e : extensions) e.ext->peerExtensionEnabled(this, n, enabled);
}

bool Connection::extensionMsg(const char* n, rdr::InStream& is) {
  if (Extension* e = findExtension(n)) return e->processMsg(is, this);
  connectionLog.debug("Ignoring extension message '%s'", n);
  return true;
}

bool Connection::isPeerExtensionEnabled(const char* n) const {
  return peerExts.count(n) != 0;
}

// A request is answered with the same id and goes no further. A reply is passed to the extensions,
// and one with the keep-alive id also stops the timer that would close the connection.
void Connection::syncReceived(uint32_t id, bool reply) {
  if (callback) callback->sync(this, id, reply);
  if (!reply) {
    if (MsgWriter* w = getSyncWriter()) w->writeSync(id, true);
    return;
  }
  if (id == kKeepAliveSyncId) responseTimer.stop();
  for (auto& e : extensions) e.ext->syncReceived(this, id);
}

void Connection::setKeepAliveInterval(unsigned seconds) {
  keepAliveInterval = seconds;
  updateKeepAlive();
}

void Connection::updateKeepAlive() {
  unsigned i = keepAliveInterval;
  if (hasIoFlag("requiresKeepAlive")) {
    // Where the transport needs keep-alive, 60 seconds is both default and ceiling: 0 and 300
    // become 60, while 30 stays.
    if (i == 0 || i > 60) i = 60;
  } else if (i == 0) {
    keepAliveTimer.stop();
    return;
  }
  // No version is agreed yet, so this has to be called again once it is.
  if (version.isZero()) {
    keepAliveTimer.stop();
    return;
  }
  if (version.major < 4) {
    connectionLog.debug("Peer does not support sync, KeepAlive disabled");
    keepAliveTimer.stop();
    return;
  }
  connectionLog.debug("Peer supports sync, KeepAlive enabled");
  keepAliveTimer.start(secondsToMs(i));
}

// Returns false on the paths that close the connection and true otherwise.
bool Connection::handleTimeout(plat::Timer* timer) {
  if (timer == &responseTimer) {
    try {
      close(ConnClose(rfbText("rfb_connection_no_keep_alive_response"), "NoKeepAliveResponse",
                      ConnClose::kError));
    } catch (ConnClose&) {
    }
    return false;
  }
  Proto* p = getProto();
  if (!p || !p->supportsSync()) return true;
  try {
    connectionLog.debug("Sending keep-alive sync");
    if (MsgWriter* w = getSyncWriter()) w->writeSync(kKeepAliveSyncId, false);
    // Started after the write, so a write that throws leaves it alone. A timeout of 0 means that
    // no reply is waited for.
    if (keepAliveResponseTimeout) responseTimer.start(secondsToMs(keepAliveResponseTimeout));
  } catch (plat::Exception& e) {
    handleError(e);
    return false;
  }
  return true;
}

void Connection::cutTextReceived(int length, const char* text) {
  if (callback) callback->clientCutText(this, length, text);
}

// The order and widths must match unserialize. The extension objects are not part of the form,
// only the peer's names and the state.
void Connection::serialize(rdr::OutStream& os) {
  os.writeU8(supportsCopyRect);
  os.writeU8(supportsLocalCursor);
  os.writeU8(supportsDesktopResize);
  for (const Version* v : {&version, &peerVersion, &myVersion}) {
    os.writeU8(uint8_t(v->major));
    os.writeU8(uint8_t(v->minor));
  }
  // Negative coordinates survive the casts: -1 travels as 0xffffffff and is read back as -1.
  os.writeU32(uint32_t(framebuffer.tl.x));
  os.writeU32(uint32_t(framebuffer.tl.y));
  os.writeU32(uint32_t(framebuffer.br.x));
  os.writeU32(uint32_t(framebuffer.br.y));
  os.writeString8(name.c_str());
  os.writeString8(peerUserAgent.c_str());
  PLAT_ASSERT(peerEncs.length() >= 0 && peerEncs.length() < 65536);
  os.writeU16(uint16_t(peerEncs.length()));
  for (int i = 0; i < peerEncs.length(); i++) os.writeU16(uint16_t(peerEncs[i]));
  // A name dropped or cut here would be missing on the other side without
  // anyone knowing: what the form cannot carry fails the transfer.
  if (peerExts.size() > kMaxPeerExtensions)
    throw plat::Exception(0, "Too many extensions enabled to transfer (%d)", int(peerExts.size()));
  for (const plat::String& e : peerExts)
    if (strlen(e.c_str()) > 255)
      throw plat::Exception(0, "Extension name too long to transfer (%d bytes)",
                            int(strlen(e.c_str())));
  os.writeU16(uint16_t(peerExts.size()));
  for (const plat::String& e : peerExts) os.writeString8(e.c_str());
  pixelFormat.write(os);
  os.writeU8(uint8_t(extensionState));
}

void Connection::unserialize(rdr::InStream& is) {
  supportsCopyRect = is.readU8() != 0;
  supportsLocalCursor = is.readU8() != 0;
  supportsDesktopResize = is.readU8() != 0;
  for (Version* v : {&version, &peerVersion, &myVersion}) {
    v->major = is.readU8();
    v->minor = is.readU8();
  }
  int x1 = int(is.readU32()), y1 = int(is.readU32());
  int x2 = int(is.readU32()), y2 = int(is.readU32());
  framebuffer = Rect(x1, y1, x2, y2);
  name = is.readString8(true);
  peerUserAgent = is.readString8(true);
  int nEncs = is.readU16();
  plat::MBuf<int> encs(nEncs);
  // The cast through int16_t restores the sign: -239 is sent as 0xff11 and comes back as -239.
  for (int i = 0; i < nEncs; i++) encs[i] = int16_t(is.readU16());
  peerEncs = std::move(encs);
  int nExts = is.readU16();
  // Checked before the set is cleared, so a refused count leaves the old names in place.
  if (size_t(nExts) > kMaxPeerExtensions)
    throw plat::Exception(0, "Too many extensions in the transfer (%d)", nExts);
  peerExts.clear();
  for (int i = 0; i < nExts; i++) peerExts.insert(is.readString8(true));
  // Read into a local first, so that a read that throws leaves the current pixel format whole.
  PixelFormat pf;
  pf.read(is);
  pixelFormat = pf;
  extensionState = is.readU8();
  // notifyExtension acts only in states 1 and 2, so a larger value would leave extensions without
  // any notice.
  if (extensionState > 2) extensionState = 2;
}

}  // namespace rfb
