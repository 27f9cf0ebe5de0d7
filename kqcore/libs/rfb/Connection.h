// One RFB connection, whatever the side and the version: it takes over a
// connected transport, reads and writes the version line, converts wire
// strings, holds the peer's pixel format and encodings, the extensions, the
// keep-alive timers and the close information, and writes its state when a
// live connection moves to another process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/libs/rfb/Version.h"

namespace plat {
class BoolParameter;
}

namespace rfb {

class ConnCallback;
class Extension;
class MsgWriter;
class Proto;

class Connection : public io::IoAcceptor, public plat::Timer::Callback {
 public:
  static constexpr uint32_t kKeepAliveSyncId = 0xceeba117;
  // Most extension names a peer may have enabled at once.
  static constexpr size_t kMaxPeerExtensions = 64;

  Connection();
  // Takes the transport and its streams; does not start the protocol.
  void ioAccept(io::Io* io) override;
  ~Connection() override;

  // Stores the close information and throws it.
  virtual void close(const ConnClose& reason);
  virtual void suspendMsgs(bool suspend);
  virtual Proto* getProto() { return nullptr; }
  virtual MsgWriter* getWriter() { return nullptr; }
  virtual MsgWriter* getSyncWriter() { return nullptr; }
  virtual const io::IoFlag& getIoFlags();
  bool handleTimeout(plat::Timer* timer) override;
  virtual void inStreamChanged() {}
  virtual void outStreamChanged() {}
  virtual void dgramAvailable() {}
  virtual void extensionsReady() {}
  virtual Version getServerVersion() { return Version(); }

  void setCallback(ConnCallback* cb) noexcept { callback = cb; }
  ConnCallback* getCallback() const noexcept { return callback; }
  io::Io* getIo() const noexcept { return io; }
  rdr::InStream* getInStream() const noexcept { return in; }
  rdr::OutStream* getOutStream() const noexcept { return out; }
  bool hasIoFlag(const char* name) { return getIoFlags().count(name) != 0; }
  // Security types that protect the streams install theirs here.
  void setInStream(rdr::InStream* s) {
    in = s;
    inStreamChanged();
  }
  void setOutStream(rdr::OutStream* s) {
    out = s;
    outStreamChanged();
  }

  // The version line "RFB %03d.%03d\n".
  bool readVersion(rdr::InStream& is);
  void writeVersion(rdr::OutStream& os, bool flush);

  // Wire strings; results live until the next conversion on this connection.
  const char* stringFromWire(const char* text);
  const char* stringToWire(const char* text);
  const char* readString(rdr::InStream& is);
  const char* readStringMax(rdr::InStream& is, unsigned maxLength);
  void writeString(rdr::OutStream& os, const char* text);
  void writeString32(rdr::OutStream& os, const char* text);
  const char* cutTextFromWire(int length, const char* bytes, int* outLength);
  const char* cutTextToWire(int length, const char* text, int* outLength);

  // Throws plat::ProtocolError "bad pixel format: %s" for an invalid one.
  virtual void setPixelFormat(const PixelFormat& pf);
  const PixelFormat& getPixelFormat() const noexcept { return pixelFormat; }

  // A close received from the peer.
  void closeReceived(const ConnClose& received);
  // Outside the message pump: closes with the translated reason (false).
  // Inside it: nothing (true), so that the pump closes.
  bool handleError(const plat::Exception& e);
  // Makes the RTP media datagram (port pair 5004) over the transport's
  // datagram path.
  void createMediaDgram();
  const plat::SharedPtr<io::Dgram>& getMediaDgram() const noexcept { return mediaDgram; }
  // Record ciphers install their protected wrapper here.
  void setMediaDgram(const plat::SharedPtr<io::Dgram>& d) { mediaDgram = d; }

  // Extensions.
  void setExtension(Extension* ext, bool add);
  void notifyExtension(Extension* ext, bool enabled);
  void startExtensions();
  void extensionReady(Extension* ext);
  void removeAllExtensions();
  Extension* findExtension(const char* name);
  void notifyWriterReady();
  void notifyConnectionInitialised();
  void collectExtraSecTypes(std::vector<uint32_t>& out);
  // The peer enables or disables an extension by name. Enabling one more
  // than kMaxPeerExtensions throws ConnClose "TooManyExtensions".
  void peerExtensionEnabled(const char* name, bool enabled);
  bool extensionMsg(const char* name, rdr::InStream& is);
  bool isPeerExtensionEnabled(const char* name) const;
  int getExtensionState() const noexcept { return extensionState; }

  // Sync and keep-alive.
  void syncReceived(uint32_t id, bool reply);
  void setKeepAliveInterval(unsigned seconds);
  void setKeepAliveResponseTimeout(unsigned seconds) { keepAliveResponseTimeout = seconds; }
  void updateKeepAlive();

  void cutTextReceived(int length, const char* text);

  // The transfer form. Every enabled extension name goes with it: a set or
  // a name the form cannot carry whole throws rather than being cut, and
  // reading more names than a connection may hold throws.
  void serialize(rdr::OutStream& os);
  void unserialize(rdr::InStream& is);

  const ConnClose& getCloseInfo() const noexcept { return closeInfo; }

  // Fields read and set by the owner and the protocol objects.
  bool supportsCopyRect = false;
  bool supportsLocalCursor = false;
  bool supportsDesktopResize = false;
  Version version;
  Version peerVersion;
  Version myVersion;
  Rect framebuffer;
  plat::String name{""};
  plat::String peerUserAgent;
  plat::MBuf<int> peerEncs;

  static plat::BoolParameter& utf8WireAlways();
  static plat::BoolParameter& utf8CutTextAlways();

 protected:
  void storeClose(const ConnClose& reason) { closeInfo = reason; }
  // Whether the current conversion rule is Latin-1 for the flag.
  bool useLatin1(bool utf8Always) const { return version.below41() && !utf8Always; }

  ConnCallback* callback = nullptr;
  io::Io* io = nullptr;
  rdr::InStream* in = nullptr;
  rdr::OutStream* out = nullptr;
  plat::SharedPtr<io::Dgram> mediaDgram;
  ConnClose closeInfo;
  PixelFormat pixelFormat;
  plat::StringSet peerExts;
  bool processingMsg = false;

 private:
  struct AttachedExtension {
    Extension* ext;
    bool ready;
  };
  const char* pool(plat::String&& s);

  std::vector<AttachedExtension> extensions;
  int extensionState = 0;
  unsigned keepAliveInterval = 60;
  unsigned keepAliveResponseTimeout = 0;
  plat::Timer keepAliveTimer;
  plat::Timer responseTimer;
  plat::SecureString stringPool;
};

// True when the connection's transport carries the flag.
inline bool connHasTag(Connection* conn, const char* name) {
  return conn->hasIoFlag(name);
}

}  // namespace rfb
