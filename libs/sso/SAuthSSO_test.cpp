// Method 4 against a scripted acceptor: the messages in both directions,
// the outcome handed to the connection, and the reply a 16-bit length cannot
// carry.
#include "libs/sso/SAuthSSO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/sso/ScriptedAcceptor_test.h"
#include "libs/sso/unix/TestKdc_test.h"

namespace sso {
namespace {

using test::attempt;
using test::be16;
using test::replyOf;
using test::str8;
using test::TokenStep;

// The connection as the method sees it: input fed by the test, each message
// kept whole.
class MsgConn : public kqauth::SConn {
 public:
  MsgConn() : in(nullptr) {}
  const std::vector<plat::String>& backends() override { return names; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  io::Io* getIo() override { return nullptr; }
  kqauth::SSession* getSession() override { return session.get(); }
  void authClose(const rfb::ConnClose&) override {}
  void authCloseEx(const plat::Exception&) override {}
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  rdr::InStream* getInStream() override { return &in; }
  // Each message gets a fresh buffer, which endMsg copies into msgs as one string. The type is
  // checked here and is not part of the recorded bytes, so expected messages hold the payload
  // alone.
  rdr::OutStream* startMsg(int type) override {
    EXPECT_EQ(type, 24);
    out = std::make_unique<rdr::MemOutStream>();
    return out.get();
  }
  void endMsg(bool) override {
    msgs.emplace_back(reinterpret_cast<const char*>(out->data()), size_t(out->length()));
  }
  // Filled only by the method under test, so a non-null session proves that the outcome reached
  // the connection.
  void sessionReady(std::unique_ptr<kqauth::SSession> s) override { session = std::move(s); }

  rdr::MemIoStream in;
  std::unique_ptr<rdr::MemOutStream> out;
  std::vector<std::string> msgs;
  std::unique_ptr<kqauth::SSession> session;
  std::vector<plat::String> names;
  io::IoFlag flags;
};

// One scripted exchange: the acceptor uses up one step per token it is given, and expected lists
// the server's messages in order. A viewer token of 0xFFFF reaches no acceptor and so needs no
// step.
struct MethodCase {
  const char* name;
  std::vector<std::string> packages;
  std::vector<TokenStep> steps;
  // Viewer tokens (u16 length and bytes, or 0xFFFF) sent one by one.
  std::vector<std::string> tokens;
  bool stopOnFailure;
  std::vector<std::string> expected;
  bool succeeded;
};

// token(3) is the bytes 00 03 followed by "kkk"; token(0) is the two length bytes alone.
std::string token(int n) {
  return be16(n) + std::string(size_t(n), 'k');
}

TEST(SAuthSSOTest, Exchanges) {
  kqauth::test::useEnglishAndAllLetters();
  const std::string a = attempt("Kerberos", "HOST/test");
  // The closing message is one zero byte and success is two, a 16-bit zero length, so comparing
  // whole strings tells them apart.
  const std::string fail = be16(0xFFFF), none = std::string(1, '\0'), ok = be16(0);
  TokenStep session = test::sessionStep("alice"), replyAndSession = test::sessionStep("alice", 40);
  TokenStep more = test::replyStep(12), longest = test::replyStep(65534);
  // A named type makes the acceptor throw an exception of that type, which counts as an outright
  // refusal; the empty type throws a plain exception, after which the next package is tried.
  TokenStep denied = test::failStep("AuthDenied"), retryable = test::failStep("");
  TokenStep unauthorised = test::sessionStep("bob", 0, false);
  TokenStep tooLong = test::sessionStep("alice", 65535);
  // Listing "Kerberos" twice gives two candidates, which shows whether a failure stops the method.
  // With stopOnFailure set, a denial gives attempt, 0xFFFF and the closing zero; without it the
  // second attempt follows the 0xFFFF and can still succeed.
  MethodCase cases[] = {
      {"no package in common", {"NTLM", "kerberos"}, {}, {}, true, {none}, false},
      {"no package at all", {}, {}, {}, true, {none}, false},
      {"reply, then completion",
       {"Kerberos"},
       {more, replyAndSession},
       {token(30), token(5)},
       true,
       {a, replyOf(12), replyOf(40), ok},
       true},
      {"a refusal stops",
       {"Kerberos", "Kerberos"},
       {denied},
       {token(3)},
       true,
       {a, fail, none},
       false},
      {"a refusal goes on when asked",
       {"Kerberos", "Kerberos"},
       {denied, session},
       {token(3), token(4)},
       false,
       {a, fail, a, ok},
       true},
      {"a retryable failure goes on",
       {"Kerberos", "Kerberos"},
       {retryable, session},
       {token(3), token(4)},
       true,
       {a, fail, a, ok},
       true},
      {"the viewer gives up", {"Kerberos"}, {}, {be16(0xFFFF)}, true, {a, none}, false},
      {"an unauthorised user is refused",
       {"Kerberos"},
       {unauthorised},
       {token(2)},
       true,
       {a, fail, none},
       false},
      {"a reply of 65535 bytes fails the attempt",
       {"Kerberos"},
       {tooLong},
       {token(2)},
       true,
       {a, fail, none},
       false},
      {"a reply of 65534 bytes is sent",
       {"Kerberos"},
       {longest, session},
       {token(2), token(0)},
       true,
       {a, replyOf(65534), ok},
       true},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedSetting stop(stopSsoIfAuthPackageFailsParam(), c.stopOnFailure ? "1" : "0");
    test::ScriptedFactory acceptors;
    acceptors.steps.assign(c.steps.begin(), c.steps.end());
    MsgConn conn;
    SAuthSSO method(&conn, &acceptors);
    std::string list = be16(int(c.packages.size()));
    for (const std::string& p : c.packages) list += str8(p);
    conn.in.writeBytes(list.data(), int(list.size()));
    conn.in.flush();
    // One call is enough for the package list: it also sends the first attempt, or finishes the
    // method when nothing matches.
    method.processMsg();
    for (const std::string& t : c.tokens) {
      // Each token arrives in two pieces.
      size_t half = t.size() / 2;
      // The cut falls in different places. token(3) has 5 bytes, so the first piece is just the
      // length; token(30) has 32, so 14 token bytes come along with it; token(0) and 0xFFFF are
      // split inside the length itself.
      conn.in.writeBytes(t.data(), int(half));
      conn.in.flush();
      while (method.processMsg() && !method.isDone()) {
      }
      conn.in.writeBytes(t.data() + half, int(t.size() - half));
      conn.in.flush();
      // A finished method returns true from each further call, so without the isDone() test this
      // loop would never end.
      while (!method.isDone() && method.processMsg()) {
      }
    }
    // Has to be fatal, because the loop below indexes msgs by the expected count.
    ASSERT_EQ(conn.msgs.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++)
      EXPECT_EQ(conn.msgs[i], c.expected[i]) << "message " << i;
    EXPECT_TRUE(method.isDone());
    EXPECT_EQ(method.hasSucceeded(), c.succeeded);
    EXPECT_EQ(conn.session != nullptr, c.succeeded);
  }
}

}  // namespace
}  // namespace sso
