// Chat between reference viewers on a real RFB server and the test's end of
// the user-interface channel "Ui" over a socket pair.
#include "libs/chat/SModuleChat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/chat/ChatMessages.h"
#include "libs/score/TestCore_test.h"
#include "tools/refviewer/ChatClient.h"

namespace chat {
namespace {

// Session rights for viewer(). The two strings differ in "h" alone, so a difference between two
// such viewers comes from that right.
constexpr const char* kChatter = "skpcqh";
constexpr const char* kNoChat = "skpcq";

// The core the module under test talks to. It records the setExtension() calls in order and passes
// them on to the real server, so a test can check both what the module asked for and what viewers
// then find.
struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    calls.emplace_back(ext, enable);
    if (server) server->setExtension(ext, enable);
  }
  std::vector<std::pair<rfb::SExtension*, bool>> calls;
};

// A socket transport is named after its descriptor, which varies.
std::string anyFd(const std::string& name) {
  // Searching from position 0 backwards can match only at the start, so this is a prefix test:
  // "<fd12>" becomes "<fd>", while the empty name of a connection without transport stays empty.
  return name.rfind("<fd", 0) == 0 ? "<fd>" : name;
}

// The user interface's end of "Ui": what the server sends, one line each.
struct UiEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  UiEnd() {
    ipc = &channel;
    for (const char* name : {"ChatUi", "ChatStart", "ChatMsg", "ChatConn"})
      channel.addReader(name, this);
  }
  ~UiEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override {}
  // Turns a message into a line such as "ChatConn 1 (anonymous)|<fd>", reading the fields in the
  // order in which SModuleChat writes them. "ChatStart" has no fields, so its line is the bare
  // name.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string line = name;
    if (!std::strcmp(name, "ChatUi")) {
      line += " " + std::to_string(in.readU8());
    } else if (!std::strcmp(name, "ChatMsg")) {
      std::string user = in.readString8(false).c_str();
      std::string peer = anyFd(in.readString8(false).c_str());
      // The full text is kept in texts, because the line in got shows it only up to 40 bytes and
      // says "long" beyond that.
      texts.emplace_back(in.readString(4096, false).c_str());
      line += " " + user + "|" + peer + "|" + (texts.back().size() > 40 ? "long" : texts.back());
    } else if (!std::strcmp(name, "ChatConn")) {
      line += " " + std::to_string(in.readU8());
      std::string user = in.readString8(false).c_str();
      line += " " + user + "|" + anyFd(in.readString8(false).c_str());
    }
    got.push_back(line);
    return true;
  }
  void say(const char* name, int byte) {
    rdr::FramedOutStream& os = channel.writeMsg(name);
    os.writeU8(uint8_t(byte));
    os.endMsg(true);
  }
  // Writes the size and the bytes as given, without a limit, so that tests can send more than the
  // server keeps.
  void sayText(const std::string& text) {
    rdr::FramedOutStream& os = channel.writeMsg("ChatSend");
    os.writeU32(uint32_t(text.size()));
    os.writeBytes(text.data(), int(text.size()));
    os.endMsg(true);
  }
  io::MsgIpc channel{this, "Ui"};
  std::vector<std::string> got;
  std::vector<std::string> texts;
};

// Counts the test's "ping"s on the server's end: everything the user
// interface sent before has been read by then.
struct Pings : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream&, io::MsgIpc*) override {
    count++;
    return true;
  }
  int count = 0;
};

// A connection of no server: no session, no transport.
struct BareConnection : rfb::Connection {};

