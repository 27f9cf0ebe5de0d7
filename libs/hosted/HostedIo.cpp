/*
 * Drives one brokered connection through callbacks that hand over to each other. After an offer,
 * acceptAnswer starts the ICE checks, iceSucceeded the SCTP connect, and connected puts the new
 * transport under the two streams and reports ready. Failed checks or a failed SCTP connect only
 * start a timer, during which startDataRelay can take over. Three pointers carry the state: offer_
 * is set while the checked path is in use, connector_ is the one attempt whose reports count, and
 * callback_ stays set until a final report or shutdown. Both ways of ending lead to finish, which
 * deletes the object.
 */
#include "libs/hosted/HostedIo.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/DataRelayConnector.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedMessages.h"
#include "libs/hosted/IceCheckLabel.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/OfferAddress.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedIo");

// The initialiser is there for its call: the messages are registered during static initialisation,
// and the number itself is not used.
[[maybe_unused]] int messagesRegistered = registerHostedMessages();

// Every pair of ends with a connection between them, and the index that
// tells the connections apart.
struct PeerNameEntry {
  plat::String peerName;
  plat::String localName;
  // Counts from 1, so HostedIo can use -1 for "not registered".
  int index;
};

// A function-local static, so the list exists even when another static initialiser asks for it
// first.
std::vector<PeerNameEntry>& peerNames() {
  static std::vector<PeerNameEntry> entries;
  return entries;
}

// Forces the list into being at start-up; statics finished after it are destroyed before it and
// can still use it while they go.
[[maybe_unused]] std::vector<PeerNameEntry>& peerNamesMade = peerNames();

// Takes the lowest index free for this pair of names and reserves it. With 1, 2 and 3 in use and 2
// given back, the next connection of the same pair gets 2; a different pair starts at 1 again.
int registerPeerName(const plat::String& peerName, const plat::String& localName) {
  std::vector<PeerNameEntry>& entries = peerNames();
  int n = 1;
  for (;; n++) {
    bool taken = std::any_of(entries.begin(), entries.end(), [&](const PeerNameEntry& e) {
      return e.index == n && e.peerName == peerName && e.localName == localName;
    });
    if (!taken) break;
  }
  entries.push_back({peerName, localName, n});
  return n;
}

// Frees the index for reuse. Needs the same two names that were registered; an entry that is not
// found is ignored.
void unregisterPeerName(const plat::String& peerName, const plat::String& localName, int index) {
  std::vector<PeerNameEntry>& entries = peerNames();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const PeerNameEntry& e) {
    return e.index == index && e.peerName == peerName && e.localName == localName;
  });
  if (it != entries.end()) entries.erase(it);
}

plat::MBuf<unsigned char> copyOf(rdr::Bytes b, bool wipe) {
  return plat::MBuf<unsigned char>(b.data, b.length, wipe);
}

// A view, not a copy: it is good only while the buffer lives and is not reassigned.
rdr::Bytes bytesOf(const plat::MBuf<unsigned char>& b) {
  return rdr::Bytes{b.length(), b.data()};
}

// Two lower-case digits per byte, high half first: 0x0A gives "0a". An empty buffer gives an empty
// text.
std::string hexOf(const plat::MBuf<unsigned char>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < b.length(); i++) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

bool present(const char* text) {
  return text && *text;
}

}  // namespace

plat::IntParameter& hostedSctpTimeoutParam() {
  static plat::IntParameter p("_HostedSctpTimeoutSecs", "", 10, false, nullptr, 0, 2147483647);
  return p;
}

namespace {
[[maybe_unused]] const plat::IntParameter& registeredSctpTimeout = hostedSctpTimeoutParam();
}  // namespace

