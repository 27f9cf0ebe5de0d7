// The cloud access status as the user interface receives it over its
// channel: "cloudStatus", the mirrored "Info" nodes and the "Event" entries,
// for the states the module can be in and the changes between them.
#include "libs/hostedremoteaccess/CloudAccessStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "libs/hostedremoteaccess/CloudStatusPeer_test.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/StatusEventDb.h"

namespace hostedremoteaccess {
namespace {

// The principal decides whether this record counts as joined: tests get one that does not by
// clearing that field alone.
SCredentialsData joinedRecord() {
  SCredentialsData d;
  d.serverId = plat::String("srv-42");
  d.serverName = plat::String("box");
  d.team.name = plat::String("Ops");
  d.principal = plat::String("p-42");
  return d;
}

// A state that raises neither warning; tests change single fields of it to see what each brings
// about. It keeps the pointer, so the record must outlive it.
CloudAccessState listeningState(const SCredentialsData* d) {
  CloudAccessState s;
  s.credentials = d;
  s.allowCloudRfb = true;
  s.hasSecurity = true;
  s.pskSuitesOffered = true;
  s.listening = true;
  s.rendezvousState = 1;
  s.displayName = plat::String("[srv-42]");
  return s;
}

TEST(CloudConnectionLine, FollowsTheListenerAndTheRetry) {
  SCredentialsData joined = joinedRecord();
  // Keeps its server id, so a missing line is due to the null principal and not to a lack of data.
  SCredentialsData notJoined = joined;
  notJoined.principal = plat::String();
  // The rows also set fields that must not matter, such as an armed retry beside a listener or a
  // conflict without a retry, to settle which one wins.
  struct Case {
    const SCredentialsData* creds;
    bool listening;
    int rendezvousState;
    bool retryArmed, conflict;
    int delayMs;
    const char* line;  // null: none
  } cases[] = {
      {nullptr, true, 1, false, false, 0, nullptr},
      {&notJoined, true, 1, true, false, 5000, nullptr},
      {&joined, true, 0, false, false, 0, "Connection: locating nearest server..."},
      {&joined, true, 1, false, false, 0, "Connection: connected as \"srv-42\""},
      {&joined, true, 2, true, false, 5000, "Connection: negotiating with peer..."},
      {&joined, true, 7, false, false, 0, "Connection: "},
      {&joined, false, 1, true, true, 300000,
       "Connection: disconnected due to conflict, retrying after 300s..."},
      // Whole seconds, cut down.
      {&joined, false, 0, true, false, 10999, "Connection: disconnected, retrying after 10s..."},
      {&joined, false, 1, false, true, 0, "Connection: not connected"},
  };
  for (const Case& c : cases) {
    CloudAccessState s;
    s.credentials = c.creds;
    s.listening = c.listening;
    s.rendezvousState = c.rendezvousState;
    s.retryArmed = c.retryArmed;
    s.inConflict = c.conflict;
    s.retryDelayMs = c.delayMs;
    plat::String line = cloudConnectionLine(s);
    SCOPED_TRACE(c.line ? c.line : "(none)");
    if (!c.line) {
      // An empty but non-null string would fail here: null is what makes publish remove the node.
      EXPECT_TRUE(line.isNull()) << line.c_str();
    } else {
      EXPECT_STREQ(line.c_str(), c.line);
    }
  }
}

// Two ends of a socket pair: `status` publishes into the server's databases, these send over
// `serverIpc`, and `peer` keeps what arrives at `uiIpc`. Expectations read the peer, so they cover
// the transport as well.
class CloudAccessStatusTest : public ::testing::Test {
 protected:
  CloudAccessStatusTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    // What the core-status and cloud join modules publish.
    for (const char* path : {"Dlg", "Dlg/Conn", "Dlg/ConnOther", "Dgn", "Dgn/Cloud"})
      base.addNode(path, 0, false).publish();
  }
  void publish(const CloudAccessState& s) {
    status.publish(s, &serverIpc);
    // Both ends run on this one thread, so events are processed in several rounds to let the
    // messages cross and be read.
    for (int i = 0; i < 20; i++) mgr.processEvents(2);
  }
  // The expected texts are English, so the locale is fixed.
  loc::LocaleSetter locale{"en_US"};
  io::FdSelectManager mgr;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  // The databases use the channels above and the owners use the databases, so the order of
  // declaration matters: destruction runs the other way round.
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  test::CloudStatusPeer peer{&uiIpc};
  // Owns the parent nodes apart from those of `status`, so a test can take a parent away or
  // restore it.
  score::StatusDb::Owner base{&info};
  score::StatusDb::Owner infoOwner{&info};
  score::StatusDb::Owner eventOwner{&events};
  CloudAccessStatus status{infoOwner, eventOwner};
};

// One server through its states: what the user interface holds after each
// publication, with everything the previous one added and no longer applies
// gone again.
TEST_F(CloudAccessStatusTest, EachStateShowsItsNodesAndEvents) {
  SCredentialsData joined = joinedRecord();
  SCredentialsData notJoined = joined;
  notJoined.principal = plat::String();
  // What the peer's lookups give for a node that is not there, as opposed to "" for one with empty
  // text.
  const char* none = "(none)";
  struct Case {
    const char* what;
    CloudAccessState state;
    int connected;
    const char* serverId;
    const char* line;
    const char* dialog;  // the server name under "Dlg/Conn/Cloud"
    const char* other;   // "Dlg/ConnOther/Cloud"
    bool hints, passwordEmpty, noPsk;
  };
  // Works on a fresh copy, so the rows do not depend on one another.
  auto with = [&](auto change) {
    CloudAccessState s = listeningState(&joined);
    change(s);
    return s;
  };
  const Case cases[] = {
      {"listening", with([](CloudAccessState&) {}), 1, "srv-42",
       "Connection: connected as \"srv-42\"", "box", "[srv-42]", false, false, false},
      // A "None" flow warns; listening goes on.
      {"no password", with([](CloudAccessState& s) { s.authAllowsNone = true; }), 1, "srv-42",
       "Connection: connected as \"srv-42\"", "box", "[srv-42]", false, true, false},
      {"no psk suites", with([](CloudAccessState& s) { s.pskSuitesOffered = false; }), 1, "srv-42",
       "Connection: connected as \"srv-42\"", "box", "[srv-42]", false, false, true},
      // Without any security there is nothing the suites could miss.
      {"no security at all",
       with([](CloudAccessState& s) { s.pskSuitesOffered = s.hasSecurity = false; }), 1, "srv-42",
       "Connection: connected as \"srv-42\"", "box", "[srv-42]", false, false, false},
      {"cloud access off", with([](CloudAccessState& s) {
         // The causes of both warnings are set on purpose: with cloud access off neither may
         // appear. The value sent stays 1, since the credentials are still joined and free of
         // conflict.
         s.allowCloudRfb = false;
         s.authAllowsNone = true;
         s.pskSuitesOffered = false;
         s.listening = false;
         s.displayName = plat::String();
       }),
       1, "srv-42", "Connection: not connected", none, none, false, false, false},
      {"conflict", with([](CloudAccessState& s) {
         s.listening = false;
         s.retryArmed = true;
         s.inConflict = true;
         s.retryDelayMs = 300000;
         // The null name leaves a node with empty text, so "" is expected and not the mark for a
         // missing one.
         s.displayName = plat::String();
       }),
       0, "srv-42", "Connection: disconnected due to conflict, retrying after 300s...", "box", "",
       false, false, false},
      {"not joined", with([&](CloudAccessState& s) {
         // The record still has its server id, which is sent although nothing counts as connected.
         s.credentials = &notJoined;
         s.authAllowsNone = true;
         s.pskSuitesOffered = false;
       }),
       0, "srv-42", none, none, none, true, false, false},
      {"no credentials", with([](CloudAccessState& s) {
         s.credentials = nullptr;
         // Has no effect without a joined record, so no password warning is expected.
         s.authAllowsNone = true;
       }),
       0, "", none, none, none, true, false, false},
      {"no credentials, cloud access off", with([](CloudAccessState& s) {
         s.credentials = nullptr;
         // The one setting that matters beside the row before: with it off, even the hints must
         // go.
         s.allowCloudRfb = false;
       }),
       0, "", none, none, none, false, false, false},
  };
  // Forward, then back, so that every node is both added and taken away.
  std::vector<const Case*> order;
  for (const Case& c : cases) order.push_back(&c);
  // Starts one before the end, so the last row is not published twice running: nine rows forward
  // and eight back make seventeen publications.
  for (auto it = std::rbegin(cases) + 1; it != std::rend(cases); ++it) order.push_back(&*it);
  int sent = 0;
  for (const Case* c : order) {
    SCOPED_TRACE(c->what);
    publish(c->state);
    // One message per publication, also when its content is the same as before.
    EXPECT_EQ(peer.messages, ++sent);
    EXPECT_EQ(peer.connected, c->connected);
    EXPECT_EQ(peer.serverId, c->serverId);
    EXPECT_EQ(peer.text("Dgn/Cloud/Connection"), c->line);
    EXPECT_EQ(peer.text("Dlg/Conn/Cloud"), c->dialog);
    EXPECT_EQ(peer.text("Dlg/ConnOther/Cloud"), c->other);
    EXPECT_EQ(peer.info.findNode("Dlg/ConnCloudHints") != nullptr, c->hints);
    // An error has the severity "2"; a warning would read "1".
    EXPECT_EQ(peer.event("PasswordEmpty", "severity"), c->passwordEmpty ? "2" : none);
    EXPECT_EQ(peer.event("NoPskSecTypes", "severity"), c->noPsk ? "2" : none);
    // Made a std::string so that the contents are compared and not two pointers.
    if (c->dialog != std::string(none)) {
      EXPECT_EQ(peer.text("Dlg/Conn/Cloud", "detailHtml"), "Belonging to <b>Ops</b>");
    }
  }
}

// Both causes are set at once, so the two events must stand side by side without displacing each
// other.
TEST_F(CloudAccessStatusTest, EventsCarryTheirTextsAndResolver) {
  SCredentialsData joined = joinedRecord();
  CloudAccessState s = listeningState(&joined);
  s.authAllowsNone = true;
  s.pskSuitesOffered = false;
  publish(s);
  struct Case {
    const char* id;
    std::pair<const char*, const char*> attrs[4];
  } cases[] = {
      {"PasswordEmpty",
       {{"title", "Korvane Lumaris is not password-protected"},
        {"description",
         "Korvane Lumaris has been configured to accept connections without requiring users to "
         "enter a password. This is not permitted for Cloud connections."},
        {"recovery", "3"},
        {"resolver", "security"}}},
      {"NoPskSecTypes",
       {{"title", "Korvane Lumaris security settings not configured"},
        {"solution", "To resolve this issue, configure Korvane Lumaris to use encryption."},
        {"recovery", "3"},
        {"resolver", "security"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [attr, value] : c.attrs) EXPECT_EQ(peer.event(c.id, attr), value) << c.id;
  }
}

// The team's name is the directory's text: it goes into the markup escaped,
// its invalid UTF-8 repaired.
TEST_F(CloudAccessStatusTest, TeamNameIsEscapedInTheDialogMarkup) {
  SCredentialsData joined = joinedRecord();
  // The byte 0xff cannot occur in valid UTF-8, so this name needs repair as well as escaping.
  joined.team.name = plat::String("<i>R&D</i> \"Bob's\" \xff");
  publish(listeningState(&joined));
  std::string html = peer.text("Dlg/Conn/Cloud", "detailHtml");
  // Searching backwards from position 0 makes this a test for a prefix. What replaces the bad byte
  // is left open: the checks below ask just that it is gone and that the markup is closed.
  EXPECT_EQ(html.rfind("Belonging to <b>&lt;i&gt;R&amp;D&lt;/i&gt; &quot;Bob&apos;s&quot; ", 0), 0u)
      << html;
  EXPECT_EQ(html.find('\xff'), std::string::npos) << html;
  EXPECT_EQ(html.substr(html.size() - 4), "</b>");
}

// Nodes of the same name that another module owns stay; nodes whose parent
// is not there yet are left out until it is.
TEST_F(CloudAccessStatusTest, LeavesOtherOwnersAndMissingParentsAlone) {
  score::StatusDb::Owner core(&events);
  // The severity tells the owners apart: this entry is a warning, "1", while the module would
  // publish an error, "2". The state below gives no cause for the event, so publish removes it
  // through its own owner and must leave this one.
  score::makeStatusEvent(core, score::StatusEvent("PasswordEmpty", score::StatusEvent::kWarning,
                                                  "t", "d", "s", 3, "security"));
  // Takes away the parent of the connection line; the dialog nodes have other parents and must
  // still arrive.
  base.removeNode("Dgn/Cloud");
  SCredentialsData joined = joinedRecord();
  CloudAccessState s = listeningState(&joined);
  ASSERT_NO_THROW(publish(s));
  EXPECT_EQ(peer.event("PasswordEmpty", "severity"), "1");
  EXPECT_EQ(peer.info.findNode("Dgn/Cloud/Connection"), nullptr);
  EXPECT_EQ(peer.text("Dlg/ConnOther/Cloud"), "[srv-42]");

  base.addNode("Dgn/Cloud", 0, false).publish();
  // The same state again: nothing but the restored parent brings the line back.
  publish(s);
  EXPECT_EQ(peer.text("Dgn/Cloud/Connection"), "Connection: connected as \"srv-42\"");
}

}  // namespace
}  // namespace hostedremoteaccess
