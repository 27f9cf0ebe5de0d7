/*
 * Connects two server databases with their mirrors through a socket pair in one process, so
 * changes cross the channel in their real message form. A typical test changes the server side
 * through an Owner, calls settle() to let both ends handle the messages, and then compares the
 * mirror's tree or the observer's call count. Without settle() the mirror would still show its
 * earlier state. The event tests do the same with StatusEventDb, and the last test checks
 * StatusEvent without a channel.
 */
#include "libs/score/StatusDb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/StatusEventDb.h"

namespace score {
namespace {

// The names of a node's children, in order.
std::string childNames(const StatusDb::Node* n) {
  std::string out;
  // Tells a missing node apart from one without children, which gives "".
  if (!n) return "<none>";
  for (const auto& c : n->children()) out += std::string(out.empty() ? "" : ",") + c->getName();
  return out;
}

struct CountingObserver : StatusDb::Observer {
  void statusDbChanged(StatusDb*) override { calls++; }
  int calls = 0;
};

// The server's databases on one end of a channel, the user interface's
// mirrors on the other.
class StatusDbTest : public ::testing::Test {
 protected:
  StatusDbTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    mirrorInfo.registerObserver(&observer, true);
  }
  // Both ends have exchanged everything written so far.
  void settle() {
    // A fixed number of rounds and no wait for a condition, so tests that expect nothing to arrive
    // finish as well.
    for (int i = 0; i < 5; i++) mgr.processEvents(5);
  }
  StatusDb::Node* publish(StatusDb::Owner& owner, const char* path, uint32_t order,
                          const char* text = nullptr) {
    // Replaces any node of the same name. The text is set before publish() because the message
    // carries the node as it is at that moment.
    StatusDb::Added a = owner.addNode(path, order, true);
    if (text) a.node->setText(text);
    a.publish();
    return a.node;
  }

  // Declared ahead of the databases and so destroyed after them, since a mirror's destructor still
  // unregisters from its channel.
  io::FdSelectManager mgr;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  StatusDb info{"Info", &serverIpc, false};
  StatusEventDb events{&serverIpc, false};
  StatusDb mirrorInfo{"Info", &uiIpc, true};
  StatusEventDb mirrorEvents{&uiIpc, true};
  CountingObserver observer;
};

TEST_F(StatusDbTest, NestedPathsReachTheMirrorUnderTheirParents) {
  StatusDb::Owner owner(&info);
  // Parents come first, because addNode throws when the parent is missing.
  publish(owner, "Dgn", 0);
  publish(owner, "Dgn/Server", 0);
  StatusDb::Node* enc = publish(owner, "Dgn/Server/Enc", 3, "AES");
  // Set after the node was published, so only the sendAll below carries it across. Its 10050
  // characters arrive as 10000.
  enc->setAttr("long", std::string(StatusDb::kMaxValue + 50, 'x').c_str());
  info.sendAll();
  settle();
  StatusDb::Node* got = mirrorInfo.findNode("Dgn/Server/Enc");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->getAttr("text"), "AES");
  EXPECT_EQ(got->getOrder(), 3u);
  // The value is sent cut, and the mirror accepts the cut form.
  EXPECT_EQ(std::string(got->getAttr("long")).size(), size_t(StatusDb::kMaxValue));
  for (const char* bad : {"Dgn//Enc", "/Dgn", "Dgn/", "Nothing", "Dgn/Server/Enc/More"})
    EXPECT_EQ(mirrorInfo.findNode(bad), nullptr) << bad;
  EXPECT_EQ(mirrorInfo.findNode(""), &mirrorInfo.root());
  EXPECT_THROW(owner.addNode("Missing/Leaf", 0, true), plat::Exception);
}

TEST_F(StatusDbTest, ChildrenStaySortedAndReplaceOnlyWhenAsked) {
  StatusDb::Owner a(&info), b(&info);
  StatusDb::Node* root = &info.root();
  root->addChild("one", 1, &a, true);
  root->addChild("five", 5, &a, true);
  root->addChild("nine", 9, &a, true);
  root->addChild("new5", 5, &b, true);
  // "new5" has the same order as "five" and goes in front of it.
  EXPECT_EQ(childNames(root), "one,new5,five,nine");

  // Without replace, the order 7 and the owner b have no effect on the node already there.
  StatusDb::Node* kept = root->addChild("five", 7, &b, false);
  EXPECT_EQ(kept->getOrder(), 5u);
  EXPECT_EQ(kept->getOwner(), &a);
  EXPECT_EQ(childNames(root), "one,new5,five,nine");

  // Replacing moves the node: with order 10 it now follows "nine".
  StatusDb::Node* replaced = root->addChild("five", 10, nullptr, true);
  EXPECT_EQ(replaced->getOrder(), 10u);
  EXPECT_EQ(replaced->getOwner(), nullptr);  // the root's owner
  EXPECT_EQ(childNames(root), "one,new5,nine,five");
}

