/*
 * Runs the client side of an RFB connection. handshake() must come first: it settles the version,
 * directly or through a session layer, passes security and reads ServerInit. After that each
 * processMessage() call reads one message and reports its kind, leaving the effect in the
 * framebuffer, cursor, queues or statistics. Versions below 4.1 are read straight from in_; from
 * 4.1 on, inV4_ bounds each message by its frame. Reads block, and failures leave as exceptions.
 */
#include "tools/refviewer/Viewer.h"

#include "tools/refviewer/PasswordAuth.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerSdp.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace refviewer {

namespace {

// Server message types.
constexpr int kFramebufferUpdate = 0;
constexpr int kSetColourMapEntries = 1;
constexpr int kBell = 2;
constexpr int kServerCutText = 3;
constexpr int kUpdateStart = 4;
constexpr int kUpdateEnd = 5;
constexpr int kServerInit = 16;
constexpr int kEnableExtension = 17;
constexpr int kExtensionMsg = 18;
constexpr int kClose = 19;
constexpr int kSync = 20;
// This and the next type are handled just on 6.0 connections; in the 4.1 form they are unknown.
constexpr int kReInit = 25;
constexpr int kCursorV6 = 26;
// From 4.1 a message type with this bit is a single rectangle, and the type itself tells its
// encoding.
constexpr int kRectFlag = 0x8000;

// Upper bounds for lengths that come from the stream, checked by readString32() before it
// allocates.
constexpr uint32_t kMaxReasonLength = 65536;
constexpr uint32_t kMaxNameLength = 1 << 20;
constexpr uint32_t kMaxCutText = 16 << 20;

constexpr Version kV33{3, 3};
constexpr Version kV37{3, 7};
constexpr Version kV38{3, 8};
constexpr Version kV41{4, 1};
// Reached through a session layer alone: handshake() does not accept it as a requested version,
// and spokenVersion() stops at 4.1.
constexpr Version kV60{6, 0};

// The version this viewer answers a server's line with, before the
// caller's own limit: unknown 3.x minors are 3.3, 4.0 gets 3.8, anything
// newer than 4.1 gets 4.1.
Version spokenVersion(Version server) {
  // A server saying 3.5 is treated as 3.3, and one saying 5.0 as 4.1. Majors below 3 are turned
  // away by the caller.
  if (server.major >= 5 || (server.major == 4 && server.minor >= 1)) return kV41;
  if (server.major == 4) return kV38;
  if (server.minor >= 8) return kV38;
  if (server.minor == 7) return kV37;
  return kV33;
}

bool isDigits(const char* p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

bool isPseudoEncoding(int e) {
  return e == encoding::kDesktopSize || e == encoding::kLastRect || e == encoding::kCursor ||
         e == encoding::kCursorWithAlpha || e == encoding::kCursorWithAlphaOld;
}

}  // namespace

// inV4_ starts out on top of in_, and openLayer() may later point it at the layer's stream
// instead.
Viewer::Viewer(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd), in_(fd), out_(fd), inV4_(&in_) {
  // Blocking reads: no unit is ever re-read, so consumed bytes can go.
  in_.setRewindable(false);
  inV4_.setRewindable(false);
  out_.setOwnsFd(ownsFd);
  setTimeoutMs(ViewerOptions().timeoutMs);
}

Viewer::~Viewer() {
  // This just prepares the close and does not close the descriptor itself; one that the caller
  // owns is left untouched.
  if (ownsFd_) lingeringClose(fd_);
}

// Closing a socket while the server's updates still wait unread in it
// resets the connection at once, and the reset throws away what this viewer
// sent last and the server has not yet received (the tail of a file it
// served, say). So: end the sending side and keep reading until the server
// has acknowledged everything sent (or a few seconds pass), then close. Only
// TCP resets; local sockets keep what was sent.
void Viewer::lingeringClose(int fd) noexcept {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
    return;
  try {
    // Buffered output has to leave before the sending side is shut down, since nothing can be
    // written afterwards.
    out_.flush();
  } catch (...) {
    // Nothing more can reach the server; close as it is.
  }
  if (::shutdown(fd, SHUT_WR) != 0) return;
  plat::Time end = plat::getMonoTime() + 5000 * plat::kTimeUnitsPerMs;
  char sink[16384];
  for (;;) {
    // Whatever arrives is thrown away; what matters is that no unread data remains when the socket
    // closes.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged yet.
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
    int leftMs = int((end - plat::getMonoTime()) / plat::kTimeUnitsPerMs);
    if (leftMs <= 0) return;
    // An acknowledgement alone does not make the socket readable, so the wait lasts at most 10 ms
    // before the queue is looked at again.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, std::min(leftMs, 10));
  }
}

void Viewer::setTimeoutMs(int ms) {
  in_.setTimeoutMs(ms);
  out_.setTimeoutMs(ms);
}

// The order is fixed by the protocol: version, security, extensions, ClientInit, then ServerInit.
// writer_ is created once the version is known, because its message form depends on it.
void Viewer::handshake(const ViewerOptions& options) {
  if (!options.layer && options.version != kV33 && options.version != kV37 &&
      options.version != kV38 && options.version != kV41)
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "this viewer speaks 3.3, 3.7, 3.8 and 4.1, not " + options.version.text());
  setTimeoutMs(options.timeoutMs);
  if (options.layer) {
    openLayer(options);
  } else {
    exchangeVersion(options);
    runSecurity(options.password);
    writer_ = std::make_unique<ClientWriter>(&out_, version_ >= kV41);
  }
  // Extensions exist from 4.1 on; for older versions the requested names are passed over without
  // an error.
  if (version_ >= kV41)
    for (const std::string& name : options.extensions) writer_->writeEnableExtension(name, true);
  if (version_ >= kV60) {
    if (options.sdpOffer.empty())
      throw ViewerError(ViewerError::Kind::Unsupported, "6.0 needs an SDP offer for ClientInit");
    writer_->writeClientInitV6(options.shared, options.sdpOffer);
    // The picture comes with the media; the stream has no pixel format.
    readServerInitV6();
    return;
  }
  writer_->writeClientInit(options.shared);
  if (version_ >= kV41)
    readServerInitV4();
  else
    readServerInit();
  // Rectangles arrive in the server's own format until another is requested. A colour-map server
  // is asked for the default true-colour format at once.
  format_ = serverFormat_;
  if (!serverFormat_.trueColour) {
    // This viewer keeps no colour map.
    setPixelFormat(PixelFormat());
  } else if (!serverFormat_.isValid()) {
    protocolError("bad pixel format in ServerInit: %s", serverFormat_.describe().c_str());
  }
}