HostedIo::HostedIo(plat::SharedPtr<HostedRequestContext> context, HostedIoCallback* callback,
                   HostedOfferCallback* offerCallback, plat::SharedPtr<HostedClient> client,
                   plat::SharedPtr<HostedServiceFinder> discovery,
                   plat::SharedPtr<OfferManager> offerManager, const char* localPrincipal,
                   const char* localId, uint32_t connTypes, uint32_t offerConnTypes)
    : context_(std::move(context)),
      localPrincipal_(localPrincipal),
      localId_(localId),
      path_(new Path),
      shutdownTimer_(this),
      audit_(new HostedAuditRequest(context_, this, std::move(client), std::move(discovery))),
      callback_(callback),
      offerCallback_(offerCallback),
      offerManager_(std::move(offerManager)),
      connTypes_(connTypes),
      offerConnTypes_(offerConnTypes),
      peerSecret_(0, true),
      localSecret_(kSecretLength, true),
      sharedSecret_(0, true),
      iceDgram_(new IceDgram(nullptr, (offerConnTypes & 1) != 0, this)),
      relayRequestTimer_(this) {
  {
    // readBytes may return a pointer to its own storage instead of filling the buffer it was
    // given; only then are the bytes copied over.
    crypto::RandomStream random;
    const uint8_t* p = random.readBytes(localSecret_.data(), kSecretLength);
    if (p != localSecret_.data()) std::copy(p, p + kSecretLength, localSecret_.data());
  }
  addFlag("requiresEnc");
  addFlag("requiresKeepAlive");
  in = &inStream_;
  out = &outStream_;
}

// Ends by hand whatever could still call back into this object, then detaches the streams before
// the transport they read and write goes. iceDgram_ is shared, so dropping our pointer alone need
// not stop it; hence the explicit shutdown.
HostedIo::~HostedIo() {
  if (peerIndex_ > 0) unregisterPeerName(peerName_, localName_, peerIndex_);
  shutdownTimer_.stop();
  relayRequestTimer_.stop();
  connector_.reset();
  offer_.reset();
  audit_.reset();
  if (iceDgram_) iceDgram_->shutdown();
  inStream_.setUnderlying(nullptr);
  outStream_.setTarget(nullptr);
  // The transport must not report to an object that is being destroyed.
  if (iceIo_) iceIo_->setHandler(nullptr, false);
  iceIo_.reset();
}

// -- The offer ---------------------------------------------------------------

void HostedIo::startDirect() {
  if (!offerManager_ || !offerManager_->isAvailable()) {
    if (callback_) callback_->offerReady(this, false, 0);
    return;
  }
  startOffer(offerManager_->createOffer(this, offerConnTypes_));
}

void HostedIo::startTurn(const char* turnUri, int64_t correlationId, const char* regionName,
                         int64_t bandwidth) {
  if (!offerManager_ || !offerManager_->isAvailable()) {
    if (callback_) callback_->offerReady(this, false, 0);
    return;
  }
  OfferManager::TurnOfferRequest request;
  request.owner = this;
  // The attempt's own types go in as the offered ones, the types accepted from the viewer as the
  // accepted ones; the two masks are separate and must not be swapped.
  request.offerTypes = connTypes_;
  request.acceptTypes = offerConnTypes_;
  request.turnUri = turnUri;
  request.correlationId = correlationId;
  request.regionName = regionName;
  request.bandwidth = bandwidth;
  startOffer(offerManager_->createTurnOffer(request));
}

// Takes ownership. From here a non-null offer_ also tells connected and connectFailed that they
// are dealing with the checked path and not the relay.
void HostedIo::startOffer(OfferManager::DirectOffer* offer) {
  offer_.reset(offer);
}

void HostedIo::localAddressesReady(const std::vector<PeerAddress>& records) {
  // Without a single candidate the viewer has nothing to connect to, so this is a final failure
  // and not an offerReady with a count of 0.
  if (records.empty()) {
    reportFailed(HostedIoException(kCodeP2PNoAddresses));
    return;
  }
  // Built as a new sequence each time, so whoever still holds the pointer from localAddresses()
  // keeps the earlier list unchanged.
  plat::SharedPtr<BedSeq> seq(new BedSeq);
  for (const PeerAddress& r : records) {
    auto* map = new BedMap;
    map->setBool("rns/transient", true);
    r.write(*map);
    seq->append(map);
  }
  localAddresses_ = seq;
  if (callback_) callback_->offerReady(this, true, int(seq->value.size()));
}

