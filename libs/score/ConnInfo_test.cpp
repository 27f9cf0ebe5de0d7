/*
 * Checks the connection record's wire form and the choice of the name shown to people. The first
 * test writes records to memory, reads them back and compares the byte count. The second runs a
 * table of classes and user names under a fixed English locale.
 */
#include "libs/score/ConnInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/score/ScoreTranslations.h"

namespace score {
namespace {

// The byte count goes out through length, so a test can check the encoded size as well as the
// fields.
ConnInfo roundTrip(const ConnInfo& info, int* length) {
  rdr::MemOutStream out;
  writeConnInfo(info, out);
  *length = out.length();
  rdr::MemInStream in(out.data(), out.length());
  ConnInfo back;
  readConnInfo(back, in);
  return back;
}

TEST(ConnInfoTest, WireForm) {
  int length = 0;
  ConnInfo empty = roundTrip(ConnInfo{}, &length);
  EXPECT_EQ(length, 6) << "six zero lengths";
  for (const plat::String* s : {&empty.userName, &empty.address, &empty.peerEndpoint,
                                &empty.localEndpoint, &empty.permissions, &empty.userClass})
    EXPECT_STREQ(s->c_str(), "");

  // The values follow the order in which ConnInfo declares its fields.
  ConnInfo full{plat::String("ann"),
                plat::String("host"),
                plat::String("10.0.0.1::5000"),
                plat::String("10.0.0.2::5900"),
                plat::String("f"),
                plat::String("Standard")};
  ConnInfo back = roundTrip(full, &length);
  // Six length bytes and 44 bytes of text make 50.
  EXPECT_EQ(length, 6 + 3 + 4 + 14 + 14 + 1 + 8);
  EXPECT_STREQ(back.userName.c_str(), "ann");
  EXPECT_STREQ(back.peerEndpoint.c_str(), "10.0.0.1::5000");
  EXPECT_STREQ(back.localEndpoint.c_str(), "10.0.0.2::5900");
  EXPECT_STREQ(back.userClass.c_str(), "Standard");
}

TEST(ConnInfoTest, UserAsShownToPeople) {
  registerTranslations();
  // Pins the language, as the expected texts are English whatever the environment says.
  loc::LocaleSetter english("en_US");
  struct Case {
    const char* userClass;
    const char* user;
    const char* shown;
  };
  const Case cases[] = {
      {"Guest", "g1", "TVQ guest user"},
      {"Admin", "a1", "Administrative user"},
      {"Anonymous", "", "Anonymous user"},
      {"Custom", "carol", "carol"},
      {nullptr, "dave", "dave"},
      // An account that does not exist falls back to the user name.
      {"System", "no-such-account-xyz", "no-such-account-xyz"},
  };
  for (const Case& c : cases) {
    ConnInfo info;
    info.userName = plat::String(c.user);
    // A null class leaves the field null, which differs from an empty text and covers that path
    // too.
    if (c.userClass) info.userClass = plat::String(c.userClass);
    EXPECT_STREQ(getConnInfoLocUser(info).c_str(), c.shown) << c.user;
  }
}

}  // namespace
}  // namespace score