void Viewer::exchangeVersion(const ViewerOptions& options) {
  // Twelve characters plus a terminator, so the line can be printed and parsed as a C string.
  char line[13] = {};
  const uint8_t* p = in_.readBytes(line, 12);
  if (p != reinterpret_cast<const uint8_t*>(line)) std::memcpy(line, p, 12);
  if (std::memcmp(line, "RFB ", 4) != 0 || !isDigits(line + 4, 3) || line[7] != '.' ||
      !isDigits(line + 8, 3) || line[11] != '\n') {
    // Unprintable bytes are replaced before the line goes into the error text.
    for (int i = 0; i < 12; i++)
      if (line[i] < 32 || line[i] > 126) line[i] = '?';
    protocolError("not an RFB server: version line \"%s\"", line);
  }
  // The major is cut out to its three digits; the minor ends at the newline. "RFB 003.008" gives 3
  // and 8.
  serverVersion_ = Version{atoi(std::string(line + 4, 3).c_str()), atoi(line + 8)};
  if (serverVersion_.major < 3)
    throw ViewerError(ViewerError::Kind::Unsupported, "server speaks RFB " + serverVersion_.text());
  // The lower of the caller's limit and what suits the server. The decoders depend on the result,
  // so they are set right after it.
  version_ = std::min(options.version, spokenVersion(serverVersion_));
  setVersionDecoders();
  char answer[16];
  snprintf(answer, sizeof(answer), "RFB %03d.%03d\n", version_.major, version_.minor);
  out_.writeBytes(answer, 12);
  out_.flush();
}