// -- Names -------------------------------------------------------------------

plat::String HostedIo::makePeerName(const char* principal, const char* displayText) {
  return makeName(principal, displayText, -1);
}

plat::String HostedIo::makePeerNameIndexed(const char* principal, const char* displayText) {
  return makeName(principal, displayText, 1);
}

plat::String HostedIo::makeName(const char* principal, const char* displayText, int index) {
  // A display text is the viewer's own claim: even a numeric address stays
  // in brackets (an IPv6 one with its colons escaped), so it never reads as a
  // real peer address in the logs or the failed-login blacklist.
  plat::String escaped = io::escapeUriText(displayText ? displayText : principal);
  std::string text;
  for (const char* p = escaped.c_str(); *p; p++) {
    if (*p == ' ')
      text += "%20";
    else
      text += *p;
  }
  // An index above 0 goes outside the brackets: a display text of "desk" gives "[desk]", and with
  // index 2 "[desk]:2".
  plat::String name = plat::String::format(displayText ? "[%s]" : "[tvqcloud:%s]", text.c_str());
  if (index > 0) name = plat::String::format("%s:%d", name.c_str(), index);
  return name;
}

void HostedIo::setPeerIdentity(const char* peerPrincipal, const char* peerDisplayText) {
  // The old entry has to go before the names change, since it is found by them.
  if (peerIndex_ > 0) {
    unregisterPeerName(peerName_, localName_, peerIndex_);
    peerIndex_ = -1;
  }
  peerPrincipal_ = plat::String(peerPrincipal);
  peerId_ = plat::String(peerDisplayText);
  localName_ = makeName(localPrincipal_, localId_, -1);
  peerName_ = makeName(peerPrincipal_, peerId_, -1);
  // The index is registered for the names without a suffix; only peerEndpoint_ carries it. Two
  // viewers with the same text thus share a peer address but differ in their endpoint, ":1" and
  // ":2".
  peerIndex_ = registerPeerName(peerName_, localName_);
  myEndpoint_ = localName_;
  peerEndpoint_ = makeName(peerPrincipal_, peerId_, peerIndex_);
  iceDgram_->setNames(peerEndpoint_, peerName_);
}

const char* HostedIo::displayName() {
  return displayName_.isNull() ? peerAddress() : displayName_.c_str();
}

// HKDF with SHA-256, a fixed salt and no info, so equal secrets give equal hashes wherever they
// are computed.
plat::MBuf<unsigned char> HostedIo::hashSecret(rdr::Bytes secret) {
  return crypto::hkdf(256, kSecretHashLength, kSecretHashSaltLength, kSecretHashSalt, secret.length,
                      secret.data, 0, nullptr);
}

// -- Finding the path --------------------------------------------------------

