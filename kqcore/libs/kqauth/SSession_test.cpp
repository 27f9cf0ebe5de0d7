/*
 * Checks how sessions merge, report authorisation, notify their callback and travel as bytes.
 * Streams in memory stand for the connection, so both the exact bytes and the limits of the reader
 * can be tested.
 */
#include "kqcore/libs/kqauth/SSession.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace kqauth {
namespace {

std::unique_ptr<SSessionWithPerms> session(const char* user, const char* backend,
                                           const char* perms) {
  return std::make_unique<SSessionWithPerms>(user, backend, Permissions(perms));
}

// The empty name gives way to "bob", and "d" restricted to "v" leaves "v". Back-ends end up as
// "None", "SystemAuth", and the query flag carries over from the merged session, which is marked
// as transferred out.
TEST(SSessionTest, MergeKeepsTheFirstUserRestrictsAndConcatenates) {
  auto anon = session("", "None", "d");
  auto bob = session("bob", "SystemAuth", "v");
  bob->setAlwaysQuery(true);
  anon->merge(*bob);
  EXPECT_STREQ(anon->getUserName(), "bob");
  ASSERT_EQ(anon->getBackends().size(), 2u);
  EXPECT_STREQ(anon->lastBackend(), "SystemAuth");
  EXPECT_STREQ(anon->getPermissions().toString(), "v");
  EXPECT_TRUE(anon->getAlwaysQuery());
  EXPECT_TRUE(bob->getTransferredOut());

  auto alice = session("alice", "TvqAuth", "v");
  // The temporary session lives until the end of this statement, long enough for merge to read and
  // mark it. Here both names are set, so "alice" stays, and the wider "d" does not widen "v".
  alice->merge(*session("bob", "Radius", "d"));
  EXPECT_STREQ(alice->getUserName(), "alice");
  EXPECT_STREQ(alice->getPermissions().toString(), "v");
}

TEST(SSessionTest, AnonymousSessionsAndAuthorisation) {
  auto s = SSessionAnonFactory::instance().create("None");
  auto* p = dynamic_cast<SSessionWithPerms*>(s.get());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->getUserName(), "(anonymous)");
  EXPECT_STREQ(p->getPermissions().toString(), "d");
  EXPECT_STREQ(p->lastBackend(), "None");
  EXPECT_TRUE(p->isAuthorised());
  // Neither an empty permission text nor "!s" grants anything, so a user name alone does not
  // authorise.
  EXPECT_FALSE(session("x", nullptr, "")->isAuthorised());
  EXPECT_FALSE(session("x", nullptr, "!s")->isAuthorised());
}

TEST(SSessionTest, SetPermissionsAlwaysTellsTheCallback) {
  struct Cb : SSessionWithPerms::Callback {
    int calls = 0;
    std::string previous;
    void permissionsChanged(SSessionWithPerms*, const Permissions& prev) override {
      calls++;
      previous = prev.toString();
    }
  } cb;
  auto s = session("u", "b", "d");
  s->setCallback(&cb);
  s->setPermissions(Permissions("v"));
  // Sets the same value again: the callback still runs, and its previous value is now "v" instead
  // of "d".
  s->setPermissions(Permissions("v"));
  EXPECT_EQ(cb.calls, 2);
  EXPECT_EQ(cb.previous, "v");
}

TEST(SSessionTest, SerialisedFormRoundTripsAndBoundsTheUserName) {
  auto s = session("", "None", "f");
  s->setAlwaysQuery(true);
  rdr::MemOutStream out;
  s->serialize(out);
  // Four bytes of name length 0, length 1 and 'f', the query flag 1, one back-end, then length 4
  // and "None". The empty name is written as such, not as the "(anonymous)" that getUserName
  // shows.
  const uint8_t expected[] = {0, 0, 0, 0, 1, 'f', 1, 1, 4, 'N', 'o', 'n', 'e'};
  ASSERT_EQ(out.length(), int(sizeof expected));
  EXPECT_EQ(memcmp(out.data(), expected, sizeof expected), 0);

  // Starts with a back-end of its own to show that reading appends: "Earlier" stays first and
  // "None" becomes the last.
  SSessionWithPerms back("", "Earlier", Permissions());
  rdr::MemInStream in(out.data(), out.length());
  back.unserialize(in);
  EXPECT_STREQ(back.getPermissions().toString(), "f");
  EXPECT_TRUE(back.getAlwaysQuery());
  ASSERT_EQ(back.getBackends().size(), 2u);
  EXPECT_STREQ(back.lastBackend(), "None");

  for (int len : {1024, 1025}) {
    rdr::MemOutStream o;
    // Written by hand, since serialize would cut the name to 1024 bytes and the reader's refusal
    // of 1025 would never be reached.
    o.writeU32(uint32_t(len));
    for (int i = 0; i < len; i++) o.writeU8('a');
    o.writeString8("s");
    o.writeU8(0);
    o.writeU8(0);
    rdr::MemInStream i2(o.data(), o.length());
    SSessionWithPerms r("", nullptr, Permissions());
    if (len == 1024) {
      EXPECT_NO_THROW(r.unserialize(i2));
      EXPECT_EQ(strlen(r.getUserName()), 1024u);
    } else {
      EXPECT_THROW(r.unserialize(i2), rdr::StringTooLongException);
    }
  }
}

}  // namespace
}  // namespace kqauth
