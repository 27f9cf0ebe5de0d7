// The classic password type against scripted bytes (the response computed
// by the reference viewer's own DES) and against the reference viewer.
#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfbsec/Ra2TestClient_test.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"
#include "tools/refviewer/PasswordAuth.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace rfbsec {
namespace {

const char kBadPassword[] = "Either the username was not recognised, or the password was incorrect";

class FixedBackend : public SSecTypeTvqAuth::Backend {
 public:
  plat::SecureString getPassword(bool) override {
    return password.isNull() ? plat::SecureString() : plat::SecureString(password.c_str());
  }
  std::unique_ptr<kqauth::SSession> createSession() override {
    return std::make_unique<kqauth::SSessionWithPerms>("", "TvqAuth", kqauth::Permissions("d"));
  }
  plat::String password;
};

std::string answer(const std::string& challenge, const std::string& password) {
  std::string r = challenge;
  refviewer::encryptPasswordChallenge(password, reinterpret_cast<uint8_t*>(r.data()));
  return r;
}

// Below 4.1 strings travel as Latin-1 only with Utf8WireAlways off.
class Latin1Wire {
 public:
  explicit Latin1Wire(bool on) : on(on) {
    if (on) rfb::Connection::utf8WireAlways().setParam("0", 50);
  }
  ~Latin1Wire() {
    if (on) rfb::Connection::utf8WireAlways().unsetParam(50, false);
  }

 private:
  bool on;
};

// A connection offered the given types, the password configured; the
// script speaks 3.8 unless a viewer takes over at once.
class ClassicConnection {
 public:
  ClassicConnection(const char* password, std::vector<int> offered = {2}, bool scripted = true) {
    backend.password = plat::String(password);
    s.registry.secTypes = std::move(offered);
    if (!scripted) return;
    s.expect("RFB 004.001\n");
    s.send("RFB 003.008\n");
  }
  // Picks type 2; the challenge.
  std::string choose() {
    s.expect(test::u8(1) + test::u8(2));
    s.send(test::u8(2));
    return s.take(16);
  }

  FixedBackend backend;
  test::Session s{std::vector<int>{}};
  SSecTypeTvqAuthFactory factory{&s.registry, &backend};
};

class TvqAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { kqauth::test::useEnglishAndAllLetters(); }
};

// At 3.8 the password goes on the wire as UTF-8, or as Latin-1 (keying DES
// with 0xE4 for "ä") when Utf8WireAlways is off; only the first 8 bytes count.
TEST_F(TvqAuthTest, ChallengeResponseAtVersion38) {
  struct Case {
    const char* configured;
    std::string typed;  // wire bytes
    bool latin1;
    bool accepted;
  } cases[] = {
      {"secret", "secret", false, true},
      {"secret", "Secret", false, false},
      {"secret", "", false, false},
      {"longpassword", "longpass", false, true},
      {"longpassword", "longpassXYZ", false, true},
      {"p\xC3\xA4sSw\xC3\xB6rd", "p\xE4sSw\xF6rd", true, true},
      {"p\xC3\xA4sSw\xC3\xB6rd", "p\xC3\xA4sSw\xC3\xB6", true, false},
      {"p\xC3\xA4sSw\xC3\xB6rd", "p\xC3\xA4sSw\xC3\xB6", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + std::string(" / ") + c.typed);
    Latin1Wire wire(c.latin1);
    ClassicConnection conn(c.configured);
    test::Session& s = conn.s;
    std::string challenge = conn.choose();
    ASSERT_EQ(challenge.size(), 16u);
    s.split = 5;
    s.send(answer(challenge, c.typed));
    if (c.accepted) {
      s.expect(test::u32(0));
      EXPECT_EQ(s.owner->conn.getState(), rfb::SConnection::kInitialisation);
    } else {
      s.expect(test::u32(1) + test::str32(kBadPassword));
      s.expectClosed();
      EXPECT_EQ(s.owner->conn.getCloseInfo().reason(), 13u);
    }
  }
}

// Two connections get different challenges.
TEST_F(TvqAuthTest, ChallengesAreFresh) {
  std::string seen[2];
  for (std::string& challenge : seen) challenge = ClassicConnection("pw").choose();
  EXPECT_NE(seen[0], seen[1]);
}

// No password, or an empty one, means the type is not offered; a password
// removed after the offer fails the check with its own text.
TEST_F(TvqAuthTest, MissingPassword) {
  for (const char* configured : {(const char*)nullptr, ""})
    ClassicConnection(configured, {2, 1}).s.expect(test::u8(1) + test::u8(1));
  ClassicConnection conn("pw");
  std::string challenge = conn.choose();
  conn.backend.password = plat::String();
  conn.s.send(answer(challenge, "pw"));
  conn.s.expect(test::u32(1) + test::str32("No password specified for TVQ authentication."));
  conn.s.expectClosed();
}

// The reference viewer logs in at 3.3 (Latin-1 password bytes) and 4.1 (UTF-8);
// a wrong password ends with the failure text.
TEST_F(TvqAuthTest, ReferenceViewerLogsIn) {
  struct Case {
    refviewer::Version version;
    const char* typed;
    bool accepted;
  } cases[] = {
      {{3, 3}, "s\xE9same", true},
      {{3, 8}, "sesame", false},
      {{4, 1}, "s\xC3\xA9same", true},
      {{4, 1}, "s\xC3\xA9samf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.text() + " " + c.typed);
    Latin1Wire wire(c.version < refviewer::Version{4, 1});
    ClassicConnection conn("s\xC3\xA9same", {2}, false);
    test::Session& s = conn.s;
    int fd = s.viewerFd;
    s.viewerFd = -1;
    std::atomic<bool> done{false};
    std::string error;
    int secType = 0;
    std::thread t([&] {
      try {
        refviewer::Viewer v(fd, true);
        refviewer::ViewerOptions o;
        o.version = c.version;
        o.password = c.typed;
        v.handshake(o);
        secType = v.securityType();
      } catch (std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    EXPECT_TRUE(iotest::runUntil(
        s.mgr, [&] { return done.load(); }, iotest::kDeadlineMs, 10));
    t.join();
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(secType, 2);
    } else {
      EXPECT_NE(
          error.find(c.version < refviewer::Version{3, 8} ? "security failure" : kBadPassword),
          std::string::npos)
          << error;
    }
  }
}

}  // namespace
}  // namespace rfbsec
