#include "kqcore/base/io/ProxyError.h"

#include <gtest/gtest.h>

#include <string>

namespace io {
namespace {

TEST(ProxyErrorTest, TextFromReasonProxyAndDescription) {
  struct Case {
    const char* reason;
    const char* description;
    const char* text;
  } cases[] = {
      {"ConnectDenied", nullptr, "Proxy error via p:1080: ConnectDenied (ConnectDenied)"},
      {"BadConnection", nullptr, "Proxy error via p:1080: BadConnection (BadConnection)"},
      {"AuthenticationFailed", "Username not provided",
       "Proxy error via p:1080: Username not provided (AuthenticationFailed)"},
      {"NoSuchReason", nullptr, "Proxy error via p:1080: invalid (NoSuchReason)"},
  };
  for (const Case& c : cases) {
    ProxyError e(c.reason, "p:1080", c.description);
    EXPECT_STREQ(e.str(), c.text);
    EXPECT_STREQ(e.type(), "ProxyError");
    EXPECT_STREQ(e.reason(), c.reason);
    EXPECT_STREQ(e.proxy(), "p:1080");
    EXPECT_EQ(e.cause(), nullptr);
  }
}

TEST(ProxyErrorTest, AllReasonNamesAreKnown) {
  for (const char* r : {ProxyError::kBadConnection, ProxyError::kConnectionError,
                        ProxyError::kBadProtocol, ProxyError::kAuthenticationUnsupported,
                        ProxyError::kAuthenticationRequired, ProxyError::kAuthenticationFailed,
                        ProxyError::kConnectFailed, ProxyError::kConnectDenied}) {
    EXPECT_TRUE(ProxyError::isReasonName(r)) << r;
    ProxyError e(r, "x", nullptr);
    EXPECT_EQ(std::string(e.str()), std::string("Proxy error via x: ") + r + " (" + r + ")");
  }
  EXPECT_FALSE(ProxyError::isReasonName("connectdenied"));
  EXPECT_FALSE(ProxyError::isReasonName(nullptr));
}

TEST(ProxyErrorTest, LongReasonIsCutTo32Bytes) {
  std::string longReason(40, 'r');
  ProxyError e(longReason.c_str(), "x", nullptr);
  EXPECT_EQ(std::string(e.reason()), std::string(32, 'r'));
  EXPECT_EQ(std::string(e.str()), "Proxy error via x: invalid (" + std::string(32, 'r') + ")");
}

TEST(ProxyErrorTest, CopyKeepsReasonProxyAndCause) {
  plat::SystemException cause("connect", 111);
  ProxyError* copy;
  {
    std::string proxy = "proxy.example:3128";
    ProxyError e(ProxyError::kBadConnection, proxy.c_str(), nullptr, &cause);
    copy = new ProxyError(e);
  }
  EXPECT_STREQ(copy->proxy(), "proxy.example:3128");
  EXPECT_STREQ(copy->reason(), "BadConnection");
  ASSERT_NE(copy->cause(), nullptr);
  EXPECT_STREQ(copy->cause()->str(), cause.str());
  EXPECT_STREQ(copy->cause()->type(), "System-111");
  delete copy;
}

}  // namespace
}  // namespace io