TEST_F(StatusDbTest, AnOwnerRemovesOnlyWhatItAdded) {
  auto outer = std::make_unique<StatusDb::Owner>(&info);
  auto inner = std::make_unique<StatusDb::Owner>(&info);
  publish(*outer, "Dgn", 0);
  publish(*inner, "Dgn/Inner", 0);
  publish(*outer, "Dgn/Outer", 1);
  publish(*inner, "Top", 0);
  settle();
  EXPECT_EQ(childNames(mirrorInfo.findNode("Dgn")), "Inner,Outer");

  // "Dgn" belongs to the outer owner, so clear() goes through it and takes only "Inner" from
  // below, along with "Top".
  inner->clear();
  settle();
  EXPECT_EQ(childNames(&info.root()), "Dgn");
  EXPECT_EQ(childNames(mirrorInfo.findNode("Dgn")), "Outer");
  EXPECT_EQ(childNames(&mirrorInfo.root()), "Dgn");

  outer->removeNode("Dgn/Outer");
  // A path that does not exist is ignored without an exception.
  outer->removeNode("No/Such");
  settle();
  EXPECT_EQ(childNames(mirrorInfo.findNode("Dgn")), "");

  publish(*inner, "Dgn/Again", 0);
  outer.reset();  // the subtree goes with the outer node
  settle();
  EXPECT_EQ(childNames(&info.root()), "");
  EXPECT_EQ(childNames(&mirrorInfo.root()), "");
}

TEST_F(StatusDbTest, TheMirrorRedrawsOnceWhenNotificationsComeBack) {
  StatusDb::Owner owner(&info);
  // Sent on the same channel ahead of the changes, so the mirror is already holding back its
  // observers when they arrive.
  info.enableNotify(false);
  publish(owner, "a", 0);
  publish(owner, "b", 0);
  owner.removeNode("a");
  settle();
  EXPECT_EQ(observer.calls, 0);
  // Two additions and one removal have left a single pending mark, which explains the single call
  // after notifications return.
  EXPECT_TRUE(mirrorInfo.changePending());
  info.enableNotify(true);
  settle();
  EXPECT_EQ(observer.calls, 1);

  // Nothing pending: turning them on again calls no one.
  info.enableNotify(true);
  settle();
  EXPECT_EQ(observer.calls, 1);
  publish(owner, "c", 0);
  settle();
  EXPECT_EQ(observer.calls, 2);
}

// The user-interface process may belong to another user: what it sends as
// status changes never reaches the server's own trees.
TEST_F(StatusDbTest, TheServerIgnoresStatusMessagesFromTheUserInterface) {
  StatusDb::Owner owner(&events);
  // Added before the observer is registered, so the count of 0 below covers only what the other
  // end sends.
  makeStatusEvent(owner, StatusEvent("Real", 1, "t", "d", "s"));
  CountingObserver serverObserver;
  events.registerObserver(&serverObserver, true);

  StatusDb::Owner uiOwner(&mirrorEvents);
  StatusDb::Node bogus("Bogus", 9, nullptr);
  bogus.setAttr("recovery", "77");
  // Calling sendAdd directly writes an Add message without touching the mirror's own tree. The
  // Remove and Notify messages are written by hand under the names the server's event database
  // uses.
  mirrorEvents.sendAdd("", &bogus);
  rdr::FramedOutStream& rem = uiIpc.writeMsg("statusEventDbRem");
  rem.writeString8("Real");
  rem.endMsg(true);
  rdr::FramedOutStream& off = uiIpc.writeMsg("statusEventDbNotify");
  off.writeU8(0);
  off.endMsg(true);
  settle();

  EXPECT_EQ(childNames(&events.root()), "Real");
  EXPECT_TRUE(events.notificationsOn());
  EXPECT_EQ(serverObserver.calls, 0);
  EXPECT_EQ(events.getAllEvents().size(), 1u);
  // The ignored messages do not cost the connection either.
  EXPECT_TRUE(serverIpc.isConnected());
  // The observer is a local that dies before the database, so it has to be taken out of the set.
  events.registerObserver(&serverObserver, false);
}

// A mirror keeps only events it can read back.
TEST_F(StatusDbTest, TheMirrorRefusesEventsItCouldNotRead) {
  struct Case {
    const char* name;
    uint32_t severity;
    const char* recovery;
    const char* resolver;
    const char* flags;
    bool kept;
  };
  // The node's order carries the severity, and 3 is refused. Recovery 5 is kept without a
  // resolver, while 2 with an empty resolver is not. "3z" fails because the flags must be a whole
  // number.
  const Case cases[] = {
      {"Plain", 2, nullptr, nullptr, nullptr, true},
      {"Resolved", 0, "1", "Fix", "0", true},
      {"Page", 1, "5", nullptr, nullptr, true},
      {"BadSeverity", 3, nullptr, nullptr, nullptr, false},
      {"BadRecovery", 0, "6", nullptr, nullptr, false},
      {"NotNumber", 0, "x1", nullptr, nullptr, false},
      {"Negative", 0, "-1", nullptr, nullptr, false},
      {"NoResolver", 0, "2", "", nullptr, false},
      {"BadFlags", 0, "3", "p", "3z", false},
  };
  for (const Case& c : cases) {
    StatusDb::Node n(c.name, c.severity, nullptr);
    if (c.recovery) n.setAttr("recovery", c.recovery);
    if (c.resolver) n.setAttr("resolver", c.resolver);
    if (c.flags) n.setAttr("recFlags", c.flags);
    // Sent without being added to the server's tree, so only the mirror's check decides what is
    // kept.
    events.sendAdd("", &n);
  }
  settle();
  for (const Case& c : cases) EXPECT_EQ(mirrorEvents.findNode(c.name) != nullptr, c.kept) << c.name;
  // Everything kept reads back without tripping an assertion.
  EXPECT_EQ(mirrorEvents.getAllEvents().size(), 3u);
}