void HostedIo::acceptAnswer(const BedPtr& answer, rdr::Bytes appData) {
  // Everything that can throw is read before anything changes.
  BedMap& map = answer->asMap();
  BedSeq& seq = map.get("rns/peer-addresses").asSeq();
  std::vector<PeerAddress> records;
  for (const BedPtr& element : seq.value) {
    PeerAddress record(element);
    // Records that cannot be used are dropped one by one; they do not fail the answer.
    if (record.isValid()) records.push_back(std::move(record));
  }
  auto secret = map.find("rns/shared-secret");
  // A missing secret is allowed and counts as an empty one.
  plat::MBuf<unsigned char> peerSecret(0, true);
  if (secret != map.end() && secret->value) peerSecret.assign(secret->value->asOpaque().value);

  // Tested only after the parsing above, so malformed data throws even when the answer would have
  // been ignored. answered_ makes a second answer harmless: it cannot replace the secrets of
  // checks already running.
  if (answered_ || shuttingDown_ || iceIo_ || !callback_) {
    vlog.debug("Ignoring an answer for a connection that is past its checks");
    return;
  }
  answered_ = true;
  peerAppData_ = copyOf(appData, true);
  peerSecret_.assign(peerSecret);
  // The shared secret is our bytes followed by the viewer's, and the order matters to the result.
  // With 16 bytes from each side it has 32, ours at 0 to 15 and the viewer's at 16 to 31.
  plat::MBuf<unsigned char> shared(localSecret_.length() + peerSecret_.length(), true);
  std::copy(localSecret_.data(), localSecret_.data() + localSecret_.length(), shared.data());
  std::copy(peerSecret_.data(), peerSecret_.data() + peerSecret_.length(),
            shared.data() + localSecret_.length());
  sharedSecret_ = std::move(shared);

  std::vector<plat::SharedPtr<IceSender>> senders;
  std::vector<plat::SharedPtr<IceRemote>> remotes;
  if (offer_) offer_->connectTo(records, senders, remotes);
  // Called even when both lists are empty; the outcome then comes through iceSucceeded or
  // iceFailed as usual.
  iceDgram_->start(senders, remotes, bytesOf(localSecret_), bytesOf(peerSecret_));
}

void HostedIo::iceSucceeded() {
  const char* via = iceDgram_->activeVia();
  const char* to = iceDgram_->activeTo();
  // Both texts are present only when the winning pair runs through a relay; connected uses the
  // same test to choose the path kind.
  if (present(via) && present(to))
    vlog.debug("ICE succeeded, creating new SCTP connection to %s (via %s to %s)",
               iceDgram_->activePeerName(), via, to);
  else
    vlog.debug("ICE succeeded, creating new SCTP connection to %s", iceDgram_->activePeerName());
  auto* sctp =
      new io::SctpConnector(plat::SharedPtr<io::DgramSwitch>(iceDgram_), kSctpPort, kSctpPort);
  if (sctp->association()) sctp->association()->setMtuProbing(iceDgram_->activePmtuDiscovery());
  // Stored before it is started, because connected and connectFailed ignore any connector that is
  // not connector_.
  connector_.reset(sctp);
  sctp->start(this);
}

void HostedIo::iceFailed(const plat::Exception& e) {
  vlog.debug("ICE failed: %s", e.str());
  // Not the end yet: the viewer has 15 seconds to ask for the data relay. startDataRelay stops
  // this timer; if it runs out, handleTimeout reports the failure.
  relayRequestTimer_.start(kRelayRequestWaitMs);
}

