#include "libs/ft/ProxyConn.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/ft/Extension.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/ProxyMsgWriter.h"

namespace ft {

namespace {
plat::LogSrc proxyConnLog("FtProxyConn");
}

ProxyConn::ProxyConn(Extension* e, io::Io* transport, ProxyConnCallback* cb)
    : ext(e), callback(cb) {
  // Before the extension is attached, so that attaching creates its record.
  rfb::Connection::peerExtensionEnabled("FileTransfer", true);
  ioAccept(transport);
  transport->setHandler(this, true);
  framedIn.setUnderlying(in);
  writer = std::make_unique<ProxyMsgWriter>(this, out);
  setExtension(ext, true);
  ext->getUploadManager(this);
  ext->getDownloadManager(this);
}

ProxyConn::~ProxyConn() {
  writer.reset();
  // The connection never reaches the RFB extension phase, so nothing else
  // tells the extension that it has gone.
  ext->setEnabled(this, false);
  removeAllExtensions();
  closeTransport();
}

rfb::MsgWriter* ProxyConn::getWriter() {
  return writer.get();
}

void ProxyConn::detachTransport() {
  io = nullptr;
  in = nullptr;
  out = nullptr;
  framedIn.setUnderlying(nullptr);
  writer.reset();
}

void ProxyConn::closeTransport() {
  if (!io) return;
  io::Io* t = io;
  detachTransport();
  t->setHandler(nullptr, false);
  t->shutdown(false, false);
}

void ProxyConn::ioReadable(io::Io*) {
  processingMsg = true;
  try {
    for (;;) {
      if (!processing) {
        // Whatever the extension left of the last message.
        if (framedIn.inMessage()) {
          framedIn.skipMsg();
          framedIn.endMsg();
        }
        if (!framedIn.startMsg(false)) break;
        processing = true;
      }
      if (!ext->processMsg(framedIn, this)) break;
      framedIn.setCheckpoint();
      processing = false;
    }
  } catch (rdr::BlockException&) {
    // More data will come.
  } catch (plat::Exception& e) {
    processingMsg = false;
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    proxyConnLog.info("%s", text);
    // The callback may delete this connection: nothing after it.
    if (io) io->shutdown(false, true);
    return;
  }
  processingMsg = false;
}

void ProxyConn::ioWritable(io::Io*) {
  ext->writerReady(this);
}

void ProxyConn::ioShutdown(io::Io*) {
  detachTransport();
  callback->proxyConnClosed(this);
}

}  // namespace ft
