/*
 * Turns one snapshot of the cloud access module into what the user interface shows.
 * cloudAccessStateOf gathers the snapshot, and publish derives the rest from it: the "cloudStatus"
 * message, the two warnings, the connection line and the dialog nodes. A run adds what applies now
 * and removes what no longer does, so it can be repeated after a change without knowing the former
 * state. The snapshot borrows the credentials record from the join manager and must be used while
 * that record lives.
 */
#include "libs/hostedremoteaccess/CloudAccessStatus.h"

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/xml/HtmlText.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/hosted/HostedRendezvousException.h"
#include "libs/hostedremoteaccess/AllowCloudRfb.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"
#include "libs/hostedremoteaccess/SModuleCloudAccess.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/SmiscMessages.h"

namespace hostedremoteaccess {

namespace {

// Runs at static initialisation, so that the message keys are registered before publish looks them
// up; the value itself is not needed.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();
// The title of "PasswordEmpty" is the core's.
[[maybe_unused]] int smiscRegistered = smisc::registerTranslations();

plat::LogSrc vlog("CloudAccessStatus");

const char* const kConnectionPath = "Dgn/Cloud/Connection";
const char* const kDialogPath = "Dlg/Conn/Cloud";
const char* const kOtherPath = "Dlg/ConnOther/Cloud";
const char* const kHintsPath = "Dlg/ConnCloudHints";
const char* const kPasswordEmpty = "PasswordEmpty";
const char* const kNoPsk = "NoPskSecTypes";

// A null string reads as empty text, so the result can go straight to "%s" or setText.
const char* textOf(const plat::String& s) {
  return s.isNull() ? "" : s.c_str();
}

}  // namespace

bool CloudAccessState::joined() const {
  return credentials && credentials->isJoined();
}

CloudAccessState cloudAccessStateOf(const SModuleCloudAccess& module, const JoinMgr& joinMgr,
                                    score::SFeatureManager* features) {
  CloudAccessState s;
  if (const SCredentials* creds = joinMgr.creds()) s.credentials = &creds->data();
  const hosted::HostedException* error = module.lastError();
  // Other failures leave this false, as does having no last error; they show as a plain
  // disconnection.
  s.inConflict = error && std::strcmp(error->code(), hosted::kCodeRdvDuplicatePrincipal) == 0;
  s.allowCloudRfb = allowCloudRfbParam();
  s.authAllowsNone = svr::authFlowsAllowNone(svr::authenticationParam().c_str());
  // Without a feature manager both security fields stay false, and the warning about missing
  // suites, which needs hasSecurity, is not raised.
  if (features) {
    s.hasSecurity = features->hasSecurity();
    if (rfb::SCipherFactoryMgr* ciphers = features->getCipherMgr()) {
      io::IoFlag psk;
      psk.insert(plat::String("requiresPsk"));
      std::vector<int> suites;
      ciphers->getCipherSuites(suites, psk);
      s.pskSuitesOffered = !suites.empty();
    }
  }
  s.listening = module.listener() != nullptr;
  s.rendezvousState = module.rendezvousState();
  s.retryArmed = module.retryTimer().isArmed();
  s.retryDelayMs = module.retryTimer().getInterval();
  s.displayName = module.displayName();
  return s;
}

plat::String cloudConnectionLine(const CloudAccessState& s) {
  // A null string, not an empty one: publish takes it as the sign to remove the node.
  if (!s.joined()) return plat::String();
  plat::DString line;
  line.append("Connection: ");
  // A listener comes before the retry timer: while there is one, an armed timer is not mentioned.
  if (s.listening) {
    switch (s.rendezvousState) {
      case 0:
        line.append("locating nearest server...");
        break;
      case 1:
        line.appendf("connected as \"%s\"", textOf(s.credentials->serverId));
        break;
      case 2:
        line.append("negotiating with peer...");
        break;
      // Another state leaves the bare "Connection: " prefix.
      default:
        break;
    }
  } else if (s.retryArmed) {
    // Whole seconds by integer division: 10999 ms shows as 10s.
    line.appendf("disconnected%s, retrying after %ds...", s.inConflict ? " due to conflict" : "",
                 s.retryDelayMs / 1000);
  } else {
    line.append("not connected");
  }
  return plat::String(line.c_str());
}

void CloudAccessStatus::publish(const CloudAccessState& state, io::MsgIpc* ui) {
  sendCloudStatus(state, ui);
  publishEvents(state);
  plat::String line = cloudConnectionLine(state);
  if (line.isNull()) {
    info_.removeNode(kConnectionPath);
  } else if (score::StatusDb::Added added = addNode(kConnectionPath, 2, true); added.node) {
    added.node->setText(line.c_str());
    added.publish();
  }
  publishDialog(state);
}

void CloudAccessStatus::sendCloudStatus(const CloudAccessState& state, io::MsgIpc* ui) {
  // Without a channel just this message is dropped; publish goes on with the events and nodes.
  if (!ui) return;
  bool joined = state.joined();
  try {
    rdr::FramedOutStream& os = ui->writeMsg("cloudStatus");
    // Joined credentials count as connected even when nothing is listening; a duplicate principal
    // turns the value to 0.
    os.writeU8(joined && !state.inConflict ? 1 : 0);
    // The id is sent even when not joined, as long as there is a record.
    os.writeString8(state.credentials ? textOf(state.credentials->serverId) : "");
    os.endMsg(true);
  } catch (const plat::Exception& e) {
    // The failure ends here, so that the events and nodes that follow are still published.
    vlog.debug("cloudStatus not sent: %s", e.str());
  }
}

void CloudAccessStatus::publishEvents(const CloudAccessState& state) {
  bool applies = state.allowCloudRfb && state.joined();
  // Cloud connections are still accepted either way: these only warn.
  const struct {
    const char* id;
    bool shown;
    const char *title, *description, *solution;
  } events[] = {
      {kPasswordEmpty, applies && state.authAllowsNone, "smisc_upv_event_no_auth_title",
       "hostedremoteaccess_no_auth_desc", "hostedremoteaccess_no_auth_sol"},
      {kNoPsk, applies && state.hasSecurity && !state.pskSuitesOffered,
       "hostedremoteaccess_no_ciphers_title", "hostedremoteaccess_no_ciphers_desc",
       "hostedremoteaccess_no_ciphers_sol"},
  };
  // Both rows are visited on each run, so a warning whose cause has gone is taken away.
  for (const auto& e : events) {
    if (!e.shown) {
      events_.removeNode(e.id);
      continue;
    }
    score::makeStatusEvent(
        events_,
        score::StatusEvent(e.id, score::StatusEvent::kError, LOC_TRANSLATE(e.title),
                           LOC_TRANSLATE(e.description), LOC_TRANSLATE(e.solution), 3, "security"));
  }
}

void CloudAccessStatus::publishDialog(const CloudAccessState& state) {
  // Hints and dialog nodes exclude each other: hints show when cloud access is allowed but not
  // joined, the dialog nodes when both hold, and neither when it is turned off.
  if (!state.joined() || !state.allowCloudRfb) {
    info_.removeNode(kDialogPath);
    info_.removeNode(kOtherPath);
    if (!state.joined() && state.allowCloudRfb) {
      if (score::StatusDb::Added hints = addNode(kHintsPath, 0, true); hints.node) hints.publish();
    } else {
      info_.removeNode(kHintsPath);
    }
    return;
  }
  const SCredentialsData& data = *state.credentials;
  if (score::StatusDb::Added added = addNode(kDialogPath, 0, false); added.node) {
    score::StatusDb::Node* dialog = added.node;
    dialog->setText(textOf(data.serverName));
    plat::DString team;
    // The team name goes into markup and must be escaped first; the server name above is set as it
    // is.
    xml::appendHtmlText(team, textOf(data.team.name));
    plat::DString html =
        loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_team_html_fmt"), team.c_str());
    // An earlier run may have set the same markup already; it is written again just when it
    // differs.
    const char* old = dialog->getAttr("detailHtml");
    if (!old || std::strcmp(old, html.c_str()) != 0) dialog->setAttr("detailHtml", html.c_str());
    added.publish();
  }
  if (score::StatusDb::Added other = addNode(kOtherPath, 0, true); other.node) {
    other.node->setText(textOf(state.displayName));
    other.publish();
  }
  info_.removeNode(kHintsPath);
}

// Looks for the parent first, so "Dgn/Cloud/Connection" is not added while "Dgn/Cloud" is absent.
// The null node tells the caller to skip it, and a later publish tries again.
score::StatusDb::Added CloudAccessStatus::addNode(const char* path, uint32_t order, bool replace) {
  std::string parent, leaf;
  score::splitStatusPath(path, parent, leaf);
  if (!info_.getDb()->findNode(parent.c_str())) return {nullptr, parent, info_.getDb()};
  return info_.addNode(path, order, replace);
}

}  // namespace hostedremoteaccess