void HostedIo::startDataRelay(const BedPtr& channel, rdr::Bytes appData) {
  BedMap& map = channel->asMap();
  int port = int32_t(uint32_t(uint64_t(map.get("any/port").asInt().value)));
  plat::String host;
  plat::MBuf<unsigned char> address;
  // A host name wins over an address; the address entry is read only when there is no name.
  auto name = map.find("any/dns-name");
  if (name != map.end() && name->value)
    host = plat::String(name->value->asString().value.c_str());
  else
    address.assign(map.get("any/ip-address").asOpaque().value);
  plat::MBuf<unsigned char> relaySecret(0, true);
  relaySecret.assign(map.get("rly/shared-secret").asOpaque().value);
  plat::MBuf<unsigned char> sessionId(map.get("rly/session-id").asOpaque().value);

  // Unlike acceptAnswer, this does not test answered_: a relay request may well follow an answer
  // whose checks failed.
  if (iceIo_ || shuttingDown_ || !callback_) {
    // The connector forwards relay requests only for attempts still
    // connecting; one that arrives later changes nothing.
    vlog.debug("Ignoring a Data-Relay request for a connection that is not connecting");
    return;
  }
  peerAppData_ = copyOf(appData, true);
  if (host.isNull()) {
    // 4 bytes for IPv4, 16 for IPv6. The BED itself was well formed, so this is reported as a
    // failed connection and not thrown to the caller.
    if (address.length() != 4 && address.length() != 16) {
      vlog.debug("Data-Relay channel with an address of %d bytes", address.length());
      abandonPaths();
      reportFailed(HostedException(HostedException::kDataRelay, kCodeBed,
                                   "The relay channel has no usable address"));
      return;
    }
    host = io::unbracketHost(io::IpInfo(address, port).addressText());
  }
  path_->via = host;
  // A secret already agreed through an answer stays; the relay's own secret stands in only when
  // there was no answer. The relay handshake below uses relaySecret in either case.
  if (sharedSecret_.empty()) sharedSecret_.assign(relaySecret);
  sessionId_ = std::move(sessionId);
  vlog.debug("Opening Data-Relay connection via %s (%s)",
             io::formatEndpoint(host, port, -1, 0).c_str(), hexOf(sessionId_).c_str());

  io::IoConnector* underlying =
      offerManager_ ? offerManager_->makeRelayConnector(host, port) : nullptr;
  if (!underlying) {
    abandonPaths();
    reportFailed(HostedIoException(kCodeP2PNoConnectivity));
    return;
  }
  // Uses the member, since the local sessionId was moved into it above.
  auto* relay = new DataRelayConnector(underlying, sessionId_, relaySecret);
  relay->setPeerJoinTimeoutMs(kRelayPeerJoinMs);
  // Dropping the offer is also the switch to relay mode: connected and connectFailed read a null
  // offer_ as "this is the relay".
  offer_.reset();
  relayRequestTimer_.stop();
  iceDgram_->shutdown();
  // Replaces an SCTP connect that may still be running; a late report from it no longer matches
  // connector_ and is ignored.
  connector_.reset(relay);
  relay->start(this);
}

// Can run more than once for a connection, for example when a relay request fails and the owner
// then calls shutdown, so each step has to bear repetition.
void HostedIo::abandonPaths() {
  relayRequestTimer_.stop();
  iceDgram_->shutdown();
  connector_.reset();
  offer_.reset();
}

void HostedIo::connectFailed(io::IoConnector* connector, const plat::Exception& e) {
  // A report from an attempt that has been replaced or abandoned.
  if (connector != connector_.get()) return;
  connector_.reset();
  // The relay is the last resort, so its failure is final; a failed SCTP connect still leaves the
  // viewer the same 15 seconds to ask for the relay as failed checks do.
  bool relay = !offer_;
  vlog.debug("%s connection failed: %s", relay ? "Data-Relay" : "SCTP", e.str());
  if (relay)
    reportFailed(HostedIoException(kCodeP2PNoConnectivity));
  else
    relayRequestTimer_.start(kRelayRequestWaitMs);
}