// Puts a module between a real server and the test's own user interface. serverUi is the module's
// end of the socket pair and ui.channel the test's end; both run on the fixture's event loop, so a
// test must let that loop run before it looks at what arrived. Tests call start() first and then
// connect viewers.
class ChatTest : public svr::test::ServerTest {
 protected:
  ChatTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverUi.ioAccept(new io::FdIo(fds[0], true, false));
    ui.channel.ioAccept(new io::FdIo(fds[1], true, false));
    // Must be set before start(): the module takes its channel from the core once, in its
    // constructor, and registers its readers there.
    core.uiIpc = &serverUi;
    core.server = server.get();
    serverUi.addReader("ping", &pings);
  }
  ~ChatTest() override {
    serverUi.removeReader(&pings);
    // The module's destructor calls the core and writes to serverUi, so it goes while both are
    // still there.
    module.reset();
    // EnableChat is one object for the whole process. Without this, a test that switched it off
    // would change the tests after it.
    enableChatParam().unsetParam(plat::kPriorityPreference, true);
  }
  void start() {
    module = std::make_unique<SModuleChat>(&core);
    // The constructor does not offer the extension; this call does. A viewer connected before it
    // would not find "Chat".
    module->updateStatus(&core);
    // Shows that the channel works. The line stays in ui.got, so tests that compare all lines
    // clear it or take it out first.
    waitUi("ChatUi 1");
  }
  // A viewer past the handshake with these rights that has enabled "Chat".
  std::unique_ptr<refviewer::Viewer> viewer(const char* perms, bool enable = true) {
    // Set before connecting, so that the new viewer's session gets these rights.
    sessions.perms = perms;
    auto v = connected();
    if (enable) {
      EXPECT_EQ(step([&] { v->enableExtension("Chat", true); }), "");
    }
    // After the round trip the server has handled the enabling, and a window state sent in answer
    // has been read by the viewer.
    roundTripped(*v);
    return v;
  }
  void roundTripped(refviewer::Viewer& v) {
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
  }
  // The "Chat" messages the viewer has read, described, and forgets them.
  static std::vector<std::string> taken(refviewer::Viewer& v) {
    std::vector<std::string> out;
    auto& msgs = v.extensionMessages();
    // i moves on only past messages of other extensions: after an erase the next message has
    // already slid into place i.
    for (size_t i = 0; i < msgs.size();) {
      if (msgs[i].name != "Chat") {
        i++;
        continue;
      }
      out.push_back(
          refviewer::ChatClient::describe(refviewer::ChatClient::decode(msgs[i].payload)));
      msgs.erase(msgs.begin() + long(i));
    }
    return out;
  }
  // The "Chat" messages up to the line "mark" of the user interface, which
  // it sends now: everything it sent before has been handled by then.
  std::vector<std::string> untilMark(refviewer::Viewer& v) {
    // The mark takes the way of any desktop line, so it arrives only at a viewer with "h" and
    // while EnableChat is on. For another viewer toMark() would wait in vain.
    ui.sayText("mark");
    return toMark(v);
  }
  // The same for a mark already sent.
  std::vector<std::string> toMark(refviewer::Viewer& v) {
    std::vector<std::string> out;
    EXPECT_EQ(step([&] {
                for (;;) {
                  out.push_back(refviewer::ChatClient::describe(
                      refviewer::ChatClient::decode(v.nextExtensionMessage("Chat"))));
                  if (out.back() == "chat text mark") break;
                }
              }),
              "");
    // The mark is taken off so that callers compare only what came before it. When the step
    // failed, the last entry may be something else, or there may be none, hence the check.
    if (!out.empty() && out.back() == "chat text mark") out.pop_back();
    return out;
  }
  // Searches all of ui.got, so a line left from earlier satisfies it at once. Clear ui.got first
  // when a new one is meant.
  void waitUi(const std::string& line) {
    EXPECT_TRUE(iotest::runUntil(mgr, [&] {
      return std::find(ui.got.begin(), ui.got.end(), line) != ui.got.end();
    })) << line;
  }
  // The user interface's lines since the last call, up to `line`, which
  // must come.
  std::vector<std::string> uiUntil(const std::string& line) {
    waitUi(line);
    std::vector<std::string> out;
    // The swap also empties ui.got, so the next call returns newer lines only.
    out.swap(ui.got);
    return out;
  }
  std::string sendLine(refviewer::Viewer& v, const std::string& text) {
    return step([&] {
      v.sendExtensionMsg("Chat", refviewer::ChatClient::encodeText(text));
      // The round trip shows that the server has read the line, not that the user interface has:
      // callers still wait with uiUntil().
      svr::test::roundTrip(v);
    });
  }

  // Until the server has read everything the user interface sent.
  void uiRead() {
    // Compared with the count before, not with a fixed number, so uiRead() works any number of
    // times in a test.
    int before = pings.count;
    ui.channel.writeMsg("ping").endMsg(true);
    EXPECT_TRUE(iotest::runUntil(mgr, [&] { return pings.count > before; }));
  }

  io::MsgIpc serverUi{nullptr, "Ui"};
  Pings pings;
  UiEnd ui;
  ServerCore core;
  std::unique_ptr<SModuleChat> module;
};

