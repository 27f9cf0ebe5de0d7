// A TLS 1.2 client connection presented as an ordinary transport, over
// another connected transport (TCP, a proxy tunnel...). It runs the
// handshake when a handler is set, has the verifier judge the server, and
// then offers plaintext streams; ioWritable is the owner's signal that the
// connection is ready (the streams are null until then).
//
// Plaintext travels through two in-memory pipes of 10240 bytes: decryption
// stops when the input pipe is full and resumes as the owner reads; the
// owner's flush encrypts the output pipe into the underlying output.
#pragma once

#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/libs/ssl/SslEngine.h"

namespace ssl {

class SslTrustManager;
class SslVerifier;

class SslIo : public io::Io, public io::IoHandler, public rdr::MemIoStream::Callback {
 public:
  static constexpr int kPipeLimit = 10240;
  static constexpr int kPipeBuffer = 2048;
  static constexpr int kMaxWrite = 16384;

  // The owner's output pipe: it reports space by the underlying output's.
  class SslOutStream : public rdr::MemIoStream {
   public:
    SslOutStream(Callback* cb, rdr::OutStream* under);
    // 0 when the underlying output has 2048 bytes or less free, else four
    // fifths of the rest, a multiple of 8.
    int spaceAvailable() override;
    bool shutdownWrite() override { return false; }
    rdr::OutStream* bottomStream() override { return under_->bottomStream(); }

   private:
    rdr::OutStream* under_;
  };

  // Takes `underlying`; `verifier` (not owned) must not be null; `host` is
  // the server's endpoint text (server name and the library's name check);
  // `credentials` may be null. The cipher suites follow `TlsProfile`.
  SslIo(io::Io* underlying, SslVerifier* verifier, SslTrustManager* tm, const char* host,
        const SslClientCredentials* credentials);
  ~SslIo() override;

  void setHandler(io::IoHandler* handler, bool wantReadable) override;
  void shutdown(bool flush, bool tellHandler) override;
  const char* displayName() override;
  const char* peerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;
  void setTimeout(int ms) override;

  // The stored failure; "SSL handshake failed" when none was stored.
  plat::SharedPtr<plat::Exception> error();
  bool clientCertUsed() { return engine_->clientCertUsed(); }

  // The suite lists of the two profiles, in the order offered.
  static const int* profileSuites(int profile, int* count);

 private:
  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

  void readable(rdr::MemIoStream* stream) override;
  void writable(rdr::MemIoStream* stream) override;
  int bytesBuffered(rdr::MemIoStream*) override { return 0; }
  bool writeShutdown(rdr::MemIoStream*) override { return true; }

  void handshakeStep();
  void readRecords();
  // Decrypts what the underlying input holds into the input pipe; the end
  // of the peer's data closes the pipe, failures become its pending error.
  void decrypt();
  void sendPlaintext();
  void storeError(const plat::Exception& e);

  io::Io* underlying_;
  rdr::MemIoStream inPipe_;
  SslOutStream outPipe_;
  std::unique_ptr<SslEngine> engine_;
  plat::SharedPtr<plat::Exception> error_;
  SslVerifier* verifier_;
  bool handshaking_ = true;
  bool closed_ = false;
  bool inputEnded_ = false;
  bool underlyingShutdown_ = false;
  io::IoHandler* handler_ = nullptr;
  bool wantReadable_ = false;
  bool reading_ = false;
};

}  // namespace ssl
