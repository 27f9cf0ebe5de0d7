/*
 * Exchanges the key material of brokered connections. prepareOffer draws a key and starts a timer;
 * the timer requests the RSA public key, and publicKeyReady sends a block to each connection still
 * waiting. Later offerConnected decodes the viewer's block and joins it with the stored key in the
 * transport's flags. Callbacks may delete this object, so the loops that make them watch a flag on
 * their own stack, which the destructor raises through destroyed_.
 */
#include "libs/hosted/RfbOfferCallback.h"

#include <cstring>
#include <utility>

#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/Bed.h"

namespace hosted {

const char* const kRfbPskKey = "any/rfb-psk";
const char* const kRfbRsaHashKey = "any/rfb-rsa-sha256";

namespace {

plat::LogSrc offerLog("RfbOffer");

// The opaque bytes under `key`; the tree's copy is wiped when released.
BedOpaque& requiredOpaque(BedMap& map, const char* key, const char* missing) {
  auto it = map.find(key);
  // An absent key and a null value are treated alike.
  if (it == map.end() || !it->value) throw plat::Exception(missing);
  BedOpaque& o = it->value->asOpaque();
  o.value.setWipe(true);
  return o;
}

const char* optionalString(BedMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->value) return nullptr;
  return it->value->asString().value.c_str();
}

}  // namespace

RfbOfferCallback::RfbOfferCallback(crypto::RsaPublicKeyGetter* keyGetter)
    : keyGetter_(keyGetter), keyTimer_(this) {}

RfbOfferCallback::~RfbOfferCallback() {
  // A reply loop further up the stack learns here that it must not touch members again.
  if (destroyed_) *destroyed_ = true;
  keyGetter_->cancelPublicKeyRequest(this);
  // The entries move to a local list and the queue is emptied before the first callback runs.
  std::vector<EntryPtr> conns(std::move(conns_));
  replyQueue_.clear();
  for (auto i = conns.rbegin(); i != conns.rend(); ++i) (*i)->callback->appDataCancelled();
}

std::vector<RfbOfferCallback::EntryPtr>::iterator RfbOfferCallback::find(std::vector<EntryPtr>& v,
                                                                         HostedAppDataCallback* c) {
  auto i = v.begin();
  while (i != v.end() && (*i)->callback != c) ++i;
  return i;
}

void RfbOfferCallback::prepareOffer(HostedAppDataCallback* connection) {
  EntryPtr e(new Entry);
  e->callback = connection;
  e->psk = plat::MBuf<unsigned char>(kRfbPskLength, true);
  {
    crypto::RandomStream random;
    // readBytes may return a pointer to bytes held elsewhere instead of filling the key buffer.
    const uint8_t* bytes = random.readBytes(e->psk.data(), kRfbPskLength);
    if (bytes != e->psk.data()) memcpy(e->psk.data(), bytes, kRfbPskLength);
  }
  conns_.push_back(std::move(e));
  // The request is left to the timer, so connections prepared before it fires share one request.
  keyTimer_.start(0);
}

void RfbOfferCallback::setAuthInfo(const char* authParam, const char* sysName) {
  authParam_ = authParam ? plat::String(authParam) : plat::String();
  authSysName_ = sysName ? plat::String(sysName) : plat::String();
}

bool RfbOfferCallback::queueWaiting() {
  bool any = false;
  for (const EntryPtr& e : conns_) {
    if (e->replied) continue;
    // Set on queueing, not on sending, so an entry gets one reply at most, be it data or a
    // failure.
    e->replied = true;
    replyQueue_.push_back(e);
    any = true;
  }
  return any;
}

bool RfbOfferCallback::handleTimeout(plat::Timer*) {
  // requestPublicKey may call publicKeyReady before it returns, and that in turn may delete this
  // object; the local flag is still readable then.
  bool destroyed = false;
  destroyed_ = &destroyed;
  try {
    keyGetter_->requestPublicKey(this);
  } catch (plat::Exception& e) {
    if (destroyed) return false;
    offerLog.error("Unable to get the RSA public key: %s", e.str());
    queueWaiting();
    while (!replyQueue_.empty()) {
      // The entry leaves the queue before its callback, which may cancel connections and so change
      // the queue. The shared pointer keeps the entry alive meanwhile.
      EntryPtr entry = std::move(replyQueue_.back());
      replyQueue_.pop_back();
      entry->callback->appDataFailed(e);
      if (destroyed) return false;
    }
  }
  if (!destroyed) destroyed_ = nullptr;
  return false;
}

