/*
 * Carries one brokered viewer connection from the offer to the handover of a connected Io. The
 * owner starts the offer, and the link answers through offerReady and appDataReply, in either
 * order. Both feed update(), which reports the completed offer to the owner once. A viewer's
 * answer then comes in through acceptPeerToPeer or acceptDataRelay, and the link ends the attempt
 * with connectionReady or connectionFailed. Either outcome goes to the owner, which may destroy
 * the connector during that call, so nothing here touches a member afterwards.
 */
#include "libs/hosted/HostedRendezvousConnector.h"

#include "kqcore/base/io/Io.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/HostedOfferCallback.h"
#include "libs/hosted/HostedRegion.h"

namespace hosted {

namespace {

plat::LogSrc vlog("HostedRendezvous");

}  // namespace

// The offer's lifetime runs from construction, not from the poll that announces it: with
// kOfferLifeMs at 10000, expiry_ is ten seconds from now on the monotonic clock.
HostedRendezvous::Connector::Connector(HostedRendezvous* owner, uint32_t types, uint32_t allowed,
                                       int64_t completeCorrelationId, int64_t bandwidth)
    : link_(owner->links_->makeLink(this, types, allowed)),
      owner_(owner),
      types_(types),
      expiry_(plat::TimerManager::monoNow() + plat::Time(kOfferLifeMs) * plat::kTimeUnitsPerMs),
      correlationId_(owner->takeCorrelationId()),
      completeCorrelationId_(completeCorrelationId),
      bandwidth_(bandwidth) {}

HostedRendezvous::Connector::~Connector() {
  // The link shuts its connection down unless it was handed over.
  link_.reset();
}

// The UDP relay bit is tested first, so a connector with both that bit and kConnPeerToPeer calls
// startTurn and never startDirect. With neither bit there is nothing to gather, and update() waits
// for the application data alone.
void HostedRendezvous::Connector::startOffer() {
  if (owner_->offerCallback_) owner_->offerCallback_->prepareOffer(link_->appDataCallback());
  if (types_ & kConnUdpRelay)
    link_->startTurn(owner_->rendezvousUri_, completeCorrelationId_, owner_->region_->region(),
                     bandwidth_);
  else if (types_ & kConnPeerToPeer)
    link_->startDirect();
}

// A null user is accepted: the link then gets no display name, and connectionReady requires
// authentication.
void HostedRendezvous::Connector::setIdentity(const char* from,
                                              std::unique_ptr<PeerUserData> user) {
  user_ = std::move(user);
  link_->setPeerIdentity(from, user_ ? user_->principalDisplayName.get() : nullptr);
}

void HostedRendezvous::Connector::acceptPeerToPeer(const char* from,
                                                   std::unique_ptr<PeerUserData> user,
                                                   const BedPtr& peerOffer) {
  setIdentity(from, std::move(user));
  auto appData = peerOffer->asMap().find("any/application-data");
  if (appData != peerOffer->asMap().end() && appData->value)
    peerAppData_ = appData->value->asOpaque().value;
  // The link gets a view into peerAppData_, a member, so the bytes outlive this call.
  link_->acceptAnswer(peerOffer, rdr::Bytes{peerAppData_.length(), peerAppData_.data()});
}

void HostedRendezvous::Connector::acceptDataRelay(const char* from,
                                                  std::unique_ptr<PeerUserData> user,
                                                  const plat::MBuf<unsigned char>* appData,
                                                  const BedPtr& channel) {
  setIdentity(from, std::move(user));
  peerAppData_ = appData ? *appData : plat::MBuf<unsigned char>();
  switchToDataRelay(channel);
}

// Reuses the application data stored by the earlier accept call, so a peer-to-peer attempt can
// move to a relay channel without the viewer sending it again.
void HostedRendezvous::Connector::switchToDataRelay(const BedPtr& channel) {
  link_->startDataRelay(channel, rdr::Bytes{peerAppData_.length(), peerAppData_.data()});
}

void HostedRendezvous::Connector::offerReady(HostedIo*, bool, int) {
  offerIsReady_ = true;
  update();
}

void HostedRendezvous::Connector::appDataReply(HostedIo*, rdr::Bytes reply) {
  ownAppData_ = plat::MBuf<unsigned char>(reply.data, reply.length, true);
  appDataIsReady_ = true;
  update();
}

// Runs after each readiness event and returns until all the needed ones are in. If offerReady
// comes first for a peer-to-peer type, the first call stops at appDataIsReady_ and the one from
// appDataReply completes the offer.
void HostedRendezvous::Connector::update() {
  bool peerToPeer = types_ & (kConnPeerToPeer | kConnUdpRelay);
  if (peerToPeer && !offerIsReady_) return;
  if (!appDataIsReady_) return;
  // Reported once: a repeated readiness changes nothing already sent.
  if (completed_) return;
  // Set before calling the owner, so a nested update() cannot report the offer twice.
  completed_ = true;
  // An empty reply still counts as ready, but the owner is given null rather than an empty buffer.
  const plat::MBuf<unsigned char>* appData = ownAppData_.length() > 0 ? &ownAppData_ : nullptr;
  if (peerToPeer)
    owner_->completePeerToPeerOffer(this, link_->localAddresses(), link_->localSecret(), appData);
  else
    owner_->completeDataRelayOffer(this, appData);
}

void HostedRendezvous::Connector::requestRelay(HostedIo*) {}

void HostedRendezvous::Connector::connectionFailed(HostedIo*, const HostedException& e) {
  vlog.debug("Connection with peer could not be established: %s", e.text());
  // May destroy this connector.
  owner_->connectFailed(this, e);
}

// Flags, user and display name are all set while the link still holds the connection, because the
// owner receives it right after release().
void HostedRendezvous::Connector::connectionReady(HostedIo*) {
  io::Io* io = link_->io();
  if (user_) {
    vlog.status("Connection to %s is from %s", io->displayName(), user_->displayName.c_str());
    link_->setPeerUser(*user_);
  }
  if (user_ && user_->conditions.count("vessin")) {
    vlog.info("Got vessin connection, requiring query instead of auth");
    io->addFlag("requiresQuery");
    io->addFlag("skipAuth");
    io->addFlag("vessin");
  } else {
    io->addFlag("requiresAuth");
  }
  // The name wins over the email for the flag; with both null, there is no user flag and the
  // display name stays as it was.
  if (user_ && (!user_->name.isNull() || !user_->email.isNull())) {
    plat::String flag = plat::String::format(
        "user=%s", (!user_->name.isNull() ? user_->name : user_->email).c_str());
    io->addFlag(flag);
    const char* to = link_->pathTo();
    const char* via = link_->pathVia();
    const char* who = user_->displayName.c_str();
    plat::DString name;
    if (to && !via)
      name = loc::formatWith(LOC_TRANSLATE_RAW("hosted_iodirect_displayname"), who, to);
    else if (to && via)
      name = loc::formatWith(LOC_TRANSLATE_RAW("hosted_ioviarelayto_displayname"), who, via, to);
    else if (via)
      name = loc::formatWith(LOC_TRANSLATE_RAW("hosted_ioviarelay_displayname"), who, via);
    else
      name.append(who);
    if (plat::strCompare(name.c_str(), io->displayName()) != 0) link_->setDisplayName(name.c_str());
  }
  io = link_->release();
  // May destroy this connector.
  owner_->connected(this, io);
}

}  // namespace hosted