// Needs version_ to be final, and has to run before the first rectangle is read.
void Viewer::setVersionDecoders() {
  // From 4.1 a rectangle is a message of its own: no length before the
  // compressed tiles.
  decoders_.set(encoding::kZRLE, std::make_unique<ZrleDecoder>(version_ < kV41));
  decoders_.set(encoding::kZRLE2, std::make_unique<Zrle2Decoder>(version_ < kV41));
}

// The layer does its own opening exchange on the raw streams, which takes the place of
// exchangeVersion() and runSecurity(). From then on messages travel through the layer's streams in
// both directions.
void Viewer::openLayer(const ViewerOptions& options) {
  layer_ = options.layer;
  layer_->open(in_, out_);
  version_ = Version{layer_->versionMajor(), layer_->versionMinor()};
  serverVersion_ = version_;
  if (version_ < kV41) protocolError("session layer speaks %s", version_.text().c_str());
  setVersionDecoders();
  inV4_.setUnderlying(&layer_->in());
  writer_ = std::make_unique<ClientWriter>(&layer_->out(), true);
}

// Called with the type already read. When the layer claims the message, this ends its frame, so
// the caller must not touch the message again. messageTaken() comes last, once the frame has been
// left.
bool Viewer::layerTakes(int type) {
  if (!layer_ || !layer_->filterMessage(type, inV4_)) return false;
  inV4_.skipMsg();
  inV4_.endMsg();
  layer_->messageTaken();
  return true;
}

void Viewer::runSecurity(const std::string& password) {
  constexpr int kNone = 1;
  bool withPassword = !password.empty();
  // In 3.3 the server alone decides and sends one 32-bit type. Later versions send a list of
  // one-byte types, and the viewer answers with its choice.
  if (version_ == kV33) {
    uint32_t type = in_.readU32();
    if (type == 0) readFailureReason(int(ViewerError::Kind::Refused), "server refused");
    if (type != kNone && !(type == kSecTypePassword && withPassword))
      throw ViewerError(ViewerError::Kind::Unsupported,
                        "security type " + std::to_string(type) + " is not supported");
    securityType_ = int(type);
    if (type == kSecTypePassword) {
      answerPasswordChallenge(password);
      readSecurityResult();
    }
    return;
  }
  int count = in_.readU8();
  if (count == 0) readFailureReason(int(ViewerError::Kind::Refused), "server refused");
  std::vector<uint8_t> types(static_cast<size_t>(count));
  const uint8_t* p = in_.readBytes(types.data(), count);
  types.assign(p, p + count);
  auto offered = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  // Password authentication wins when a password was given and the server offers it; otherwise
  // None is taken if offered, even with a password set.
  int choice = withPassword && offered(kSecTypePassword) ? kSecTypePassword
               : offered(kNone)                          ? kNone
                                                         : 0;
  if (!choice) {
    std::string list;
    for (uint8_t t : types) {
      if (!list.empty()) list += ',';
      list += std::to_string(t);
    }
    throw ViewerError(ViewerError::Kind::Unsupported,
                      "no supported security type offered (" + list + ")");
  }
  out_.writeU8(uint8_t(choice));
  out_.flush();
  securityType_ = choice;
  if (choice == kSecTypePassword) answerPasswordChallenge(password);
  // Below 3.8 the type None has no SecurityResult.
  if (version_ >= kV38 || choice == kSecTypePassword) readSecurityResult();
}

void Viewer::answerPasswordChallenge(const std::string& password) {
  uint8_t challenge[kPasswordChallengeSize];
  const uint8_t* p = in_.readBytes(challenge, kPasswordChallengeSize);
  if (p != challenge) std::memcpy(challenge, p, kPasswordChallengeSize);
  // The challenge is encrypted in place, so the same buffer goes back as the response.
  encryptPasswordChallenge(password, challenge);
  out_.writeBytes(challenge, kPasswordChallengeSize);
  out_.flush();
  std::memset(challenge, 0, sizeof challenge);
}

