/*
 * Carries what the TCP and UDP listener modules have in common: applying settings, reporting
 * listen errors as status events and retrying. start applies the configuration and registers with
 * the IP listen module, whose refresh then calls ensureListening. A failure found in updateStatus
 * raises an event and arms the retry timer, and a retry that opens a socket refreshes the whole
 * core, which clears the event. Either side may go first: stop unregisters from a module that
 * still exists, and ipListenDestroyed drops the pointer to one that is going.
 */
#include "libs/smisc/SModuleProtoListen.h"

#include <cerrno>

#include "kqcore/base/io/TcpListener.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/HostsAlias.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/IpListenParams.h"

namespace smisc {

namespace {

plat::LogSrc vlog("IpListen");

// The first three are translation keys, looked up only when the event is raised; the title also
// takes the protocol name.
struct EventTexts {
  const char* title;
  const char* description;
  const char* solution;
  const char* resolver;
};

const EventTexts kListenFailed{"smisc_iplisten_event_rfb_err_title",
                               "smisc_iplisten_event_rfb_err_desc",
                               "smisc_iplisten_event_rfb_err_sol", "expert/IpListenAddresses"};
const EventTexts kBadAddress{"smisc_iplisten_event_ip_parse_err_title",
                             "smisc_iplisten_event_ip_parse_err_desc",
                             "smisc_iplisten_event_ip_parse_err_sol", "expert/IpListenAddresses"};
const EventTexts kPortInUse{"smisc_iplisten_event_rfb_err_inuse_title",
                            "smisc_iplisten_event_rfb_err_inuse_desc",
                            "smisc_iplisten_event_rfb_err_inuse_sol", "connections"};

constexpr unsigned kSeverityError = 2;
constexpr unsigned kRecoveryOptions = 3;

}  // namespace

// ---- SModuleProtoListen ----

SModuleProtoListen::SModuleProtoListen(score::SModuleMgr* core, SModuleIpListen* ipListen,
                                       const char* protocol, const char* eventId)
    : score::SModule(core),
      ipListen_(ipListen),
      protocol_(protocol),
      eventId_(eventId),
      events_(std::make_unique<score::StatusDb::Owner>(core->getEventDb())) {}

SModuleProtoListen::~SModuleProtoListen() = default;

void SModuleProtoListen::start() {
  // Configured before registering, so that if this throws, the IP listen module is not left with a
  // pointer to the listener.
  configChanged(getCore());
  ipListen_->registerListener(this, true);
}

void SModuleProtoListen::stop() {
  // The timer goes first so that no retry runs during the teardown. The events are released last,
  // and updateStatus must not be called afterwards because it uses them unchecked.
  retryTimer_.stop();
  try {
    if (ipListen_) ipListen_->registerListener(this, false);
  } catch (...) {
    // Going away regardless.
  }
  events_.reset();
}

void SModuleProtoListen::ipListenDestroyed() {
  // Cleared before anything else: a later stop then skips unregistering, and configChanged returns
  // at once.
  ipListen_ = nullptr;
  retryTimer_.stop();
  // Port 0 with the address list unchanged: dropping the list first would
  // listen on every address for a moment.
  configure(localhostOnlyParam(), addresses_.c_str(), 0);
}

void SModuleProtoListen::configChanged(score::SModuleMgr*) {
  if (!ipListen_) return;
  const char* rules = svr::ipClientAddressesParam().c_str();
  try {
    setClientFilter(rules);
  } catch (plat::Exception& e) {
    // A bad rule must not keep the other settings from applying.
    vlog.error("%s: IpClientAddresses '%s': %s", protocol_.c_str(), rules, e.str());
  }
  plat::StringParameter* addresses = ipListen_->listenAddressesParam();
  // A copy is kept because ipListenDestroyed needs the list last applied. Without a parameter it
  // is null, which stands for all addresses.
  addresses_ = addresses ? plat::String(addresses->c_str()) : plat::String();
  configure(localhostOnlyParam(), addresses_.c_str(), rfbPort());
}

void SModuleProtoListen::updateStatus(score::SModuleMgr*) {
  events_->clear();
  // Listening on nothing is no error. Forgetting the logged title lets the same problem be logged
  // again if it returns.
  if (rfbPort() == 0) {
    logged_ = plat::String();
    return;
  }
  const EventTexts* texts = nullptr;
  try {
    // Coming back without an exception means there is nothing to report. Otherwise the type of the
    // exception picks the texts, with the general plat::Exception caught last.
    rethrowListenError();
    logged_ = plat::String();
    return;
  } catch (io::TcpAddrParseError&) {
    texts = &kBadAddress;
  } catch (io::UdpAddrParseError&) {
    texts = &kBadAddress;
  } catch (plat::SystemException& e) {
    texts = e.getErrno() == EADDRINUSE ? &kPortInUse : &kListenFailed;
  } catch (plat::Exception&) {
    texts = &kListenFailed;
  }
  plat::DString title = loc::formatWith(LOC_TRANSLATE_RAW(texts->title), protocol_.c_str());
  score::StatusEvent event(eventId_.c_str(), kSeverityError, title.c_str(),
                           LOC_TRANSLATE(texts->description), LOC_TRANSLATE(texts->solution),
                           kRecoveryOptions, texts->resolver, 0);
  score::makeStatusEvent(*events_, event);
  // Once per distinct problem, so that a log without a user interface shows it.
  if (plat::strCompare(logged_.c_str(), title.c_str()) != 0) {
    vlog.error("%s: %s", eventId_.c_str(), title.c_str());
    logged_ = plat::String(title.c_str());
  }
  // A timer already running is left alone; restarting it at each refresh could put the retry off
  // indefinitely.
  if (!retryTimer_.isArmed()) retryTimer_.start(kRetryMs);
}

bool SModuleProtoListen::handleTimeout(plat::Timer*) {
  try {
    ensureListening();
    // Refreshes the core only on success, so that the event goes and the addresses appear without
    // waiting for the next refresh.
    if (hasOpenSocket()) getCore()->updateStatus();
  } catch (plat::Exception& e) {
    vlog.error("%s: %s", protocol_.c_str(), e.str());
  }
  // Still failing: try again later (the status update has not re-armed).
  return !hasOpenSocket() && rfbPort() != 0 && !retryTimer_.isArmed();
}

bool SModuleProtoListen::addressesUndetermined() {
  // With no open socket the trouble is a failed listen, which updateStatus reports, so it is not
  // reported here a second time as a missing address.
  if (rfbPort() == 0 || !hasOpenSocket()) return false;
  return listeningAddresses().empty();
}

void SModuleProtoListen::ioAccept(io::Io* io) {
  io::IoAcceptor* acceptor = getCore()->getConnAcceptor();
  // Throwing makes the listener close the transport.
  if (!acceptor) throw plat::Exception(0, "no server to take the %s connection", protocol_.c_str());
  acceptor->ioAccept(io);
}

}  // namespace smisc
