// A 5.0 viewer connection up to the end of authentication: the version
// line, the cipher-suite negotiation (message 21), the suite's key exchange
// (message 23: RA4 with X25519 or X448, or SignOnly), the key establishment
// and digests and any later re-keying (message 22), then the
// authentication offers (6), the choice (7) and the method exchange (24)
// with the user-and-password method, until the server's empty offer says
// that authentication is complete.
//
// As a refviewer::SessionLayer it hands the protected streams to the
// reference viewer, which runs ClientInit, ServerInit and the normal state
// over them while the session keeps answering message 22:
//
//   auto session = std::make_shared<v5client::Session>(options);
//   refviewer::ViewerOptions vo;
//   vo.layer = session;
//   viewer.handshake(vo);
//
// Everything the tests recompute is readable: cookies, records, secrets and
// the key schedule; the hooks corrupt or repeat records and cut the key
// exchange short.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "tools/refviewer/InteractiveText.h"
#include "tools/refviewer/KerberosInitiator.h"
#include "tools/refviewer/SessionLayer.h"
#include "tools/v5client/KeySchedule.h"
#include "tools/v5client/PubkeySigner.h"
#include "tools/v5client/RecordStreams.h"
#include "tools/v5client/Suites.h"

namespace v5client {

struct ClientOptions {
  // The highest major version spoken: 5, or 6 for 6.0 (a server offering
  // 5.0 gets 5.0).
  int versionMajor = 5;
  // The suites offered, in this order; the first is the one wanted.
  std::vector<uint16_t> suites{0x0202};
  // Let the server's preference decide instead of this list's order.
  bool serverOrder = false;
  // Answers the prompts of method 2, which the viewer takes when the
  // server offers it and answers were given (or nothing else is offered).
  std::shared_ptr<refviewer::InteractiveTextClient> interactive;
  // Answered when the server offers the user-and-password method.
  std::string userName;
  std::string password;
  // Set: method 4 (single sign-on) by Kerberos is chosen when offered,
  // once, before the user-and-password method.
  std::optional<refviewer::KerberosOptions> kerberos;
  // With a key, the public-key method (3) is taken whenever it is offered;
  // the user name is `userName`. A key the server rejects leaves the
  // user-and-password method, when a password is given.
  std::shared_ptr<PubkeySigner> pubkey;
  // Ask which keys the server would take (naming the key by its SPKI-SHA-1
  // when the signer has a certificate, else by its SHA-256 hash) before
  // signing.
  bool pubkeyQuery = true;
  // Test hook: sign over this in place of the connection's session id.
  std::optional<std::vector<uint8_t>> pubkeySignedCookie;
  // SHA-256 of the server's RSA key in its standard wire form; empty
  // accepts any key (it is still readable afterwards).
  std::vector<uint8_t> serverKeySha256;
  // The pre-shared keys of the RA4-PSK suites, this viewer's and the
  // server's, as the brokering exchange handed them out. Taking such a
  // suite needs both and serverKeySha256 (the keys alone do not say which
  // server holds them); without them a server's choice of one is refused.
  Secret ownPsk{0, true};
  Secret serverPsk{0, true};
  // Name the keys by their hash in the negotiation ("pskhash-sha256"), so
  // that a server holding other keys passes over the PSK suites.
  bool pskHint = true;
  // The viewer's RSA key for RA4; null: one of `RsaModulusBits` is made.
  std::shared_ptr<crypto::RsaPrivateKey> viewerKey;
  // The server's endpoint text that SignOnly signs ("address::port"); empty:
  // taken from the socket under the plain stream.
  std::string serverEndpoint;
  // RA4ne: announce HMAC-SHA1-only records once authentication is done.
  bool dropEncryptionAfterAuth = true;
  // Test hook: write only this many bytes of the key-exchange message, then
  // stop with an error (-1: the whole message).
  int truncateKeyExchangeAt = -1;
};

class Session : public refviewer::SessionLayer {
 public:
  explicit Session(ClientOptions options);
  ~Session() override;

  // refviewer::SessionLayer
  void open(rdr::InStream& plainIn, rdr::OutStream& plainOut) override;
  int versionMajor() const override { return spokenMajor_; }
  int versionMinor() const override { return 0; }
  rdr::InStream& in() override;
  rdr::OutStream& out() override;
  bool filterMessage(int type, rdr::InStream& msg) override;
  void messageTaken() override;
  void setMediaKeyListener(refviewer::MediaKeyListener* listener) override {
    mediaKeys_ = listener;
  }

  // Asks the server for fresh keys (message 22 request); the rest of the
  // renegotiation runs in filterMessage as its answers arrive.
  void requestRekey();
  // Announces a new outgoing level (1, or 2 for RA4ne), or refreshes the
  // keys at the same level.
  void changeEncryption(int level);