void Viewer::readSecurityResult() {
  // 0 means success and 1 failure; other values are a protocol error, not a refusal.
  uint32_t result = in_.readU32();
  if (result == 0) return;
  if (result != 1) protocolError("bad SecurityResult %u", result);
  // Only from 3.8 does a reason follow.
  if (version_ < kV38) throw ViewerError(ViewerError::Kind::AuthFailed, "security failure");
  readFailureReason(int(ViewerError::Kind::AuthFailed), "security failure");
}

// Does not return: it ends in an exception, either the refusal with its reason or an error from
// reading that reason. Callers rely on this and have no code for going on.
void Viewer::readFailureReason(int kind, const char* fallback) {
  std::string reason = readString32(in_, kMaxReasonLength);
  throw ViewerError(ViewerError::Kind(kind), reason.empty() ? fallback : reason);
}

void Viewer::readServerInit() {
  // Width and height are read as one number so that the value 1 can be recognised below.
  // 0x04000300 is 1024 by 768.
  uint32_t size = in_.readU32();
  try {
    serverFormat_ = PixelFormat::read(in_);
  } catch (rdr::EndOfStream&) {
    // Below 3.8 a refusal after the security phase is a bare SecurityResult
    // 1 and the end of the connection.
    if (size == 1)
      throw ViewerError(ViewerError::Kind::AuthFailed, "server refused the connection");
    throw;
  }
  name_ = readString32(in_, kMaxNameLength);
  setFramebufferSize(int(size >> 16), int(size & 0xFFFF));
}

void Viewer::readServerInitV4() {
  // From 4.1 the name has a one-byte length. The body ends its own frame, because
  // readUntilServerInit() returns straight after calling it.
  readUntilServerInit([this] {
    int width = inV4_.readU16();
    int height = inV4_.readU16();
    serverFormat_ = PixelFormat::read(inV4_);
    name_ = readString8(inV4_);
    if (!inV4_.atEnd()) protocolError("data left after ServerInit");
    inV4_.endMsg();
    setFramebufferSize(width, height);
  });
}

// No size or pixel format arrives in this form, so the framebuffer is left as it is.
void Viewer::readServerInitV6() {
  readUntilServerInit([this] {
    name_ = readString8(inV4_);
    if (int zero = inV4_.readU8()) protocolError("6.0 ServerInit has %d after the name", zero);
    sdpAnswer_ = readString32(inV4_, kMaxSdpLength);
    if (!inV4_.atEnd()) protocolError("data left after ServerInit");
    inV4_.endMsg();
  });
}

// Extension and sync messages may come before ServerInit and are handled on the way; a Close among
// them ends the wait with its exception. Running out of data inside a frame becomes a protocol
// error.
void Viewer::readUntilServerInit(const std::function<void()>& readBody) {
  for (;;) {
    inV4_.startMsg(true);
    int type = inV4_.readU16();
    if (layerTakes(type)) continue;
    ServerMsg ignored;
    try {
      if (type == kServerInit) {
        readBody();
        return;
      }
      if (!processV4ControlMsg(type, &ignored))
        protocolError("unexpected message type %d before ServerInit", type);
    } catch (rdr::EndOfMsg&) {
      protocolError("message type %d ends early", type);
    }
    inV4_.skipMsg();
    inV4_.endMsg();
  }
}