void HostedIo::connected(io::IoConnector* connector, io::Io* io) {
  // This transport came from an attempt that was given up, so nobody will own it: it is closed
  // with nothing flushed and nobody told.
  if (connector != connector_.get()) {
    io->shutdown(false, false);
    return;
  }
  if (offer_) {
    const char* via = iceDgram_->activeVia();
    const char* to = iceDgram_->activeTo();
    if (present(via) && present(to)) {
      // Path kinds are bits: 1 for a checked pair without a relay, 2 for a checked pair through
      // one, 4 for the data relay.
      pathKind_ = 2;
      // The relay's token serves as the session id here, which the success audit sends later.
      sessionId_ = plat::MBuf<unsigned char>(iceDgram_->activeRelayToken().data,
                                             iceDgram_->activeRelayToken().length);
      path_->to = plat::String(to);
      path_->via = plat::String(via);
    } else {
      pathKind_ = 1;
      path_->to = plat::String(iceDgram_->activePeerName());
    }
    vlog.debug("SCTP connection succeeded");
  } else {
    pathKind_ = 4;
    if (path_->via.isNull()) path_->via = plat::String(io->peerAddress());
    vlog.debug("Data-Relay connection succeeded via %s", path_->via.c_str());
  }
  connector_.reset();
  iceIo_.reset(io);
  // The owner may have called setWipe and setHandler before there was a transport; what they
  // stored is applied now.
  if (wipe_) io->setWipe(true);
  inStream_.setUnderlying(io->in);
  outStream_.setTarget(io->out);
  if (handler_) io->setHandler(this, wantReadable_);

  if (!offerCallback_) {
    reportReady();
    return;
  }
  try {
    // Has to come before reportReady, which clears callback_: appDataReady passes a reply on only
    // while callback_ is set.
    offerCallback_->offerConnected(this, this, bytesOf(peerAppData_));
  } catch (plat::Exception& e) {
    reportFailed(HostedException(HostedException::kApplication, kCodePeerAppData, e.str()));
    return;
  }
  reportReady();
}

bool HostedIo::handleTimeout(plat::Timer* timer) {
  if (timer == &relayRequestTimer_) {
    reportFailed(HostedIoException(kCodeP2PNoRelayRequest));
    return false;
  }
  // finish deletes this object, so nothing after it may touch a member.
  if (timer == &shutdownTimer_) finish();
  return false;
}

// -- Reports -----------------------------------------------------------------

void HostedIo::reportFailed(const HostedException& e) {
  // Cleared before the call, so at most one final report goes out even if the callback leads back
  // here. A null callback_ also makes later answers and relay requests be ignored.
  HostedIoCallback* cb = std::exchange(callback_, nullptr);
  if (cb) cb->connectionFailed(this, e);
}

void HostedIo::reportReady() {
  HostedIoCallback* cb = std::exchange(callback_, nullptr);
  if (cb) cb->connectionReady(this);
}

void HostedIo::appDataReady(rdr::Bytes reply) {
  // An interim report: callback_ stays set for the final one.
  if (callback_) callback_->appDataReply(this, reply);
}

void HostedIo::appDataFailed(const plat::Exception& e) {
  HostedException failure(HostedException::kApplication, kCodeAppData, e.str());
  // The original exception's type travels along as the proxy reason, since the wrapping gives the
  // failure a code of its own.
  failure.setProxyReason(e.type());
  reportFailed(failure);
}

void HostedIo::appDataCancelled() {
  // The offer callback has let go, so cancelOffer must not reach it any more; connected then
  // reports ready without calling offerConnected.
  offerCallback_ = nullptr;
}

// -- Success audit -----------------------------------------------------------

void HostedIo::reportConnSuccess() {
  if (auditStage_ != 0 || !audit_) return;
  // Only a hash of the secret goes into the audit record. It covers both halves after an answer,
  // or the relay's secret when there was none.
  plat::MBuf<unsigned char> digest = hashSecret(bytesOf(sharedSecret_));
  AuditConnRecord record;
  record.viaRendezvous = true;
  record.connType = pathKind_;
  record.sharedSecretDigest = &digest;
  record.rnsPrincipal = localPrincipal_;
  record.cnnPrincipal = peerPrincipal_;
  record.relaySessionId = &sessionId_;
  // Set before the request is made, so a repeated call sends no second event.
  auditStage_ = 1;
  audit_->auditConnSuccess(record);
}

void HostedIo::auditComplete() {}

void HostedIo::auditFailed(const HostedException& error) {
  // The error goes in first: markReadable wakes the owner, whose next read must find it and throw.
  inStream_.setError(error);
  markReadable();
}

// -- io::Io ------------------------------------------------------------------

