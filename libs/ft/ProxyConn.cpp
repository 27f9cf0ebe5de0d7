#include "libs/ft/ProxyConn.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/ft/Extension.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/ProxyMsgWriter.h"

namespace ft {

namespace {

plat::LogSrc proxyConnLog("FtProxyConn");

// What one writable call may write before its flush.
constexpr int kBatchBytes = 256 * 1024;
constexpr int kMaxBatchPasses = 64;

}  // namespace

ProxyConn::ProxyConn(Extension* e, io::Io* transport, ProxyConnCallback* cb)
    : ext(e), callback(cb) {
  // Before the extension is attached, so that attaching creates its record.
  rfb::Connection::peerExtensionEnabled("FileTransfer", true);
  ioAccept(transport);
  transport->setHandler(this, true);
  framedIn.setUnderlying(in);
  // A batch gathers in the transport's buffer and leaves in one write.
  if (auto* buffered = dynamic_cast<rdr::BufferedOutStream*>(out))
    buffered->setWindowLimit(kBatchBytes);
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

void ProxyConn::startBatch() {
  if (writer) writer->setBatching(true);
}

void ProxyConn::endBatch() {
  if (!writer) return;
  writer->setBatching(false);
  if (out && out->bytesBuffered() > 0) out->flush();
}

void ProxyConn::writePasses() {
  for (int pass = 0; pass < kMaxBatchPasses && out; pass++) {
    int before = out->length();
    ext->writerReady(this);
    if (!out || out->length() == before || out->bytesBuffered() >= kBatchBytes) break;
  }
}

void ProxyConn::ioReadable(io::Io*) {
  processingMsg = true;
  // The answers to a run of messages (window updates above all) go out in
  // one write, with what they let the writing passes send.
  startBatch();
  int before = out ? out->length() : 0;
  try {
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
    }
    if (out && out->length() != before) writePasses();
    endBatch();
  } catch (plat::Exception& e) {
    processingMsg = false;
    if (writer) writer->setBatching(false);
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
  // Writing passes until one writes nothing or a batch is ready, each pass
  // its message, all in one write: a write per message would cost more than
  // the message.
  startBatch();
  writePasses();
  endBatch();
}

void ProxyConn::ioShutdown(io::Io*) {
  detachTransport();
  callback->proxyConnClosed(this);
}

}  // namespace ft