  const SuiteInfo& suite() const;
  int serverVersionMajor() const noexcept { return serverMajor_; }
  int serverVersionMinor() const noexcept { return serverMinor_; }
  const KeySchedule& keys() const { return *keys_; }
  KeySchedule& keys() { return *keys_; }
  // The negotiation record and the key exchange's record of public values,
  // as bound into the first digests; the shared secret handed to the key
  // schedule.
  const Secret& negotiationRecord() const noexcept { return negotiation_; }
  const Secret& exchangeRecord() const noexcept { return exchange_; }
  const Secret& sharedSecret() const noexcept { return shared_; }
  // The server's RSA key in its standard wire form.
  const std::vector<uint8_t>& serverKeyWire() const noexcept { return serverKeyWire_; }
  // The viewer's key as the server sees it (RA4).
  const std::vector<uint8_t>& viewerKeyWire() const noexcept { return viewerKeyWire_; }
  // The auth methods of every offer, in order.
  const std::vector<int>& offeredMethods() const noexcept { return offered_; }
  // Method 4 ran and yielded a session.
  bool singleSignOnSucceeded() const noexcept { return ssoSucceeded_; }
  // The public-key method: ids in the server's answer to the query, and the
  // result of each signature (true accepted).
  int pubkeyIdsListed() const noexcept { return pubkeyListed_; }
  const std::vector<bool>& pubkeyResults() const noexcept { return pubkeyResults_; }
  int rekeysCompleted() const noexcept { return rekeys_; }
  RecordOutStream& recordOut() { return *recordOut_; }
  RecordInStream& recordIn() { return *recordIn_; }
  // The raw streams under the records (tests write around the protection).
  rdr::OutStream& plainOut() { return *plainOut_; }

 private:
  void exchangeVersion();
  void negotiate();
  void runSignOnly();
  void runRa4();
  void completeKeyExchange();
  void runAuthentication();
  bool answerOffer();
  // Method 4 to its end; true when it yielded a session.
  bool runSingleSignOn();
  // One attempt with the package the server began; true on success.
  bool runSsoAttempt(const std::string& principal);
  void sendExchange(const std::vector<uint8_t>& payload);
  void runPublicKey();
  // The body of the next auth-exchange message.
  void expectAuthExchange();

  // Reads the next message of the security phase; cipher control, Close
  // and Sync are handled here. Returns its type with msgIn_ in its body.
  int nextMsg();
  void endMsg();
  std::vector<uint8_t> readBody(int maxLength);
  void handleCipherControl(rdr::InStream& in);
  bool handleCommon(int type, rdr::InStream& in);
  void sendNotification(bool withCookie);
  void sendDigest();
  void switchOutgoing();
  void switchIncoming();
  // The media datagram path's keys of one direction, at that direction's
  // level, for the listener.
  void keyMedia(bool outgoing, int level);
  void checkServerKey(const crypto::RsaPublicKey& key);
  // The pre-shared-key entries of the offer, in their wire form.
  void writePskEntries(rdr::OutStream& os) const;
  // Both pre-shared keys and the server's key hash are at hand.
  bool hasPskKeys() const;

  ClientOptions options_;
  const SuiteInfo* suite_ = nullptr;
  std::unique_ptr<KeySchedule> keys_;
  rdr::InStream* plainIn_ = nullptr;
  rdr::OutStream* plainOut_ = nullptr;
  std::unique_ptr<RecordInStream> recordIn_;
  std::unique_ptr<RecordOutStream> recordOut_;
  rdr::InStreamV4 msgIn_;
  rdr::OutStreamV4 msgOut_;
  bool inProtected_ = false;
  bool outProtected_ = false;
  // The server changed its keys: the next message is read under new ones.
  bool switchInAfterMsg_ = false;
  bool expectDigest_ = false;
  bool opened_ = false;
  int serverMajor_ = 0;
  int serverMinor_ = 0;
  int spokenMajor_ = 5;
  refviewer::MediaKeyListener* mediaKeys_ = nullptr;
  Secret clientCookie_;
  Secret negotiation_;
  Secret exchange_;
  Secret shared_;
  std::vector<uint8_t> serverKeyWire_;
  std::vector<uint8_t> viewerKeyWire_;
  std::vector<int> offered_;
  bool ssoTried_ = false;
  bool ssoSucceeded_ = false;
  bool interactiveRunning_ = false;
  int rekeys_ = 0;
  int pubkeyListed_ = -1;
  std::vector<bool> pubkeyResults_;
};

// The hint that names a pair of pre-shared keys: SHA-256 over each key
// with its u16 length, the viewer's first.
Secret pskHint(const Secret& viewerPsk, const Secret& serverPsk);

// "a.b.c.d::port" or "[v6]::port" of the peer of a connected socket; empty
// when it has none.
std::string peerEndpointText(int fd);

}  // namespace v5client