TEST_F(ChatTest, WindowStateReachesChattersAndFocusNeedsARunningWindow) {
  start();
  auto chatter = viewer(kChatter);
  auto other = viewer(kNoChat);
  struct Case {
    const char* name;
    int value;
    uint32_t state;
    // What the chatter is sent: a state line or nothing.
    const char* sent;
  };
  // The rows build on each other, as one module keeps its state through all of them. Focus adds 1
  // to a running window's 2, giving 3. Closing the window in state 3 gives 0, not 1, and reopening
  // it gives 2, so the old focus does not come back.
  const Case cases[] = {
      {"ChatFocus", 1, 0, nullptr},
      {"ChatRunning", 1, 2, "chat state 2"},
      {"ChatRunning", 1, 2, nullptr},
      {"ChatFocus", 1, 3, "chat state 3"},
      {"ChatFocus", 1, 3, nullptr},
      {"ChatFocus", 0, 2, "chat state 2"},
      {"ChatFocus", 1, 3, "chat state 3"},
      // Focus goes with the window.
      {"ChatRunning", 0, 0, "chat state 0"},
      {"ChatFocus", 0, 0, nullptr},
      {"ChatRunning", 1, 2, "chat state 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    ui.say(c.name, c.value);
    std::vector<std::string> expected;
    if (c.sent) expected.push_back(c.sent);
    // The mark makes an empty list mean something: had a state been sent for this row, it would
    // have come before the mark.
    EXPECT_EQ(untilMark(*chatter), expected);
    EXPECT_EQ(module->extension().state(), c.state);
  }
  // The user interface gone: the window with it.
  module->uiConnected(false);
  // uiConnected() was called directly and not over the channel, so no mark is needed: one round
  // trip brings in what it sent.
  roundTripped(*chatter);
  // The last row left the window running, so this is a change and is sent. From state 0 setBit()
  // would have kept silent.
  EXPECT_EQ(taken(*chatter), std::vector<std::string>{"chat state 0"});

  // Neither the state nor the marks reach a viewer without "h".
  roundTripped(*other);
  EXPECT_TRUE(taken(*other).empty());
}

TEST_F(ChatTest, AViewerEnablingChatLearnsARunningWindowAtOnce) {
  start();
  auto early = viewer(kChatter);
  EXPECT_TRUE(taken(*early).empty()) << "no window, nothing to say";
  ui.say("ChatRunning", 1);
  // This viewer is already in conns_ and hears of the change through setBit().
  EXPECT_EQ(untilMark(*early), std::vector<std::string>{"chat state 2"});

  auto late = viewer(kChatter);
  // Nothing changes while this viewer joins, so its line comes from peerExtensionEnabled(), which
  // sends the current state.
  EXPECT_EQ(taken(*late), std::vector<std::string>{"chat state 2"});
  // A viewer that has not enabled "Chat" is not told at once.
  auto silent = viewer(kChatter, false);
  EXPECT_TRUE(taken(*silent).empty());
}

TEST_F(ChatTest, ViewerLinesReachTheUserInterfaceOnlyFromChatters) {
  start();
  auto chatter = viewer(kChatter, true);
  auto other = viewer(kNoChat, true);
  // Drops "ChatUi 1" and the joins of both viewers, since the lines are compared exactly below.
  ui.got.clear();
  // As long as SChatExtension::kMaxText allows: one byte more would end the viewer, as the next
  // test shows.
  const std::string exact(1024, 'x');
  struct Case {
    const char* what;
    refviewer::Viewer* from;
    std::string payload;
    // The user interface's line, or none.
    const char* got;
  };
  // A "mark" line follows each payload. Where got is null the mark must come alone, which shows
  // that the payload was ignored and not merely late. The unknown code 7 is such a case: it is
  // skipped and the viewer stays connected.
  const Case cases[] = {
      {"a line", chatter.get(), refviewer::ChatClient::encodeText("hello"),
       "ChatMsg (anonymous)|<fd>|hello"},
      {"1024 bytes", chatter.get(), refviewer::ChatClient::encodeText(exact),
       "ChatMsg (anonymous)|<fd>|long"},
      {"open the window", chatter.get(), refviewer::ChatClient::encodeOpen(), "ChatStart"},
      {"unknown code", chatter.get(), std::string("\x07", 1), nullptr},
      {"without h", other.get(), refviewer::ChatClient::encodeText("denied"), nullptr},
      {"open without h", other.get(), refviewer::ChatClient::encodeOpen(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(step([&] {
                c.from->sendExtensionMsg("Chat", c.payload);
                c.from->sendExtensionMsg("Chat", refviewer::ChatClient::encodeText("mark"));
                svr::test::roundTrip(*c.from);
              }),
              "");
    // A viewer without "h" never gets its mark through: the chatter's
    // follows.
    if (c.from == other.get()) {
      ASSERT_EQ(sendLine(*chatter, "mark"), "");
    }
    std::vector<std::string> lines = uiUntil("ChatMsg (anonymous)|<fd>|mark");
    // Nothing is sent after the mark, so it is the last line and can be taken off.
    lines.pop_back();
    std::vector<std::string> expected;
    if (c.got) expected.push_back(c.got);
    EXPECT_EQ(lines, expected);
  }
  // The line in got said only "long"; here all 1024 bytes are compared.
  EXPECT_NE(std::find(ui.texts.begin(), ui.texts.end(), exact), ui.texts.end()) << "whole";
}

TEST_F(ChatTest, ABadMessageEndsOnlyThatViewer) {
  start();
  auto good = viewer(kChatter);
  // One text is a single byte over the limit of 1024. The other payload is empty, so it lacks even
  // the code byte that processMsg() reads first.
  const std::string bad[] = {refviewer::ChatClient::encodeText(std::string(1025, 'y')),
                             std::string()};
  for (const std::string& payload : bad) {
    SCOPED_TRACE(payload.size());
    auto v = viewer(kChatter);
    // Cleared after the viewer has joined, so that the comparison below starts with its leaving.
    ui.got.clear();
    std::string end;
    EXPECT_EQ(step([&] {
                v->sendExtensionMsg("Chat", payload);
                end = svr::test::closedWith(*v);
              }),
              "");
    EXPECT_FALSE(end.empty());
    // The other viewer can still chat, and its line is sent after the leave of the closed one,
    // which fixes the order expected next.
    ASSERT_EQ(sendLine(*good, "still here"), "");
    EXPECT_EQ(uiUntil("ChatMsg (anonymous)|<fd>|still here"),
              (std::vector<std::string>{"ChatConn 0 (anonymous)|<fd>",
                                        "ChatMsg (anonymous)|<fd>|still here"}));
  }
}

TEST_F(ChatTest, LeftGoesOutOnlyForViewersThatJoined) {
  start();
  // Removes the "ChatUi 1" of start(), which would otherwise stand before the join.
  ui.got.clear();
  auto v = viewer(kChatter);
  EXPECT_EQ(uiUntil("ChatConn 1 (anonymous)|<fd>"),
            std::vector<std::string>{"ChatConn 1 (anonymous)|<fd>"});
  v.reset();
  EXPECT_EQ(uiUntil("ChatConn 0 (anonymous)|<fd>"),
            std::vector<std::string>{"ChatConn 0 (anonymous)|<fd>"});

  // A connection without a session or transport: named "", never heard.
  SChatExtension& ext = module->extension();
  // It is no SConnection and has no transport, so both names come out empty: the line is "ChatConn
  // 1 |", with nothing on either side of the bar. mayChat() refuses it for the same reason.
  BareConnection bare;
  struct Step {
    bool enable;
    const char* got;
  };
  // The steps run in order on one set of connections: the second enable finds the connection
  // there, and the second disable finds it gone.
  const Step steps[] = {
      {false, nullptr},                           // never joined: no "left"
      {true, "ChatConn 1 |"},  {true, nullptr},   // already in
      {false, "ChatConn 0 |"}, {false, nullptr},  // already gone
  };
  // A real viewer whose lines close off each step, because the step itself may send nothing to
  // wait for.
  auto marker = viewer(kChatter);
  uiUntil("ChatConn 1 (anonymous)|<fd>");
  for (const Step& s : steps) {
    ext.setEnabled(&bare, s.enable);
    ASSERT_EQ(sendLine(*marker, "mark"), "");
    std::vector<std::string> expected;
    if (s.got) expected.push_back(s.got);
    expected.push_back("ChatMsg (anonymous)|<fd>|mark");
    EXPECT_EQ(uiUntil("ChatMsg (anonymous)|<fd>|mark"), expected) << s.enable;
  }
  std::string line = refviewer::ChatClient::encodeText("no session");
  rdr::MemInStream in(line.data(), int(line.size()));
  EXPECT_TRUE(ext.processMsg(in, &bare));
  // mayChat() is asked before the code byte is read, so the stream has not moved.
  EXPECT_EQ(in.pos(), 0) << "nothing read";
}

TEST_F(ChatTest, EnableChatFollowsTheStatusUpdates) {
  start();
  SChatExtension* ext = &module->extension();
  ASSERT_FALSE(core.calls.empty());
  EXPECT_EQ(core.calls.back(), std::make_pair(static_cast<rfb::SExtension*>(ext), true));
  auto before = viewer(kChatter);
  EXPECT_EQ(before->serverExtensions().count("Chat"), 1u);

  enableChatParam().setParam(false, plat::kPriorityPreference);
  // Setting the parameter calls nobody: the last recorded call is still the one from start().
  EXPECT_EQ(core.calls.back().second, true) << "not before the next update";
  module->updateStatus(&core);
  EXPECT_EQ(core.calls.back(), std::make_pair(static_cast<rfb::SExtension*>(ext), false));
  waitUi("ChatUi 0");
  auto after = viewer(kChatter);
  // The server no longer offers the extension to a viewer that connects now.
  EXPECT_EQ(after->serverExtensions().count("Chat"), 0u);

  enableChatParam().setParam(true, plat::kPriorityPreference);
  module->updateStatus(&core);
  waitUi("ChatUi 1");
  // Needed for the last wait: the "ChatUi 0" of the earlier switching off is still in ui.got and
  // would satisfy it without the destructor having sent anything.
  ui.got.clear();
  module.reset();
  // The module is gone, so ext is compared as an address and not followed.
  EXPECT_EQ(core.calls.back(), std::make_pair(static_cast<rfb::SExtension*>(ext), false));
  waitUi("ChatUi 0");
}

TEST_F(ChatTest, TheDesktopUsersLineReachesEveryChatterCutAtAWholeCharacter) {
  start();
  auto a = viewer(kChatter);
  auto b = viewer(kChatter);
  auto other = viewer(kNoChat);
  std::string accents;
  // 550 characters of two bytes make 1100 bytes, which is over the limit of 1024.
  for (int i = 0; i < 550; i++) accents += "\xc3\xa9";
  struct Case {
    std::string sent;
    std::string got;
  };
  // 1024 is even, so the cut through the accents falls between two characters and keeps 512 whole
  // ones. The 3000 bytes of "z" show the same limit for one-byte characters.
  const Case cases[] = {
      {"hi there", "chat text hi there"},
      {accents, "chat text " + accents.substr(0, 1024)},
      {std::string(3000, 'z'), "chat text " + std::string(1024, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    ui.sayText(c.sent);
    ui.sayText("mark");
    // One mark was sent and goes to both viewers, so this uses toMark(): untilMark() would send a
    // second one, which the other viewer would find in its way.
    for (refviewer::Viewer* v : {a.get(), b.get()}) {
      std::vector<std::string> got = toMark(*v);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].size(), c.got.size());
      // A plain comparison inside EXPECT_TRUE, so a mismatch does not print both long texts; the
      // line above already tells a wrong length.
      EXPECT_TRUE(got[0] == c.got);
    }
  }
  roundTripped(*other);
  EXPECT_TRUE(taken(*other).empty());

  // Off: the desktop user's lines stay here too.
  enableChatParam().setParam(false, plat::kPriorityPreference);
  // There is no updateStatus() here, so the extension is still offered and the viewers are still
  // joined. What stops the line is the check of EnableChat in readMsg().
  ui.sayText("unheard");
  // Must come before the parameter is switched on again: readMsg() looks at it when it handles the
  // line, so a line still on its way would be sent after all.
  uiRead();
  enableChatParam().setParam(true, plat::kPriorityPreference);
  // Only the mark arrives, so the earlier line was dropped and not kept for later.
  EXPECT_TRUE(untilMark(*a).empty());
}

TEST(ChatMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = chatMessages(&count);
  loc::test::expectConsistentCatalogue(texts, count, "chat_");
  // Makes sure that the texts can be looked up when this test runs alone. After an earlier call it
  // only counts, so the order of the tests does not matter.
  registerChatTranslations();
  struct Case {
    const char* locale;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"en_US", "chat_param_enable", "Allow connected users to chat."},
      {"en_US", "chat_permission_desc", "Chat with other users"},
      {"de_DE", "chat_permission_desc", "Mit anderen Benutzern chatten"},
      {"fr_FR", "chat_cchatgui_send", "Envoyer"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the locale of a row is set for that row's lookup.
    loc::LocaleSetter locale(c.locale);
    EXPECT_STREQ(loc::Localize::instance().translateIfPresent(c.key, true), c.text) << c.key;
  }
  EXPECT_STREQ(enableChatParam().getName(), "EnableChat");
  // On by default. This holds after the tests above too, because their fixture unsets the
  // parameter at its end.
  EXPECT_TRUE(bool(enableChatParam()));
}

}  // namespace
}  // namespace chat
