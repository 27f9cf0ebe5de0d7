/*
 * Drives a TLS engine from the events of an underlying transport. Readable events feed the
 * handshake until the engine and then the verifier accept the server; from then on they decrypt
 * records into the input pipe and tell the owner. The owner's flush comes back as a pipe callback
 * that encrypts the output pipe into the underlying output. Closing sends close_notify once and
 * asks the transport to shut down, and the transport's ioShutdown then deletes the object.
 */
#include "kqcore/libs/ssl/SslIo.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslVerifier.h"

namespace ssl {

namespace {

plat::LogSrc vlog("SslIo");

// Forward secrecy only, and no 3DES, in either profile.
const int kHighSuites[] = {
    0xC0AD,  // TLS_ECDHE_ECDSA_WITH_AES_256_CCM
    0xC02C,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    0xC030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
};

const int kNormalSuites[] = {
    0xC02B,  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    0xC02F,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    0xCCA9,  // TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    0xCCA8,  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
    0xC02C,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    0xC030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
    0xC0AC,  // TLS_ECDHE_ECDSA_WITH_AES_128_CCM
    0xC0AD,  // TLS_ECDHE_ECDSA_WITH_AES_256_CCM
    0xC023,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256
    0xC027,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256
    0xC024,  // TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384
    0xC028,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384
    0xC009,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA
};

const int kVersions[] = {kTls12};

// Copies by the real type: a plain Exception copy of an SslException would lose its code, which
// callers test to tell failures apart.
plat::Exception* copyOf(const plat::Exception& e) {
  if (auto* s = dynamic_cast<const SslException*>(&e)) return new SslException(*s);
  return new plat::Exception(e);
}

}  // namespace

// Any profile other than kTlsProfileHigh gets the normal list, 13 suites against 3. The arrays are
// static, so the pointer stays valid.
const int* SslIo::profileSuites(int profile, int* count) {
  if (profile == kTlsProfileHigh) {
    *count = int(sizeof(kHighSuites) / sizeof(kHighSuites[0]));
    return kHighSuites;
  }
  *count = int(sizeof(kNormalSuites) / sizeof(kNormalSuites[0]));
  return kNormalSuites;
}

SslIo::SslOutStream::SslOutStream(Callback* cb, rdr::OutStream* under)
    : rdr::MemIoStream(cb, kPipeLimit, kPipeBuffer), under_(under) {}

// Encrypted records are larger than their plaintext, so part of the underlying space is held back.
// With 10240 bytes free, 8192 remain after the reserve, four fifths is 6553, and rounding down to
// a multiple of 8 gives 6552. The 64-bit arithmetic keeps the multiplication by 4 from
// overflowing.
int SslIo::SslOutStream::spaceAvailable() {
  int64_t s = under_->spaceAvailable();
  if (s <= kPipeBuffer) return 0;
  int64_t space = (4 * (s - kPipeBuffer) / 5) & ~int64_t(7);
  return int(std::min<int64_t>(space, kUnlimited));
}

// The initialiser list already reads underlying->out, so the transport must be non-null and have
// its output stream.
SslIo::SslIo(io::Io* underlying, SslVerifier* verifier, SslTrustManager* tm, const char* host,
             const SslClientCredentials* credentials)
    : underlying_(underlying),
      inPipe_(this, kPipeLimit, kPipeBuffer),
      outPipe_(this, underlying->out),
      verifier_(verifier) {
  int count = 0;
  const int* suites = profileSuites(tlsProfile(), &count);
  engine_.reset(SslEngine::create(tm, count, suites, 1, kVersions, host, credentials));
  PLAT_ASSERT(verifier);
  addFlag("secureTransport");
}

SslIo::~SslIo() {
  error_.reset();
  engine_.reset();
  if (underlying_ && !underlyingShutdown_) {
    // The handler is detached first so that the transport cannot call back into an object being
    // destroyed. After ioShutdown the pointer is null and this is skipped.
    underlying_->setHandler(nullptr, false);
    underlying_->shutdown(true, false);
  }
}

void SslIo::setHandler(io::IoHandler* handler, bool wantReadable) {
  handler_ = handler;
  wantReadable_ = wantReadable;
  if (closed_ || !underlying_) return;
  underlying_->setHandler(handler ? this : nullptr, wantReadable);
  // In TLS the client speaks first, so no input would arrive to start the handshake; this asks for
  // the first readable event.
  if (handshaking_) underlying_->markReadable();
}

const char* SslIo::displayName() {
  return underlying_ ? underlying_->displayName() : "";
}
const char* SslIo::peerEndpoint() {
  return underlying_ ? underlying_->peerEndpoint() : "";
}
const char* SslIo::peerAddress() {
  return underlying_ ? underlying_->peerAddress() : "";
}
const char* SslIo::myEndpoint() {
  return underlying_ ? underlying_->myEndpoint() : "";
}
void SslIo::setTimeout(int ms) {
  if (underlying_) underlying_->setTimeout(ms);
}

plat::SharedPtr<plat::Exception> SslIo::error() {
  if (!error_) error_.reset(new plat::Exception("SSL handshake failed"));
  return error_;
}

void SslIo::storeError(const plat::Exception& e) {
  error_.reset(copyOf(e));
}

void SslIo::ioReadable(io::Io*) {
  if (closed_) return;
  if (handshaking_)
    handshakeStep();
  else
    readRecords();
}

// Runs one step per readable event; while the engine wants more input, handshaking_ stays set and
// the next event continues. The streams are published only after the verifier has accepted the
// chain too. A failure is stored before the shutdown, so that the owner can fetch it with error()
// from its ioShutdown.
void SslIo::handshakeStep() {
  try {
    if (!engine_->handshake(*underlying_->in, *underlying_->out)) return;
    verifier_->verify(engine_->peerCertificates(), peerEndpoint());
  } catch (plat::Exception& e) {
    vlog.info("Handshaking error: %s", e.str());
    storeError(e);
    shutdown(false, true);
    return;
  }
  handshaking_ = false;
  in = &inPipe_;
  out = &outPipe_;
  // Records that came with the last handshake flight wait in the underlying
  // input without a new readiness event.
  underlying_->markReadable();
  if (handler_) handler_->ioWritable(this);
}

// While reading_ is set, writable() returns at once, so a pipe callback cannot start a nested read
// on the engine. Once inputEnded_ is set, later calls do nothing and the first ending stands.
void SslIo::decrypt() {
  if (inputEnded_) return;
  reading_ = true;
  try {
    engine_->read(*underlying_->in, inPipe_);
  } catch (SslException& e) {
    // close_notify is the orderly end: the pipe is closed without an error. Input that merely
    // stops is reported as kStreamTruncated below, since data may be missing.
    if (e.code() == kConnectionClosed) {
      inputEnded_ = true;
      reading_ = false;
      inPipe_.shutdownWrite();
      return;
    }
    inputEnded_ = true;
    storeError(e);
    inPipe_.setError(e);
  } catch (rdr::EndOfStream&) {
    inputEnded_ = true;
    SslException truncated(kStreamTruncated);
    storeError(truncated);
    inPipe_.setError(truncated);
  } catch (plat::Exception& e) {
    inputEnded_ = true;
    storeError(e);
    inPipe_.setError(e);
  }
  reading_ = false;
}

void SslIo::readRecords() {
  decrypt();
  if (!handler_) return;
  try {
    // The owner is called even when decryption failed, because it finds the error or the end by
    // reading the pipe. A BlockException only means it ran out of input midway; the next event
    // calls it again.
    handler_->ioReadable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    vlog.error("ioReadable: %s", e.str());
  }
}

void SslIo::ioWritable(io::Io*) {
  if (!handshaking_ && !closed_ && handler_) handler_->ioWritable(this);
}

void SslIo::ioShutdown(io::Io*) {
  // Cleared before the owner is told, so that calls it makes from ioShutdown do not reach the
  // departed transport. The owner must drop its pointer there, as the object deletes itself next.
  underlying_ = nullptr;
  if (handler_) {
    try {
      handler_->ioShutdown(this);
    } catch (plat::Exception& e) {
      vlog.error("Shutdown error: %s", e.str());
    }
  }
  delete this;
}

void SslIo::readable(rdr::MemIoStream* stream) {
  if (stream != &outPipe_) return;
  PLAT_ASSERT_THROW(!closed_);
  sendPlaintext();
}

// Takes contiguous runs from the pipe in pieces of at most kMaxWrite; a run of 20000 bytes would
// go as 16384 and 3616. The engine encrypts all it is given, so the pointer moves on by n, and one
// flush at the end covers all pieces.
void SslIo::sendPlaintext() {
  rdr::InStream& pending = outPipe_;
  while (pending.nUnread() > 0 || pending.check(false, 1)) {
    int n = std::min(pending.nUnread(), kMaxWrite);
    engine_->write(pending.getPtr(), n, *underlying_->out);
    pending.setptr(pending.getPtr() + n);
    pending.setCheckpoint();
  }
  underlying_->out->flush();
}

// Reading by the owner frees space in the input pipe. Records left in the underlying input when
// the pipe was full bring no new event, so decryption resumes here.
void SslIo::writable(rdr::MemIoStream* stream) {
  if (stream != &inPipe_ || reading_) return;
  PLAT_ASSERT_THROW(!closed_);
  int before = inPipe_.unread();
  decrypt();
  // The owner is inside its read: tell it again at the next pass about
  // what arrived, in case it stops before reaching it.
  if (inPipe_.unread() > before && underlying_) underlying_->markReadable();
}

// May be called again: closed_ limits close_notify to one attempt and underlyingShutdown_ does the
// same for the transport. Without flush, pending plaintext is not sent, but close_notify still is.
void SslIo::shutdown(bool flush, bool tellHandler) {
  if (!tellHandler) handler_ = nullptr;
  if (!closed_) {
    closed_ = true;
    if (underlying_) {
      try {
        if (flush && !handshaking_) sendPlaintext();
        engine_->closeNotify(*underlying_->out);
      } catch (plat::Exception& e) {
        vlog.debug("error flushing on close: %s", e.str());
      }
    }
  }
  if (underlying_ && !underlyingShutdown_) {
    // Set before the calls below, and no member is used after them, because the transport's
    // shutdown leads to ioShutdown, which deletes this object. That is also why this object stays
    // the handler when the owner wants no notice.
    underlyingShutdown_ = true;
    underlying_->setHandler(this, false);
    underlying_->shutdown(true, true);
  }
}

}  // namespace ssl
