/*
 * Puts TLS on top of a plain connector or of an Io already connected, and reports the resulting
 * SslIo once it is writable. On the first path, connected wraps the new Io; on the second, the
 * constructor has done so. While io_ is set, cancelling or destroying the connector shuts that
 * SslIo down; ioWritable clears it and passes the SslIo on.
 */
#include "kqcore/libs/ssl/SslConnector.h"

#include "kqcore/libs/ssl/SslIo.h"

namespace ssl {

SslConnector::SslConnector(io::IoConnector* underlying, SslVerifier* verifier, SslTrustManager* tm,
                           const char* host, std::unique_ptr<SslClientCredentials> credentials)
    : host_(host),
      verifier_(verifier),
      tm_(tm),
      credentials_(std::move(credentials)),
      underlying_(underlying) {}

SslConnector::SslConnector(io::Io* connected, SslVerifier* verifier, SslTrustManager* tm,
                           const char* host, std::unique_ptr<SslClientCredentials> credentials)
    : host_(host), verifier_(verifier), tm_(tm), credentials_(std::move(credentials)) {
  io_ = new SslIo(connected, verifier_, tm_, host_.get(), credentials_.get());
}

SslConnector::~SslConnector() {
  underlying_.reset();
  releaseIo();
}

void SslConnector::releaseIo() {
  if (!io_) return;
  SslIo* io = io_;
  // Cleared before the shutdown, so a release reached again from within it finds nothing to do.
  io_ = nullptr;
  io->shutdown(false, false);
}

void SslConnector::cancel() {
  underlying_.reset();
  releaseIo();
}

void SslConnector::startConnect() {
  if (io_)
    io_->setHandler(this, true);
  else
    underlying_->start(this);
}

void SslConnector::connected(io::IoConnector*, io::Io* io) {
  // This call comes from the underlying connector, so it is kept in finished_ and not destroyed
  // while still running.
  finished_ = std::move(underlying_);
  SslIo* created = new SslIo(io, verifier_, tm_, host_.get(), credentials_.get());
  releaseIo();
  io_ = created;
  io_->setHandler(this, true);
}

void SslConnector::connectFailed(io::IoConnector*, const plat::Exception& e) {
  failed(e);
}

void SslConnector::ioWritable(io::Io*) {
  SslIo* io = io_;
  io_ = nullptr;
  io->setHandler(nullptr, true);
  IoConnectorBase::connected(io);
}

void SslConnector::ioShutdown(io::Io*) {
  SslIo* io = io_;
  io_ = nullptr;
  plat::SharedPtr<plat::Exception> e = io->error();
  failed(*e);
}

}  // namespace ssl
