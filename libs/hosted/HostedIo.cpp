#include "libs/hosted/HostedIo.h"

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"
#include "libs/hosted/IceCheckLabel.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/OfferAddress.h"

namespace hosted {

plat::IntParameter& hostedSctpTimeoutParam() {
  static plat::IntParameter p("_HostedSctpTimeoutSecs", "", 10, false, nullptr, 0, 2147483647);
  return p;
}

HostedIo::HostedIo(plat::SharedPtr<HostedContext> context, HostedIoCallback* callback,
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
      relayRequestTimer_(this) {}

HostedIo::~HostedIo() = default;

void HostedIo::startDirect() {}
void HostedIo::startTurn(const char*, int64_t, const char*, int64_t) {}
void HostedIo::setPeerIdentity(const char*, const char*) {}
void HostedIo::acceptAnswer(const BedPtr&, rdr::Bytes) {}
void HostedIo::startDataRelay(const BedPtr&, rdr::Bytes) {}
void HostedIo::localAddressesReady(const std::vector<PeerAddress>&) {}
void HostedIo::reportConnSuccess() {}

plat::String HostedIo::makePeerName(const char* principal, const char* displayText) {
  return makeName(principal, displayText, -1);
}

plat::String HostedIo::makePeerNameIndexed(const char* principal, const char* displayText) {
  return makeName(principal, displayText, 1);
}

plat::String HostedIo::makeName(const char* principal, const char* displayText, int index) {
  plat::String name =
      displayText ? plat::String::format("[%s]", io::escapeUriText(displayText).c_str())
                  : plat::String::format("[tvqcloud:%s]", io::escapeUriText(principal).c_str());
  if (index > 0) name = plat::String::format("%s:%d", name.c_str(), index);
  return name;
}

plat::MBuf<unsigned char> HostedIo::hashSecret(rdr::Bytes secret) {
  return crypto::hkdf(256, kSecretHashLength, kSecretHashSaltLength, kSecretHashSalt, secret.length,
                      secret.data, 0, nullptr);
}

void HostedIo::setHandler(io::IoHandler* handler, bool) {
  handler_ = handler;
}
void HostedIo::shutdown(bool, bool) {}
void HostedIo::markReadable() {}
io::Dgram* HostedIo::dgram() {
  return nullptr;
}
const char* HostedIo::displayName() {
  return displayName_.isNull() ? peerAddress() : displayName_.c_str();
}

bool HostedIo::handleTimeout(plat::Timer*) {
  return false;
}
void HostedIo::ioReadable(io::Io*) {}
void HostedIo::ioWritable(io::Io*) {}
void HostedIo::ioShutdown(io::Io*) {}
void HostedIo::iceSucceeded() {}
void HostedIo::iceFailed(const plat::Exception&) {}
void HostedIo::connected(io::IoConnector*, io::Io*) {}
void HostedIo::connectFailed(io::IoConnector*, const plat::Exception&) {}
void HostedIo::appDataReady(rdr::Bytes) {}
void HostedIo::appDataFailed(const plat::Exception&) {}
void HostedIo::appDataCancelled() {}
void HostedIo::auditComplete() {}
void HostedIo::auditFailed(const HostedException&) {}
void HostedIo::startOffer(OfferManager::DirectOffer*) {}
void HostedIo::reportFailed(const HostedException&) {}
void HostedIo::reportReady() {}
void HostedIo::finish() {}

}  // namespace hosted
