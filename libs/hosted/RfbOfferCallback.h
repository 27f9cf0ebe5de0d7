// The RFB application data of brokered connections. The server's block
// gives the viewer this connection's pre-shared key and the SHA-256 of the
// server's RSA public key; the viewer's block gives its own key and key
// hash, which become the transport flags the pre-shared-key cipher suites
// read. The keys travel through the rendezvous service, never over the path
// that carries the RFB stream.
//
// One object serves every brokered connection of a listener. Keys are held
// in buffers that are zeroed when released and are never logged.
#pragma once

#include <vector>

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/HostedOfferCallback.h"

namespace hosted {

// Keys of both blocks.
extern const char* const kRfbPskKey;      // "any/rfb-psk"
extern const char* const kRfbRsaHashKey;  // "any/rfb-rsa-sha256"
constexpr int kRfbPskLength = 16;

class RfbOfferCallback : public HostedOfferCallback,
                         private crypto::RsaPublicKeyReady,
                         private plat::Timer::Callback {
 public:
  // `keyGetter` answers with the server's RSA public key; not owned.
  explicit RfbOfferCallback(crypto::RsaPublicKeyGetter* keyGetter);
  // Withdraws the key request and tells every connection still known
  // appDataCancelled (last first); they must not call this object again.
  ~RfbOfferCallback() override;
  RfbOfferCallback(const RfbOfferCallback&) = delete;
  RfbOfferCallback& operator=(const RfbOfferCallback&) = delete;

  // Draws the connection's key; the block follows from a timer through
  // appDataReady (or appDataFailed when the key getter throws). One key
  // request serves every connection waiting at that time.
  void prepareOffer(HostedAppDataCallback* connection) override;
  // Adds "requiresPsk", the key items and the viewer's "authParam=" and
  // "authSysName=" to `io`'s flags. Throws "No RFB encryption key
  // provided", "No RFB RSA key provided" or the BED decoding error. Called
  // once per connection, after prepareOffer (else a fatal assertion).
  void offerConnected(HostedAppDataCallback* connection, io::Io* io,
                      rdr::Bytes viewerData) override;
  // Forgets the connection; no reply reaches it afterwards.
  void cancelOffer(HostedAppDataCallback* connection) override;

  // What every block made from now on tells the viewer beside the keys:
  // the server's authentication setting as "authParam" and its platform
  // word as "authSysName"; a null text leaves its key out.
  void setAuthInfo(const char* authParam, const char* sysName);

  int connectionCount() const { return int(conns_.size()); }

 private:
  struct Entry {
    HostedAppDataCallback* callback = nullptr;
    plat::MBuf<unsigned char> psk{0, true};
    bool replied = false;
    io::Io* io = nullptr;
  };
  using EntryPtr = plat::SharedPtr<Entry>;

  void publicKeyReady(crypto::RsaPublicKey* key) override;
  bool handleTimeout(plat::Timer* timer) override;
  // Moves every entry not yet replied into replyQueue_; false when none.
  bool queueWaiting();
  std::vector<EntryPtr>::iterator find(std::vector<EntryPtr>& v, HostedAppDataCallback* c);

  std::vector<EntryPtr> conns_;
  std::vector<EntryPtr> replyQueue_;
  crypto::RsaPublicKeyGetter* keyGetter_;
  plat::Timer keyTimer_;
  plat::String authParam_;
  plat::String authSysName_;
  // Raised by the destructor while replies go out.
  bool* destroyed_ = nullptr;
};

}  // namespace hosted
