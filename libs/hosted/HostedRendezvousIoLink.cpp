/*
 * Connects the listener's connectors to real brokered connections by forwarding the link interface
 * to a HostedIo. The factory builds each HostedIo from what the listener holds at that moment and
 * wraps it in a link, which owns it until release() hands it to the caller. The forwarding calls
 * use the pointer unchecked, so they must come before release().
 */
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hosted/HostedRendezvous.h"
#include "libs/hosted/HostedRendezvousLink.h"

namespace hosted {

namespace {

// The listener's view of a real brokered connection.
class HostedIoLink : public HostedRendezvousLink {
 public:
  explicit HostedIoLink(HostedIo* io) : io_(io) {}
  ~HostedIoLink() override {
    // Null here means that release() gave the connection away, and its new owner decides when it
    // closes.
    if (io_) io_->shutdown(false, false);
  }

  void startDirect() override { io_->startDirect(); }
  void startTurn(const char* rendezvousUri, int64_t completeCorrelationId, const char* regionName,
                 int64_t bandwidth) override {
    io_->startTurn(rendezvousUri, completeCorrelationId, regionName, bandwidth);
  }
  void setPeerIdentity(const char* principal, const char* displayText) override {
    io_->setPeerIdentity(principal, displayText);
  }
  void acceptAnswer(const BedPtr& answer, rdr::Bytes appData) override {
    io_->acceptAnswer(answer, appData);
  }
  void startDataRelay(const BedPtr& channel, rdr::Bytes appData) override {
    io_->startDataRelay(channel, appData);
  }
  HostedAppDataCallback* appDataCallback() override { return io_->appDataCallback(); }
  plat::SharedPtr<BedSeq> localAddresses() override { return io_->localAddresses(); }
  const plat::MBuf<unsigned char>& localSecret() override { return io_->localSecret(); }
  const char* peerPrincipal() override { return io_->peerPrincipal(); }
  plat::MBuf<unsigned char> peerSecretHash() override {
    const plat::MBuf<unsigned char>& secret = io_->peerSecret();
    // Before the viewer's answer there is no secret. Hashing zero bytes would still give a hash,
    // and the caller could not tell it from a real one, so the result stays empty.
    if (secret.length() == 0) return plat::MBuf<unsigned char>();
    return HostedIo::hashSecret(rdr::Bytes{secret.length(), secret.data()});
  }
  // There may be no path yet, and then both path texts are null.
  const char* pathTo() override { return io_->path() ? io_->path()->to.get() : nullptr; }
  const char* pathVia() override { return io_->path() ? io_->path()->via.get() : nullptr; }
  void setPeerUser(const PeerUserData& user) override { io_->setPeerUser(user); }
  void setDisplayName(const char* name) override { io_->setDisplayName(name); }
  io::Io* io() override { return io_; }
  io::Io* release() override {
    io::Io* io = io_;
    // Clearing the pointer keeps the destructor from shutting down a connection that now belongs
    // to the caller.
    io_ = nullptr;
    return io;
  }

 private:
  HostedIo* io_;
};

class HostedIoLinks : public HostedRendezvousLinkFactory {
 public:
  explicit HostedIoLinks(HostedRendezvous& listener) : listener_(listener) {}
  HostedRendezvousLink* makeLink(HostedIoCallback* callback, uint32_t types,
                                 uint32_t allowed) override {
    const HostedContext& context = *listener_.context();
    return new HostedIoLink(new HostedIo(listener_.context(), callback, listener_.offerCallback(),
                                         listener_.client(), listener_.discovery(),
                                         listener_.offerManager(), context.principalName(),
                                         context.businessOperationId(), types, allowed));
  }

 private:
  // Held by reference and read again at each makeLink(), so the listener must outlive this
  // factory.
  HostedRendezvous& listener_;
};

}  // namespace

HostedRendezvousLinkFactory* makeHostedIoLinks(HostedRendezvous& listener) {
  return new HostedIoLinks(listener);
}

}  // namespace hosted