void Viewer::readCursorV6() {
  int32_t left = inV4_.readS32(), top = inV4_.readS32();
  int32_t right = inV4_.readS32(), bottom = inV4_.readS32();
  int enc = int(inV4_.readU32());
  // Widened first, as the difference of two 32-bit bounds may not fit 32 bits; neither may the
  // product of two sizes up to 65535.
  int64_t w = int64_t(right) - left, h = int64_t(bottom) - top;
  // The hot spot lies within the image (or on its edge).
  if (left > 0 || top > 0 || right < 0 || bottom < 0 || w > 65535 || h > 65535)
    protocolError("cursor message with bounds %d,%d,%d,%d", left, top, right, bottom);
  if (w * h > kMaxPixels) throw ViewerError(ViewerError::Kind::Unsupported, "cursor is too large");
  // CopyRect is refused because it takes its pixels from the existing picture, and a cursor shape
  // has none.
  if (enc == encoding::kCopyRect || !decoders_.find(enc)) {
    // Its frame ends it: the shape is left as it was.
    stats_.cursorsSkipped++;
    // Leaves the frame at its end, which the check for leftover data in processMessageV4()
    // requires.
    inV4_.skipMsg();
    return;
  }
  // The alpha form's image after its encoding number.
  Framebuffer shape(int(w), int(h), 0);
  // Decoding goes to a separate image, so an error halfway leaves the current cursor whole.
  decoders_.find(enc)->decode(Rect{0, 0, int(w), int(h)}, inV4_, CursorShape::alphaFormat(), shape);
  cursor_.image = std::move(shape);
  // The bounds are relative to the hot spot: a left of -1 puts it one pixel into the image.
  cursor_.hotX = -left;
  cursor_.hotY = -top;
  cursor_.encoding = kCursorV6;
  cursor_.subEncoding = enc;
  stats_.cursors++;
}

// Polling the descriptor does not show bytes already drawn into these buffers, so a caller that
// polls must ask here before it waits.
bool Viewer::hasBufferedInput() {
  return in_.nUnread() > 0 || inV4_.nUnread() > 0 || (layer_ && layer_->in().nUnread() > 0);
}

void Viewer::setFramebufferSize(int width, int height) {
  // Multiplied in 64 bits, as 65535 x 65535 does not fit an int.
  if (int64_t(width) * height > kMaxPixels)
    throw ViewerError(ViewerError::Kind::Unsupported, "framebuffer " + std::to_string(width) + "x" +
                                                          std::to_string(height) + " is too large");
  fb_.resize(width, height);
}

void Viewer::setPixelFormat(const PixelFormat& pf) {
  if (isV6()) throw ViewerError(ViewerError::Kind::Unsupported, "6.0 has no SetPixelFormat");
  if (!pf.isValid() && !pf.isValidColourMap())
    throw std::invalid_argument("bad pixel format: " + pf.describe());
  writer_->writeSetPixelFormat(pf);
  // Decoding changes over at once, so no update in the old format should still be on its way when
  // this is called.
  format_ = pf;
  // Points at this object's own map, so colour map entries read later take effect without setting
  // the format again.
  format_.colourMap = &colourMap_;
}

void Viewer::setEncodings(const std::vector<int>& encodings) {
  writer_->writeSetEncodings(encodings);
  // Kept because encodingOfRectType() needs the list to recognise negative encodings.
  encodings_ = encodings;
}

void Viewer::requestUpdate(bool incremental) {
  requestUpdate(Rect{0, 0, fb_.width(), fb_.height()}, incremental);
}

void Viewer::requestUpdate(const Rect& r, bool incremental) {
  if (isV6())
    throw ViewerError(ViewerError::Kind::Unsupported, "6.0 has no FramebufferUpdateRequest");
  writer_->writeFramebufferUpdateRequest(r, incremental);
}

void Viewer::keyEvent(uint32_t keysym, bool down) {
  writer_->writeKeyEvent(keysym, down);
}

void Viewer::pointerEvent(int x, int y, uint8_t buttonMask) {
  if (isV6())
    writer_->writePointerEventV6(x, y, buttonMask, false);
  else
    writer_->writePointerEvent(x, y, buttonMask);
}

void Viewer::clientCutText(const std::string& text) {
  writer_->writeClientCutText(text);
}

void Viewer::enableExtension(const std::string& name, bool enabled) {
  writer_->writeEnableExtension(name, enabled);
}

void Viewer::sendExtensionMsg(const std::string& name, const std::string& payload) {
  writer_->writeExtensionMsg(name, payload);
}

void Viewer::requestDesktopSize(uint32_t width, uint32_t height) {
  std::string payload;
  // Two big-endian 32-bit values, eight bytes in all: 1920 becomes 00 00 07 80.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) payload += char((v >> shift) & 0xff);
  writer_->writeExtensionMsg("DynamicResolution", payload);
}