TEST_F(StatusDbTest, EventsRoundTripWithTheirRecovery) {
  StatusDb::Owner owner(&events);
  makeStatusEvent(owner, StatusEvent("Warn", StatusEvent::kWarning, "T", "D", "S", 1, "Fixer"));
  makeStatusEvent(owner, StatusEvent("Err1", StatusEvent::kError, "T1", "D1", "S1"));
  makeStatusEvent(owner, StatusEvent("Err2", StatusEvent::kError, "T2", "D2", "S2", 4, "Online"));
  // The same id again replaces the event.
  makeStatusEvent(owner, StatusEvent("Warn", StatusEvent::kInfo, "T", "D", "S", 1, "Fixer"));
  settle();

  int count = -1;
  // The count covers the events at the worst severity: the two errors, not the replaced "Warn",
  // which is now an information event.
  EXPECT_EQ(mirrorEvents.worstSeverity(&count), 2u);
  EXPECT_EQ(count, 2);
  std::unique_ptr<StatusEvent> ev = mirrorEvents.getEvent("Warn");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->severity, 0u);
  EXPECT_STREQ(ev->severityName(), "Info");
  EXPECT_EQ(ev->recovery, 1u);
  EXPECT_STREQ(ev->resolver.c_str(), "Fixer");
  EXPECT_STREQ(ev->solution.c_str(), "S");
  EXPECT_EQ(mirrorEvents.getEvent("Nope"), nullptr);
  EXPECT_EQ(mirrorEvents.getAllEvents().size(), 3u);

  struct Fixer : StatusEventDb::Resolver {
    using Resolver::Resolver;
    void resolve(const char* id) override { ids.push_back(id); }
    std::vector<std::string> ids;
  };
  {
    // Registered under its name for the length of this scope, as the hasResolver checks inside and
    // after it show.
    Fixer fixer(&events, "Fixer");
    EXPECT_TRUE(events.hasResolver("Fixer"));
    // The event was read from the mirror but is resolved on the server's database, which picks the
    // resolver by the name in the event.
    events.resolve(*ev);
    events.resolve(*events.getEvent("Err1"));  // no resolver named
    EXPECT_EQ(fixer.ids, std::vector<std::string>{"Warn"});
  }
  EXPECT_FALSE(events.hasResolver("Fixer"));
  events.resolve(*ev);  // nobody left: nothing happens

  owner.clear();
  settle();
  // An empty database reports severity 0 with a count of 0, so the count is what tells it from one
  // holding information events.
  EXPECT_EQ(mirrorEvents.worstSeverity(&count), 0u);
  EXPECT_EQ(count, 0);
}

TEST(StatusEventTest, RecoveryRules) {
  struct Case {
    ServerMode mode;
    uint32_t recovery;
    uint32_t flags;
    uint32_t expected;
  };
  // Recovery 3 stays 3 in service mode but becomes 2 in the other two modes. The given flags are
  // combined with it, so virtual mode with flags 4 yields 2 + 4 = 6. Recovery 4 adds nothing, and
  // recovery 0 leaves the flags 8 as they are.
  const Case cases[] = {
      {kModeService, 3, 0, 3}, {kModeUser, 3, 0, 2},    {kModeVirtual, 3, 4, 6},
      {kModeService, 4, 0, 0}, {kModeService, 0, 8, 8},
  };
  for (const Case& c : cases) {
    setServerMode(c.mode);
    StatusEvent ev("E", 0, "t", "d", "s", c.recovery, "page", c.flags);
    EXPECT_EQ(ev.recoveryFlags, c.expected) << c.mode << " " << c.recovery;
  }
  // The mode is shared by the whole process, so it is put back for the tests that follow.
  setServerMode(kModeUser);

  // Recovery 1 and 2 both need a resolver name, and an empty one counts as missing.
  for (const char* resolver : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_THROW(StatusEvent("E", 0, "t", "d", "s", 1, resolver), plat::AssertionFail);
    EXPECT_THROW(StatusEvent("E", 0, "t", "d", "s", 2, resolver), plat::AssertionFail);
  }
  // Severity 3 can be constructed and is named "Invalid", although a mirror refuses such an event.
  const char* names[] = {"Info", "Warning", "Error", "Invalid"};
  for (uint32_t sev = 0; sev < 4; sev++)
    EXPECT_STREQ(StatusEvent("E", sev, "", "", "").severityName(), names[sev]);
}

}  // namespace
}  // namespace score
