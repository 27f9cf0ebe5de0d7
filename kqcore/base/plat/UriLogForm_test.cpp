#include "kqcore/base/plat/UriLogForm.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(UriLogFormTest, UserInformationIsMaskedWhateverItHolds) {
  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://***:***@proxy:3128"},
      {"HTTP://user@proxy", "HTTP://***:***@proxy"},
      {"socks://:pw@[::1]:1080", "socks://***:***@[::1]:1080"},
      // An unescaped "@" or "/" in the password hides all of it.
      {"http://user:p@s/s@proxy:3128", "http://***:***@proxy:3128"},
      {"user:pw@proxy:3128", "***:***@proxy:3128"},
      {"@proxy", "***:***@proxy"},
      {"http://proxy:3128/", "http://proxy:3128/"},
      {"proxy:3128", "proxy:3128"},
      {"<system>", "<system>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_STREQ(maskUserInfo(c.uri).c_str(), c.shown);
  }
  EXPECT_TRUE(maskUserInfo(nullptr).isNull());
}

TEST(UriLogFormTest, PartsOfAParsedUri) {
  EXPECT_STREQ(uriForLog("http", true, "proxy:3128").c_str(), "http://***:***@proxy:3128");
  EXPECT_STREQ(uriForLog("http", false, "proxy:3128").c_str(), "http://proxy:3128");
  // A host part still holding an "@" (a password cut at its own "@").
  EXPECT_STREQ(uriForLog("http", true, "ss@proxy").c_str(), "http://***:***@proxy");
  EXPECT_STREQ(uriForLog(nullptr, false, "proxy").c_str(), "proxy");
}

}  // namespace
}  // namespace plat