void Viewer::sendClose(const std::string& message) {
  writer_->writeClose(message, 0, "");
}

void Viewer::sendReInit(bool offer, const std::string& sdp) {
  if (!isV6()) throw ViewerError(ViewerError::Kind::Unsupported, "re-initialisation needs 6.0");
  writer_->writeReInit(offer, false, sdp);
}

// Hands out the oldest queued message; with none waiting, *out is left unchanged.
bool Viewer::takeReInit(ReInitMsg* out) {
  if (reInits_.empty()) return false;
  *out = std::move(reInits_.front());
  reInits_.erase(reInits_.begin());
  return true;
}

ServerMsg Viewer::processMessage() {
  if (!writer_) throw std::logic_error("processMessage before handshake");
  return version_ >= kV41 ? processMessageV4() : processMessageV3();
}

// Other messages met on the way take effect as usual, but their kinds are not reported. If no
// update comes, the read error or timeout ends the loop.
void Viewer::readUntilUpdateEnd() {
  while (processMessage() != ServerMsg::UpdateEnd) {
  }
}

ServerMsg Viewer::processMessageV3() {
  int type = in_.readU8();
  ServerMsg result = ServerMsg::Bell;
  if (type == kFramebufferUpdate) {
    // A padding byte precedes the rectangle count.
    in_.skip(1);
    int count = in_.readU16();
    inUpdate_ = true;
    for (int i = 0; i < count; i++) {
      Rect r;
      r.x = in_.readU16();
      r.y = in_.readU16();
      r.w = in_.readU16();
      r.h = in_.readU16();
      int enc = in_.readS32();
      readRect(r, enc, in_);
      // A server that does not know the count in advance announces 65535 and marks the end with
      // this rectangle.
      if (enc == encoding::kLastRect) break;
    }
    inUpdate_ = false;
    stats_.updates++;
    return ServerMsg::UpdateEnd;
  }
  if (!processCommonMsg(type, in_, &result)) protocolError("unknown message type %d", type);
  return result;
}

ServerMsg Viewer::processMessageV4() {
  inV4_.startMsg(true);
  int type = inV4_.readU16();
  if (layerTakes(type)) return ServerMsg::LayerMsg;
  ServerMsg result = ServerMsg::Rect;
  // Only an extension's payload, or the tail of a Close, may be left unread.
  bool mayLeaveData = type == kExtensionMsg;
  try {
    // At 6.0 the picture travels as media: updates and colour maps are
    // never on the stream.
    if (isV6() && ((type & kRectFlag) || type == kUpdateStart || type == kUpdateEnd ||
                   type == kSetColourMapEntries || type == kFramebufferUpdate))
      protocolError("message type 0x%04x on a 6.0 connection", unsigned(type));
    if (isV6() && type == kReInit) {
      ReInitMsg m;
      int kind = inV4_.readU8();
      if (kind > 1) protocolError("re-initialisation of kind %d", kind);
      m.offer = kind == 1;
      // Only an answer carries the provisional byte; in an offer the SDP follows the kind
      // directly.
      if (!m.offer) m.provisional = inV4_.readU8() != 0;
      m.sdp = readString32(inV4_, kMaxSdpLength);
      // A long session keeps only the latest.
      if (reInits_.size() >= kMaxKeptExtensionMsgs) reInits_.erase(reInits_.begin());
      reInits_.push_back(std::move(m));
      result = ServerMsg::ReInit;
    } else if (isV6() && type == kCursorV6) {
      readCursorV6();
      result = ServerMsg::Cursor;
    } else if (type & kRectFlag) {
      if (!inUpdate_) protocolError("rectangle message 0x%04x outside an update", type);
      Rect r;
      r.x = inV4_.readU16();
      r.y = inV4_.readU16();
      r.w = inV4_.readU16();
      r.h = inV4_.readU16();
      // Here the encoding comes out of the message type, where the older form has a separate
      // 32-bit field.
      readRect(r, encodingOfRectType(type), inV4_);
      result = ServerMsg::Rect;
    } else if (type == kUpdateStart) {
      if (inUpdate_) protocolError("update start inside an update");
      inUpdate_ = true;
      result = ServerMsg::UpdateStart;
    } else if (type == kUpdateEnd) {
      if (!inUpdate_) protocolError("update end without its start");
      inUpdate_ = false;
      stats_.updates++;
      result = ServerMsg::UpdateEnd;
    } else if (!processCommonMsg(type, inV4_, &result) && !processV4ControlMsg(type, &result)) {
      protocolError("unknown message type %d", type);
    }
    // A handler that read less than the frame holds has misunderstood the message, so leftover
    // data is an error instead of being skipped.
    if (!mayLeaveData && !inV4_.atEnd())
      protocolError("data left after message type 0x%04x", unsigned(type));
  } catch (rdr::EndOfMsg&) {
    protocolError("message type 0x%04x ends early", unsigned(type));
  }
  // Still needed for extension messages, whose unread tail is dropped here so that the next
  // startMsg() begins at a frame.
  inV4_.skipMsg();
  inV4_.endMsg();
  return result;
}

