// The manager's checks that finish later: each named verifier in turn, the
// next one started only once the one before has refused, and the caller
// told once.
#include "kqcore/libs/kqauth/UserPasswdVerifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace kqauth {
namespace {

// Connection stub whose useful parts are the backend list and the I/O flags: every pointer it
// hands out is null, and closes and messages are dropped. The order of names is the order in which
// the tests expect the verifiers to be tried, A before B.
class NamesConn : public SConn {
 public:
  const std::vector<plat::String>& backends() override { return names; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  io::Io* getIo() override { return nullptr; }
  SSession* getSession() override { return nullptr; }
  void authClose(const rfb::ConnClose&) override {}
  void authCloseEx(const plat::Exception&) override {}
  void getSessionId(int* length, const uint8_t** data) override {
    *length = 0;
    *data = nullptr;
  }
  rdr::InStream* getInStream() override { return nullptr; }
  rdr::OutStream* startMsg(int) override { return nullptr; }
  void endMsg(bool) override {}
  void sessionReady(std::unique_ptr<SSession>) override {}

  std::vector<plat::String> names{plat::String("A"), plat::String("B")};
  io::IoFlag flags;
};

enum class Answer { Accept, Refuse, Throw };

// Answers at once or holds its answer until the test releases it.
class HeldVerifier : public UserPasswdVerifier {
 public:
  class Held : public PendingVerify {
   public:
    Held(HeldVerifier* v, UserPasswdVerifyCallback* cb) : v(v), cb(cb) {}
    // The answer is worked out when the result is collected, not when the check is released, so a
    // Throw answer surfaces from takeResult and not from verifyDone.
    std::unique_ptr<SSession> takeResult() override { return v->answer(); }
    HeldVerifier* v;
    UserPasswdVerifyCallback* cb;
  };

  HeldVerifier(const char* name, Answer answer, bool later)
      : name(name), result(answer), later(later) {}
  const char* getName() override { return name; }
  bool needsUserName(SConn*) override { return true; }
  bool needsPassword(SConn*) override { return true; }
  std::unique_ptr<SSession> verify(SConn*, const char*, const char*) override { return answer(); }
  // Counts the start before choosing a path, so started covers both kinds of check. An immediate
  // check is left to the base class; a later one leaves out untouched and returns a Held.
  std::unique_ptr<PendingVerify> startVerify(SConn* conn, const char* user, const char* passwd,
                                             UserPasswdVerifyCallback* cb,
                                             std::unique_ptr<SSession>& out) override {
    started++;
    if (!later) return UserPasswdVerifier::startVerify(conn, user, passwd, cb, out);
    auto p = std::make_unique<Held>(this, cb);
    // A borrowed pointer: ownership leaves with the returned object, so held is usable only while
    // the caller keeps the pending check.
    held = p.get();
    return p;
  }
  std::unique_ptr<SSession> answer() {
    if (result == Answer::Throw) throw plat::Exception("back-end gone");
    if (result == Answer::Refuse) return nullptr;
    return std::make_unique<SSessionWithPerms>("bob", name, Permissions("d"));
  }
  // As the loop would: the held check has its answer.
  void release() {
    // The member is cleared first and h is not touched after the callback, so verifyDone may
    // dispose of this check or start another.
    Held* h = held;
    held = nullptr;
    h->cb->verifyDone();
  }

  const char* name;
  Answer result;
  bool later;
  int started = 0;
  Held* held = nullptr;
};

struct Caller : UserPasswdVerifyCallback {
  void verifyDone() override { calls++; }
  int calls = 0;
};

TEST(UserPasswdVerifierMgrTest, ChecksThatFinishLaterRunInTurn) {
  // bStarted shows whether A's answer let the sequence go on: a refusal gives 1, while an
  // acceptance or an exception gives 0. An exception ends the login and does not fall through to
  // B.
  const struct Case {
    const char* name;
    Answer a;
    bool aLater;
    Answer b;
    bool bLater;
    const char* outcome;  // backend of the session, "refused" or "error"
    int bStarted;
  } cases[] = {
      {"later refusal, next later", Answer::Refuse, true, Answer::Accept, true, "B", 1},
      {"later acceptance", Answer::Accept, true, Answer::Accept, true, "A", 0},
      {"later refusal, next at once", Answer::Refuse, true, Answer::Refuse, false, "refused", 1},
      {"later failure", Answer::Throw, true, Answer::Accept, false, "error", 0},
      {"both at once", Answer::Refuse, false, Answer::Accept, false, "B", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the manager and the pending check, so both verifiers are destroyed after
    // everything that points to them.
    HeldVerifier a("A", c.a, c.aLater), b("B", c.b, c.bLater);
    UserPasswdVerifierMgr mgr;
    mgr.setVerifier(&a, true);
    mgr.setVerifier(&b, true);
    NamesConn conn;
    Caller caller;
    std::unique_ptr<SSession> result;
    std::unique_ptr<PendingVerify> pending = mgr.startVerify(&conn, "bob", "pw", &caller, result);
    // While A is still held, B must not have started, whatever the final count. In the first case
    // this is 0 here and 1 after A's release.
    EXPECT_EQ(b.started, c.aLater ? 0 : c.bStarted);
    // Order matters: releasing A can make the manager start B, whose held pointer is then seen by
    // the next pass. In the first case both passes release something; in the second only A's does.
    for (HeldVerifier* v : {&a, &b}) {
      if (!v->held) continue;
      ASSERT_NE(pending, nullptr);
      EXPECT_EQ(caller.calls, 0);
      v->release();
    }
    EXPECT_EQ(b.started, c.bStarted);
    EXPECT_EQ(caller.calls, pending ? 1 : 0) << "told once, and only when it was pending";
    std::string outcome;
    try {
      // With nothing pending, the session is the one startVerify put in result.
      if (pending) result = pending->takeResult();
      outcome = result ? result->lastBackend() : "refused";
    } catch (const plat::Exception&) {
      outcome = "error";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The guest verifier, while set, is tried first for every login whatever
// the step names; cleared, it takes no part.
TEST(UserPasswdVerifierMgrTest, GuestVerifierGoesFirstOnlyWhileSet) {
  // Both verifiers accept, so the backend name of the session tells which one was asked first.
  HeldVerifier a("A", Answer::Accept, false), guest("GuestAuth", Answer::Accept, false);
  UserPasswdVerifierMgr mgr;
  mgr.setVerifier(&a, true);
  NamesConn conn;
  // Only A is listed, so GuestAuth can be reached only through setGuestVerifier.
  conn.names = {plat::String("A")};
  auto backend = [&] {
    std::unique_ptr<SSession> s = mgr.verify(&conn, "guest", "");
    return std::string(s ? s->lastBackend() : "refused");
  };
  EXPECT_EQ(backend(), "A");
  mgr.setGuestVerifier(&guest);
  EXPECT_EQ(backend(), "GuestAuth");
  mgr.setGuestVerifier(nullptr);
  EXPECT_EQ(backend(), "A");
}

}  // namespace
}  // namespace kqauth