void HostedIo::setHandler(io::IoHandler* handler, bool wantReadable) {
  handler_ = handler;
  wantReadable_ = wantReadable;
  // During shutdown the transport has to keep this object as its handler, or ioShutdown would not
  // arrive; the new handler is then only stored.
  if (!iceIo_ || shuttingDown_) return;
  if (handler)
    iceIo_->setHandler(this, wantReadable);
  else
    iceIo_->setHandler(nullptr, false);
}

void HostedIo::markReadable() {
  if (iceIo_ && !shuttingDown_) iceIo_->markReadable();
}

io::Dgram* HostedIo::dgram() {
  return iceIo_ ? iceIo_->dgram() : nullptr;
}

bool HostedIo::outputBlocked() {
  return iceIo_ && iceIo_->outputBlocked();
}

plat::SharedPtr<io::Dgram> HostedIo::createPortDgram(uint16_t localPort, uint16_t remotePort) {
  if (!iceIo_) return {};
  return iceIo_->createPortDgram(localPort, remotePort);
}

void HostedIo::setWipe(bool on) {
  wipe_ = on;
  if (iceIo_) iceIo_->setWipe(on);
}

// The owner is given this object, not the transport underneath, which it does not know about.
void HostedIo::ioReadable(io::Io*) {
  if (handler_) handler_->ioReadable(this);
}

void HostedIo::ioWritable(io::Io*) {
  if (handler_) handler_->ioWritable(this);
}

void HostedIo::shutdown(bool flush, bool tellHandler) {
  if (shuttingDown_) return;
  // Set first, so a call to shutdown from one of the callbacks below returns at once.
  shuttingDown_ = true;
  abandonPaths();
  // Taken out before the call, so that finish does not cancel the same offer again.
  if (HostedOfferCallback* oc = std::exchange(offerCallback_, nullptr)) oc->cancelOffer(this);
  auditStage_ = 0;
  if (!tellHandler) handler_ = nullptr;
  callback_ = nullptr;
  if (iceIo_) {
    // What was written goes to the transport now; later writes go nowhere.
    outStream_.setTarget(nullptr);
    // Installed even when the owner has no handler, because the transport's ioShutdown is what
    // leads to finish.
    iceIo_->setHandler(this, true);
    // Completion comes with ioShutdown, never from inside this call.
    iceIo_->shutdown(flush, true);
  } else {
    // With no transport to wait for, a timer of 0 ms brings finish from the event loop, so the
    // caller's object is not deleted under it.
    shutdownTimer_.start(0);
  }
}

void HostedIo::ioShutdown(io::Io* io) {
  if (io != iceIo_.get()) return;
  // The transport deletes itself after this call.
  iceIo_.take();
  inStream_.setUnderlying(nullptr);
  outStream_.setTarget(nullptr);
  if (!shuttingDown_) {
    // The object outlives its transport here. The owner's later shutdown finds iceIo_ empty and
    // takes the timer route.
    if (!handler_) {
      // Nobody to tell: the owner's next read says so, and its shutdown
      // ends this object.
      inStream_.setError(
          HostedException(HostedException::kPeerToPeer, kCodeNetwork, "The connection has closed"));
      return;
    }
    // The transport ended on its own (a read or write error): the owner
    // hears of it as from any transport, and this object goes with it.
    vlog.debug("Transport closed");
    // Makes a shutdown call from the handler, while finish is telling it, a no-op on an object
    // about to be deleted.
    shuttingDown_ = true;
    abandonPaths();
    callback_ = nullptr;
  } else {
    vlog.debug("Shutdown complete");
  }
  in = nullptr;
  out = nullptr;
  finish();
}

void HostedIo::finish() {
  if (HostedOfferCallback* oc = std::exchange(offerCallback_, nullptr)) oc->cancelOffer(this);
  // The handler is told while the object still exists, and cleared first so it hears of the end
  // once.
  if (io::IoHandler* h = std::exchange(handler_, nullptr)) h->ioShutdown(this);
  delete this;
}

}  // namespace hosted