// These messages have the same body in both forms; in is the raw stream below 4.1 and the framed
// one from there on. False means that nothing was read and the type is still open.
bool Viewer::processCommonMsg(int type, rdr::InStream& in, ServerMsg* result) {
  switch (type) {
    case kSetColourMapEntries:
      colourMap_.readEntries(in);
      *result = ServerMsg::ColourMap;
      return true;
    case kBell:
      stats_.bells++;
      *result = ServerMsg::Bell;
      return true;
    case kServerCutText:
      // Three padding bytes stand before the length.
      in.skip(3);
      cutText_ = readString32(in, kMaxCutText);
      *result = ServerMsg::CutText;
      return true;
    default:
      return false;
  }
}

bool Viewer::processV4ControlMsg(int type, ServerMsg* result) {
  switch (type) {
    case kEnableExtension: {
      std::string name = readString8(inV4_);
      // Nonzero switches the extension on and zero off; repeats do no harm, as the names form a
      // set.
      if (inV4_.readU8())
        serverExts_.insert(name);
      else
        serverExts_.erase(name);
      *result = ServerMsg::EnableExtension;
      return true;
    }
    case kExtensionMsg: {
      std::string extName = readString8(inV4_);
      if (extName == "DesktopName") {
        // The new title replaces name_ and is not queued, so nextExtensionMessage() does not
        // deliver it.
        name_ = readString8(inV4_);
      } else {
        std::string payload;
        // Frame by frame, in place: byte by byte would cost more than the
        // transfer it carries.
        while (!inV4_.atEnd()) {
          // Waits for at least one byte; the next line then takes all that is buffered, and the
          // loop goes on until the frame ends.
          inV4_.check(true, 1);
          payload.append(reinterpret_cast<const char*>(inV4_.getPtr()), size_t(inV4_.nUnread()));
          inV4_.skip(inV4_.nUnread());
        }
        // A long session keeps only the latest.
        if (extensionMsgs_.size() >= kMaxKeptExtensionMsgs)
          extensionMsgs_.erase(extensionMsgs_.begin());
        extensionMsgs_.push_back({extName, payload});
      }
      *result = ServerMsg::ExtensionMsg;
      return true;
    }
    case kClose: {
      std::string message = readString8(inV4_);
      int flag1 = inV4_.readU8() ? 1 : 0;
      // An older peer ends after the first flag.
      int flag2 = inV4_.atEnd() ? flag1 : (inV4_.readU8() ? 1 : 0);
      std::string typeName = inV4_.atEnd() ? "" : readString8(inV4_);
      // The first flag becomes bit 0 and the second bit 1, so both set give 3. A close leaves as
      // an exception, not as a ServerMsg.
      throw ViewerError(ViewerError::Kind::Closed, message, typeName, flag1 | (flag2 << 1));
    }
    case kSync: {
      uint32_t id = inV4_.readU32();
      bool reply = inV4_.readU8() != 0;
      // Replies are not answered in turn, or the two sides would keep sending each other syncs
      // forever.
      if (!reply) {
        writer_->writeSync(id, true);
        stats_.syncRequestsAnswered++;
        if (id == kKeepAliveId) stats_.keepAlivesAnswered++;
      }
      *result = ServerMsg::Sync;
      return true;
    }
    default:
      return false;
  }
}