void RfbOfferCallback::publicKeyReady(crypto::RsaPublicKey* key) {
  plat::MBuf<unsigned char> hash;
  {
    rdr::MemOutStream wire;
    key->write(wire, false);
    crypto::shaDigest(256, wire.length(), wire.data(), hash, false);
  }
  // Nothing is waiting when every connection was cancelled or has been queued before.
  if (!queueWaiting()) return;
  offerLog.debug("Application data for %d connection(s)", int(replyQueue_.size()));

  bool destroyed = false;
  // When called from within handleTimeout, destroyed_ already points to that frame's flag. It is
  // kept here, raised too if the object goes away, and put back at the end.
  bool* outer = destroyed_;
  destroyed_ = &destroyed;
  while (!replyQueue_.empty()) {
    EntryPtr entry = std::move(replyQueue_.back());
    replyQueue_.pop_back();
    BedMap reply;
    reply.set(kRfbPskKey, BedPtr(new BedOpaque(entry->psk.data(), entry->psk.length(), true)));
    reply.set(kRfbRsaHashKey, BedPtr(new BedOpaque(hash.data(), hash.length())));
    if (!authParam_.isNull()) reply.setString("authParam", authParam_.c_str());
    if (!authSysName_.isNull()) reply.setString("authSysName", authSysName_.c_str());
    // The encoded block contains the pre-shared key, so both the stream and the buffer that takes
    // its bytes over are set to wipe.
    rdr::MemOutStream out;
    out.setWipe(true);
    BedWriter writer(out);
    reply.encode(writer);
    plat::MBuf<unsigned char> bytes(0, true);
    out.takeBuffer(bytes);
    // The bytes belong to this round of the loop; the callback must copy what it wants to keep.
    entry->callback->appDataReady(rdr::Bytes{bytes.length(), bytes.data()});
    if (destroyed) {
      if (outer) *outer = true;
      return;
    }
  }
  destroyed_ = outer;
}

void RfbOfferCallback::offerConnected(HostedAppDataCallback* connection, io::Io* io,
                                      rdr::Bytes viewerData) {
  auto i = find(conns_, connection);
  // Fails for a connection that was never prepared or was cancelled, and for a second call after a
  // successful one.
  PLAT_ASSERT(i != conns_.end() && !(*i)->io);
  EntryPtr entry = *i;
  // Added before decoding, so the requirement stands on the transport even if the viewer's block
  // is rejected below.
  io->addFlag("requiresPsk");

  BedReader reader(int(viewerData.length), viewerData.data);
  // top owns the decoded tree; the key references and the two text pointers below are valid only
  // while it lives.
  BedPtr top = decodeBed(reader, nullptr, true);
  BedMap& map = top->asMap();
  BedOpaque& peerKey = requiredOpaque(map, kRfbPskKey, "No RFB encryption key provided");
  BedOpaque& peerHash = requiredOpaque(map, kRfbRsaHashKey, "No RFB RSA key provided");
  const char* authParam = optionalString(map, "authParam");
  const char* authSysName = optionalString(map, "authSysName");

  // The items are collected in a copy that replaces the flags in one step, so an exception up to
  // that point leaves none of them behind.
  io::IoFlag flags(io->flags);
  crypto::makePskAttributes(flags, entry->psk.length(), entry->psk.data(), peerKey.value.length(),
                            peerKey.value.data(), peerHash.value.length(), peerHash.value.data());
  if (authParam) flags.insert(plat::String::format("authParam=%s", authParam));
  if (authSysName) flags.insert(plat::String::format("authSysName=%s", authSysName));
  io->flags = std::move(flags);
  entry->io = io;
  offerLog.debug("Viewer application data accepted%s%s", authParam ? " with an auth parameter" : "",
                 authSysName ? " and a system name" : "");
}

// During a reply loop the current entry is already out of the queue; erasing here stops replies
// still to come. An unknown connection is ignored.
void RfbOfferCallback::cancelOffer(HostedAppDataCallback* connection) {
  auto i = find(conns_, connection);
  if (i != conns_.end()) conns_.erase(i);
  auto q = find(replyQueue_, connection);
  if (q != replyQueue_.end()) replyQueue_.erase(q);
}

}  // namespace hosted
