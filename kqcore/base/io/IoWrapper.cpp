/*
 * Puts the wrapper's own pointer in place of the inner transport's in each event on its way to the
 * handler, and deletes itself at the end of ioShutdown, so a wrapper that hears the inner end must
 * come from new.
 */
#include "kqcore/base/io/IoWrapper.h"

#include "kqcore/base/io/Dgram.h"

namespace io {

IoWrapper::IoWrapper(Io* inner_, IoHandler* handler_) : inner(inner_), handler(handler_) {
  in = inner->in;
  out = inner->out;
  flags = inner->flags;
  if (handler) inner->setHandler(this, true);
}

plat::SharedPtr<Dgram> IoWrapper::createPortDgram(uint16_t localPort, uint16_t remotePort) {
  return inner->createPortDgram(localPort, remotePort);
}

IoWrapper::~IoWrapper() {
  flags.clear();
}

void IoWrapper::setHandler(IoHandler* h, bool wantReadable) {
  handler = h;
  // Installing the wrapper again replaces whatever the inner transport had.
  inner->setHandler(h ? this : nullptr, wantReadable);
}

void IoWrapper::shutdown(bool flush, bool tellHandler) {
  // The wrapper must hear the end to delete itself.
  if (!handler) inner->setHandler(this, true);
  // Cleared before the inner shutdown, so that ioShutdown finds no handler and only deletes the
  // wrapper.
  if (!tellHandler) handler = nullptr;
  inner->shutdown(flush, true);
}

void IoWrapper::ioReadable(Io*) {
  if (handler) handler->ioReadable(this);
}

void IoWrapper::ioWritable(Io*) {
  if (handler) handler->ioWritable(this);
}

void IoWrapper::ioShutdown(Io*) {
  if (handler) handler->ioShutdown(this);
  delete this;
}

}  // namespace io