int Viewer::encodingOfRectType(int type) const {
  // The type is 0x8000 | encoding for encodings 0 to 32767 and the low 16
  // bits for negative ones, which also have bit 15 set: a negative reading
  // is the right one for the pseudo-encodings and for numbers asked for.
  int negative = int16_t(uint16_t(type));
  if (isPseudoEncoding(negative) ||
      std::find(encodings_.begin(), encodings_.end(), negative) != encodings_.end())
    return negative;
  return type & 0x7FFF;
}

void Viewer::readRect(const Rect& r, int enc, rdr::InStream& in) {
  bool isCursor = enc == encoding::kCursor || enc == encoding::kCursorWithAlpha ||
                  enc == encoding::kCursorWithAlphaOld;
  // Checked before the cursor readers run, since a cursor's size is not held to the framebuffer's.
  if (isCursor && int64_t(r.w) * r.h > kMaxPixels)
    throw ViewerError(ViewerError::Kind::Unsupported, "cursor is too large");
  switch (enc) {
    case encoding::kDesktopSize:
      // The rectangle's width and height are the new size; its position is not used.
      setFramebufferSize(r.w, r.h);
      break;
    case encoding::kLastRect:
      break;
    case encoding::kCursor:
      cursor_.readClassic(r, in, format_);
      break;
    case encoding::kCursorWithAlpha:
    case encoding::kCursorWithAlphaOld:
      cursor_.readAlpha(r, enc, in, decoders_);
      break;
    default: {
      Decoder* decoder = decoders_.find(enc);
      if (!decoder)
        throw ViewerError(ViewerError::Kind::Unsupported,
                          "rectangle in unsupported encoding " + encodingName(enc));
      // Decoders draw at the rectangle's coordinates, so it must lie inside the framebuffer before
      // any of them runs.
      if (!r.fitsIn(fb_.width(), fb_.height()))
        protocolError("%s rectangle %dx%d+%d+%d outside the %dx%d framebuffer",
                      encodingName(enc).c_str(), r.w, r.h, r.x, r.y, fb_.width(), fb_.height());
      decoder->decode(r, in, format_, fb_);
    }
  }
  // Counted after success, pseudo-encodings included; a rectangle that throws is not.
  stats_.rectsByEncoding[enc]++;
}

std::string Viewer::readString8(rdr::InStream& in) {
  int n = in.readU8();
  std::string s(size_t(n), '\0');
  const uint8_t* p = in.readBytes(s.data(), n);
  // readBytes() may return its own buffer instead of filling the string, and then the bytes have
  // to be copied.
  if (p != reinterpret_cast<const uint8_t*>(s.data())) std::memcpy(s.data(), p, size_t(n));
  return s;
}

std::string Viewer::readString32(rdr::InStream& in, uint32_t limit) {
  uint32_t n = in.readU32();
  // The limit is checked before the allocation, so a false length cannot claim a large block. The
  // limits passed in also keep n within an int.
  if (n > limit) protocolError("string of %u bytes is longer than %u", n, limit);
  std::string s(size_t(n), '\0');
  const uint8_t* p = in.readBytes(s.data(), int(n));
  if (p != reinterpret_cast<const uint8_t*>(s.data())) std::memcpy(s.data(), p, n);
  return s;
}

// Looks through the queue first and reads new messages only when no match is there. Messages with
// other names stay queued, though the oldest are dropped once the queue is full. Without a match
// it goes on until a read fails or times out.
std::string Viewer::nextExtensionMessage(const std::string& name) {
  for (;;) {
    for (auto it = extensionMsgs_.begin(); it != extensionMsgs_.end(); ++it)
      if (it->name == name) {
        // Copied out first, because the erase destroys the entry.
        std::string payload = it->payload;
        extensionMsgs_.erase(it);
        return payload;
      }
    processMessage();
  }
}

}  // namespace refviewer
