/*
 * Tests the registry's filtering, replacement and creation checks, and the None type with a
 * verifier that answers late. The first two tests use a bare manager; the others drive a session
 * through the version exchange, so that a live protocol object and its flags exist. Serving stands
 * in for real factories, since only the lookup matters there.
 */
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"

#include <gtest/gtest.h>

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

namespace rfbsec {
namespace {

// create() returns null, so a test that expects no throw from the manager checks only its lookup
// and its configured list.
class Serving : public SSecTypeFactory {
 public:
  Serving(SSecTypeFactoryMgr* m, int a, int b) : SSecTypeFactory(m, a, b) {}
  std::unique_ptr<rfb::SSecType> create(int, rfb::SProto*) override { return nullptr; }
};

io::IoFlag flags(std::initializer_list<const char*> names) {
  io::IoFlag f;
  for (const char* n : names) f.insert(plat::String(n));
  return f;
}

TEST(SSecTypeRegistryTest, OfferedTypesFollowTheTransportFlags) {
  SSecTypeFactoryMgr mgr;
  Serving none(&mgr, 1, 2), ra2(&mgr, 5, 6), ra2b(&mgr, 129, 133);
  // 77 has no factory, so it is missing from every expected list although it is configured.
  mgr.secTypes = {1, 2, 5, 6, 129, 133, 77};
  mgr.skipAuthSecTypes = {};
  struct Case {
    io::IoFlag f;
    std::vector<int> expected;
  } cases[] = {
      {flags({}), {1, 2, 5, 6, 129, 133}},
      {flags({"requiresPsk"}), {}},
      {flags({"requiresEnc"}), {5, 129, 133}},
      {flags({"requiresAuth"}), {2, 5, 6, 129, 133}},
      {flags({"skipAuth"}), {}},
  };
  for (const Case& c : cases) {
    std::vector<int> out;
    mgr.getSecTypes(out, nullptr, c.f);
    EXPECT_EQ(out, c.expected);
  }
  // Two calls on the same vector give 6 + 6 = 12 entries.
  std::vector<int> twice;
  mgr.getSecTypes(twice, nullptr, flags({}));
  mgr.getSecTypes(twice, nullptr, flags({}));
  EXPECT_EQ(twice.size(), 12u) << "getSecTypes appends";
}

TEST(SSecTypeRegistryTest, LastRegistrationWinsAndDestructionLeavesOthers) {
  SSecTypeFactoryMgr mgr;
  auto first = std::make_unique<Serving>(&mgr, 2, 0);
  Serving second(&mgr, 2, 0);
  // Destroying the replaced factory must not remove number 2, whose entry already points to
  // second.
  first.reset();
  EXPECT_EQ(mgr.findFactory(2, flags({})), &second);
}

// Through a live connection: creation checks the configured list, and a
// transferred connection accepts any type of the same strength.
TEST(SSecTypeRegistryTest, CreateChecksConfigurationAndTransfers) {
  kqauth::test::useEnglishAndAllLetters();
  test::Session s({1});
  Serving ra2(&s.registry, 129, 133);
  // 129 has a factory but is left out of the list, which separates "not configured" from "not
  // supported".
  s.registry.secTypes = {133, 1};
  rfb::SProto* proto = nullptr;
  s.expect("RFB 004.001\n");
  s.send("RFB 003.008\n");
  // The offer is a count byte of 2 followed by the types in configured order.
  s.expect(test::u8(2) + test::u8(133) + test::u8(1));
  proto = s.owner->conn.getSProto();
  ASSERT_NE(proto, nullptr);
  EXPECT_NO_THROW(s.registry.create(133, proto));
  try {
    s.registry.create(129, proto);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Security type RA2_256 not configured");
  }
  // The flag relaxes the check from the exact number to the strength, so 129 now passes on account
  // of 133.
  s.owner->io->addFlag("connTransfer");
  EXPECT_NO_THROW(s.registry.create(129, proto));
  // 5 is a 128-bit type, so even the relaxed check refuses the 256-bit 129.
  s.registry.secTypes = {5};
  EXPECT_THROW(s.registry.create(129, proto), plat::Exception);
  try {
    // Without a factory the lookup fails before the list is looked at, hence the other message.
    s.registry.create(77, proto);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Security type 77 not supported");
  }
}

// A verifier that answers later suspends message processing until then.
class LaterVerifier : public rfb::SecVerifier {
 public:
  // Keeps the callback without answering, so the test chooses when verified() runs.
  void verify(rfb::SConnection*, rfb::SecVerifierCallback* cb) override { pending = cb; }
  rfb::SecVerifierCallback* pending = nullptr;
};

TEST(SSecTypeNoneTest, VerifierAnswersLater) {
  kqauth::test::useEnglishAndAllLetters();
  test::Session s(std::vector<int>{});
  LaterVerifier verifier;
  SSecTypeNoneFactory withVerifier(&s.registry, &kqauth::SSessionAnonFactory::instance(),
                                   &verifier);
  s.registry.secTypes = {1};
  s.expect("RFB 004.001\n");
  s.send("RFB 003.008\n");
  s.expect("\x01\x01");
  s.send("\x01");
  // Choosing type 1 has started the verifier, and the connection must stay suspended in its
  // security state until the answer comes.
  ASSERT_NE(verifier.pending, nullptr);
  EXPECT_TRUE(s.owner->conn.isSuspended());
  EXPECT_EQ(s.owner->conn.getState(), rfb::SConnection::kSecurity);
  // The answer lifts the suspension; the zero result then goes out and the connection moves on to
  // initialisation.
  verifier.pending->verified();
  s.settle();
  s.expect(test::u32(0));
  EXPECT_EQ(s.owner->conn.getState(), rfb::SConnection::kInitialisation);
}

}  // namespace
}  // namespace rfbsec
