// The record layer and handshake of one TLS client connection. It knows no
// sockets: each call is given the streams to use (received records in,
// records to send out) and never blocks; when it needs more input it
// returns and is called again once more bytes have arrived.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslPrivateKey.h"

namespace ssl {

class SslTrustManager;

struct SslClientCredentials {
  SslCertificatePtr cert;
  SslPrivateKeyPtr key;
};

// Protocol version values: 0 TLS 1.0, 1 TLS 1.1, 2 (or more) TLS 1.2.
enum SslVersion { kTls10 = 0, kTls11 = 1, kTls12 = 2 };

class SslEngine {
 public:
  // The library's "wants more input" result of read.
  static constexpr int kWantRead = -0x6900;

  // `host`: an endpoint text (name or address, maybe with a port) or null;
  // a name is sent as the server name and checked against the
  // certificate. `credentials` may be null.
  static SslEngine* create(SslTrustManager* tm, int nSuites, const int* suites, int nVersions,
                           const int* versions, const char* host,
                           const SslClientCredentials* credentials);
  virtual ~SslEngine() = default;

  // True once the handshake has completed and the server's chain was
  // accepted; false when more input is needed (what was produced is flushed).
  virtual bool handshake(rdr::InStream& in, rdr::OutStream& out) = 0;
  // Encrypts all of [data, data + length) into `out`; returns length.
  virtual int write(const uint8_t* data, int length, rdr::OutStream& out) = 0;
  // Decrypts from `in` into `plain` while it has space: 0 when full,
  // kWantRead when the input is exhausted. Throws SslException 8 after the
  // peer's close_notify and rdr::EndOfStream when the input ended without it.
  virtual int read(rdr::InStream& in, rdr::OutStream& plain) = 0;
  // Sends close_notify and flushes `out`.
  virtual int closeNotify(rdr::OutStream& out) = 0;
  // Leaf first; plat::AssertionFail before the handshake verified a chain.
  virtual const SslCertChain& peerCertificates() = 0;
  virtual bool clientCertUsed() = 0;
};

}  // namespace ssl
