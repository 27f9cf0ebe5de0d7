// A file-transfer connection between the server and the desktop user's
// file-transfer window over a local TCP socket: file-transfer messages in V4
// frames, with no RFB handshake. Both ends use it: the server with its
// ft::ProxyExtension, the window with its own ft::Extension.
#pragma once

#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/libs/rfb/Connection.h"

namespace ft {

class Extension;
class ProxyConnCallback;
class ProxyMsgWriter;

class ProxyConn : public rfb::Connection, private io::IoHandler {
 public:
  // Takes the transport (any bytes exchanged before the framing already
  // read or written), marks "FileTransfer" as enabled by the peer, attaches
  // `ext` and fetches the connection's managers.
  ProxyConn(Extension* ext, io::Io* transport, ProxyConnCallback* callback);
  // Removes the connection from its extension (which releases its
  // managers). The transport must have ended or been closed first.
  ~ProxyConn() override;

  rfb::Proto* getProto() override { return nullptr; }
  rfb::MsgWriter* getWriter() override;
  rfb::MsgWriter* getSyncWriter() override { return nullptr; }
  rfb::Version getServerVersion() override { return rfb::Version(); }
  void inStreamChanged() override {}
  void outStreamChanged() override {}
  void extensionsReady() override {}

  // Ends the transport without calling back.
  void closeTransport();
  bool hasTransport() const noexcept { return io != nullptr; }
  Extension* getExtension() const noexcept { return ext; }

 private:
  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;
  // Forgets the transport and its streams.
  void detachTransport();
  // Messages written from here on share one flush, at endBatch.
  void startBatch();
  void endBatch();
  // Writing passes until one writes nothing or a batch's worth is waiting.
  void writePasses();

  Extension* ext;
  ProxyConnCallback* callback;
  rdr::InStreamV4 framedIn;
  std::unique_ptr<ProxyMsgWriter> writer;
  // A message has begun and the extension has not finished it.
  bool processing = false;
};

}  // namespace ft
