// Record protection of a 5.0/6.0 connection: replaces the connection's
// streams (and its datagram path, when it has one) by tagged protected ones
// and re-keys each direction whenever the cipher core announces new keys.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/crypto/AesGcmDgram.h"
#include "kqcore/base/crypto/AesGcmStream.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace io {
class Dgram;
}
namespace rfb {
class CipherCore;
class Connection;
}  // namespace rfb

namespace rfbsec {

// An output stream whose current record can be closed before a re-key.
template <class S>
class RecordOutStream : public S {
 public:
  using crypto::TaggedOutStream::finishMessage;
  using S::S;
};

class CipherAesGcmBase : public crypto::TaggedInStream::Callback {
 public:
  static constexpr int kInBufSize = 18432;
  static constexpr int kOutBufSize = 8192;

  // Takes the connection's current (plain) streams and datagram path.
  CipherAesGcmBase(rfb::Connection* conn, int side);
  ~CipherAesGcmBase() override;

  virtual void incomingKeysChanged(const rfb::CipherCore& core) = 0;
  virtual void outgoingKeysChanged(const rfb::CipherCore& core) = 0;
  virtual void serialize(rdr::OutStream& os) = 0;
  virtual void unserialize(rdr::InStream& is, const rfb::CipherCore& core) = 0;

  // A deferred tag verdict: the connection reads on.
  void verdictReady(crypto::TaggedInStream* stream) override;

 protected:
  using GcmOut = RecordOutStream<crypto::AesGcmOutStream>;

  // plat::ProtocolError "<what> data remaining" while old-key data is buffered.
  static void refusePending(const crypto::TaggedInStream* s, const char* what);
  // Made and installed on first use.
  crypto::AesGcmInStream& gcmIn();
  // The current record is closed first, so that it goes out under the old key.
  GcmOut& gcmOut();
  // Keys the direction's AES-GCM datagram with `length` bytes of material
  // (key of keyBytes, then the nonce), installing it once both directions
  // have keys.
  void keyGcmDgram(const rfb::CipherCore& core, bool incoming, int keyBytes, int length);
  void installDgram(const plat::SharedPtr<io::Dgram>& d);

  // Material of a direction split into a key of keyLen bytes and what follows.
  template <class S>
  static void keyWith(S& s, const plat::MBuf<unsigned char>& material, int keyLen) {
    s.setKey(plat::MBuf<unsigned char>(material.data(), keyLen, true), material.data() + keyLen);
  }
  template <class D>
  static bool keyDirection(D& d, bool keyed[2], bool incoming,
                           const plat::MBuf<unsigned char>& material, int keyLen) {
    bool before = keyed[0] && keyed[1];
    int dir = incoming ? crypto::TaggedDgram::DIR_IN : crypto::TaggedDgram::DIR_OUT;
    d.setKey(plat::MBuf<unsigned char>(material.data(), keyLen, true), material.data() + keyLen,
             dir);
    keyed[dir] = true;
    return !before && keyed[0] && keyed[1];
  }

  uint32_t side;
  rfb::Connection* conn;
  rdr::InStream* plainIn;
  rdr::OutStream* plainOut;
  plat::SharedPtr<io::Dgram> plainDgram;
  std::unique_ptr<crypto::AesGcmInStream> ais;
  std::unique_ptr<GcmOut> aos;
  plat::SharedPtr<crypto::AesGcmDgram> adgram;
  bool adgramKeyed[2] = {false, false};
};

}  // namespace rfbsec
