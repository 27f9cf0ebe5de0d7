// The cipher-suite registry: what a transport is offered, what a viewer's
// offer leaves, and what creation refuses.
#include "kqcore/libs/rfbsec/SCipherFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfbsec {
namespace {

// Builds a bare rfb::SCipher for whatever suite is asked, so the tests exercise the registry
// without a key exchange behind it.
class Serving : public SCipherFactory {
 public:
  Serving(SCipherFactoryMgr* m, int a, int b) : SCipherFactory(m, a, b) {}
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override {
    return std::make_unique<rfb::SCipher>(rfb::CipherSuite(suite), conn);
  }
};

// Serves only viewers that offer a key for the suite.
class NeedsPsk : public Serving {
 public:
  using Serving::Serving;
  bool isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                   rfb::SConnection*) override {
    return !rfb::pskEntriesForCipherSuite(entries, rfb::CipherSuite(suite)).empty();
  }
};

// A connection whose only changed behaviour is the set of transport flags it reports, which is
// what the registry filters on.
struct FlagConn : rfb::SConnection {
  explicit FlagConn(std::initializer_list<const char*> names) {
    for (const char* n : names) flags.insert(plat::String(n));
  }
  const io::IoFlag& getIoFlags() override { return flags; }
  io::IoFlag flags;
};

struct Registry {
  Registry() {
    // 0x0402 and 0x0001 are configured but get no factory below, so they must never turn up in an
    // offer.
    mgr.cipherSuites = {0x0101, 0x0202, 0x0303, 0x0204, 0x0602, 0x0703, 0x0402, 0x0001};
  }
  // Declared before the factories, so it is destroyed after them and each factory can still remove
  // itself from a live manager.
  SCipherFactoryMgr mgr;
  Serving signOnly{&mgr, 0x0101, 0};
  Serving ra4{&mgr, 0x0202, 0x0303};
  Serving ra4ne{&mgr, 0x0204, 0};
  NeedsPsk psk{&mgr, 0x0602, 0x0703};
};

TEST(SCipherRegistry, OfferedSuitesFollowTheTransportFlags) {
  Registry r;
  // 0x0101 protects no records, so it shows up only with secureTransport, and requiresEnc drops it
  // again even then. 0x0204 also falls to requiresEnc.
  struct Case {
    std::initializer_list<const char*> flags;
    std::vector<int> expected;
  } cases[] = {
      {{}, {0x0202, 0x0303, 0x0204, 0x0602, 0x0703}},
      {{"secureTransport"}, {0x0101, 0x0202, 0x0303, 0x0204, 0x0602, 0x0703}},
      {{"requiresEnc"}, {0x0202, 0x0303, 0x0602, 0x0703}},
      {{"requiresEnc", "secureTransport"}, {0x0202, 0x0303, 0x0602, 0x0703}},
      {{"requiresPsk"}, {0x0602, 0x0703}},
  };
  for (const Case& c : cases) {
    FlagConn conn(c.flags);
    std::vector<int> out;
    r.mgr.getCipherSuites(out, conn.getIoFlags());
    EXPECT_EQ(out, c.expected);
  }
  // The 7 already in the vector stays, and the five suites of the case without flags bring the
  // size to six.
  std::vector<int> twice{7};
  r.mgr.getCipherSuites(twice, io::IoFlag());
  EXPECT_EQ(twice.size(), 6u) << "getCipherSuites appends";
  EXPECT_TRUE(cipherFactoriesOfferSecureTransport(&r.mgr));

  // With 0x0101 as the single suite, a secure transport is offered something while a plain one
  // gets an empty list.
  SCipherFactoryMgr onlySignOnly;
  Serving s(&onlySignOnly, 0x0101, 0);
  onlySignOnly.cipherSuites = {0x0101};
  EXPECT_TRUE(cipherFactoriesOfferSecureTransport(&onlySignOnly));
  std::vector<int> plain;
  onlySignOnly.getCipherSuites(plain, io::IoFlag());
  EXPECT_TRUE(plain.empty());
}

TEST(SCipherRegistry, ServerListDropsSuitesTheViewerCannotUse) {
  Registry r;
  FlagConn conn({});
  // The entry names 0x0703 only, so NeedsPsk turns 0x0602 away. 0x0101 is missing for another
  // reason: the connection has no secureTransport flag.
  std::vector<rfb::PskEntry> entries{rfb::PskEntry("me", plat::MBuf<unsigned char>(), {0x0703})};
  std::vector<rfb::CipherSuite> out;
  rfb::serverCipherSuites(&r.mgr, out, entries, &conn);
  EXPECT_EQ(out, (std::vector<rfb::CipherSuite>{0x0202, 0x0303, 0x0204, 0x0703}));
  EXPECT_FALSE(r.mgr.isAvailable(0x0602, entries, &conn));
  EXPECT_FALSE(r.mgr.isAvailable(0x0101, entries, &conn));
}

TEST(SCipherRegistry, CreationRefusesUnsupportedAndUnconfiguredSuites) {
  Registry r;
  FlagConn conn({});
  std::unique_ptr<rfb::SCipher> made = r.mgr.create(0x0303, &conn);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getId(), 0x0303);
  EXPECT_STREQ(made->getName(), "RA4_256");
  // The message prints the number in decimal, so 0x0101 is 257 and 0x0b03 is 2819. 0x0101 does
  // have a factory but is refused by the flags; the other two have none.
  struct Case {
    int suite;
    const char* failure;
  } cases[] = {
      {0x0001, "Cipher suite 1 not supported"},
      {0x0101, "Cipher suite 257 not supported"},
      {0x0b03, "Cipher suite 2819 not supported"},
  };
  for (const Case& c : cases) {
    try {
      r.mgr.create(c.suite, &conn);
      ADD_FAILURE() << c.suite;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.failure);
    }
  }
  // With a factory present the lookup for 0x0b03 succeeds, and creation now stops at the
  // configured list with the other message.
  Serving late(&r.mgr, 0x0b03, 0x0c03);
  try {
    r.mgr.create(0x0b03, &conn);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Cipher suite RA4b_256 not configured");
  }
  r.mgr.cipherSuites.push_back(0x0c03);
  try {
    EXPECT_EQ(r.mgr.create(0x0c03, &conn)->getId(), 0x0c03);
  } catch (const plat::Exception& e) {
    ADD_FAILURE() << e.str();
  }
}

TEST(SCipherRegistry, LastRegistrationWinsAndFactoriesMayOutliveTheManager) {
  auto mgr = std::make_unique<SCipherFactoryMgr>();
  auto first = std::make_unique<Serving>(mgr.get(), 0x0202, 0);
  Serving second(mgr.get(), 0x0202, 0);
  // The second factory has already taken over 0x0202, so destroying the first must not remove that
  // entry.
  first.reset();
  EXPECT_EQ(mgr->findFactory(0x0202, io::IoFlag()), &second);
  // An entry removed by hand still leaves the factory safe to destroy
  // after the manager.
  mgr->setFactory(0x0202, nullptr);
  EXPECT_EQ(mgr->findFactory(0x0202, io::IoFlag()), nullptr);
  Serving third(mgr.get(), 0x0303, 0);
  mgr.reset();
  // Its map entry was removed earlier, but it stayed in the registered set, and that is how the
  // manager's destructor still reaches it.
  EXPECT_EQ(second.mgr, nullptr);
  EXPECT_EQ(third.mgr, nullptr);
}

}  // namespace
}  // namespace rfbsec
