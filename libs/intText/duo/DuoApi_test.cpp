#include "libs/intText/duo/DuoApi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslConnFactory.h"
#include "libs/intText/duo/DuoFake_test.h"

namespace intText {
namespace {

TEST(DuoApiTest, FormBodyIsSortedAndEncodedByteByByte) {
  const struct {
    DuoParams params;
    const char* body;
  } cases[] = {
      {{}, ""},
      {{{plat::String("username"), plat::String("alice")},
        {plat::String("ipaddr"), plat::String("10.1.2.3")}},
       "ipaddr=10.1.2.3&username=alice"},
      // Byte order: upper case before lower case.
      {{{plat::String("b"), plat::String("1")},
        {plat::String("a"), plat::String("2")},
        {plat::String("Z"), plat::String("3")}},
       "Z=3&a=2&b=1"},
      {{{plat::String("type"), plat::String("Korvane Lumaris authentication")}},
       "type=Korvane%20Lumaris%20authentication"},
      {{{plat::String("x y"), plat::String("a+b/c*~\xc3\xa9 \x01=&")}},
       "x%20y=a%2Bb%2Fc%2A~%C3%A9%20%01%3D%26"},
      {{{plat::String("passcode"), plat::String("")}}, "passcode="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_STREQ(duoFormBody(c.params).c_str(), c.body);
  }
}

TEST(DuoApiTest, SignatureIsHmacSha1OverTheCanonicalLines) {
  // Computed independently over the same five lines.
  EXPECT_STREQ(duoSignature(test::kDuoSkey, "Tue, 21 Aug 2012 17:29:18 GMT", "POST",
                            "api-xxxxxxxx.example.com", "/auth/v2/auth",
                            "factor=push&ipaddr=10.1.2.3&username=alice")
                   .c_str(),
               "697e1e7394e42590757107b5f3cbd37d6f20e6bd");
}

TEST(DuoApiTest, KeysFromTheCredentialsValue) {
  const struct {
    const char* value;
    const char* ikey;
    const char* skey;
    const char* host;
    const char* error;
  } cases[] = {
      {"https://DIKEY:sec%2Fret@api-1234.Example.COM", "DIKEY", "sec/ret", "api-1234.example.com",
       nullptr},
      // Scheme, port and path play no part.
      {"http://DIKEY:s@API.example.com:8443/some/path", "DIKEY", "s", "api.example.com", nullptr},
      {"https://DIKEY:s@[::1]:443", "DIKEY", "s", "[::1]", nullptr},
      {"https://DIKEY@api.example.com", nullptr, nullptr, nullptr,
       "DuoCredentials parameter not configured correctly"},
      {"https://:s@api.example.com", nullptr, nullptr, nullptr,
       "DuoCredentials parameter not configured correctly"},
      {"", nullptr, nullptr, nullptr, "DuoCredentials parameter not configured correctly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.error) {
      try {
        parseDuoKeys(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const plat::Exception& e) {
        EXPECT_STREQ(e.str(), c.error);
      }
      EXPECT_FALSE(duoKeysUsable(c.value));
      continue;
    }
    DuoApiKeys keys = parseDuoKeys(c.value);
    EXPECT_STREQ(keys.integrationKey.c_str(), c.ikey);
    EXPECT_STREQ(keys.secretKey.c_str(), c.skey);
    EXPECT_STREQ(keys.apiHost.c_str(), c.host);
    EXPECT_TRUE(duoKeysUsable(c.value));
  }
  // Keys without a host cannot be used; neither can a value that is no URI.
  EXPECT_FALSE(duoKeysUsable("https://DIKEY:s@"));
  EXPECT_FALSE(duoKeysUsable("https://DIKEY:s%zz@host"));
}

TEST(DuoApiTest, TheCredentialsNeverShowTheirValue) {
  plat::StringParameter& p = duoCredentialsParam();
  EXPECT_TRUE(p.isSecret());
  EXPECT_TRUE(p.hasFlag("advPolicy"));
  p.setParam("https://DIKEY:topsecret@api.example.com", plat::kPriorityPreference);
  EXPECT_STREQ(p.getLogValueStr().c_str(), "***");
  p.resetToDefault(false);
}

struct Outcome : http::HttpCallback {
  bool acceptStatus(http::HttpRequest*, int) override { return true; }
  void requestComplete(http::HttpRequest*) override { done = true; }
  void requestFailed(http::HttpRequest*, const plat::Exception& e) override {
    done = true;
    error = e.str();
  }
  bool done = false;
  std::string error;
};

// Requests against the fake service, trusted through the trust store of a
// private data directory.
class DuoCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::AppInfo::setApp("duotest");
    if (geteuid() != 0) GTEST_SKIP() << "the fake service listens on port 443";
    ASSERT_TRUE(service.ok()) << "fake service not started";
    client.reset(ssl::makeHttpsClient(nullptr));
  }

  // The "response" object, or the error text in *error.
  plat::SharedPtr<plat::JsonObject> call(const DuoApiKeys& keys, const char* path,
                                         const DuoParams& params, std::string* error) {
    Outcome outcome;
    std::unique_ptr<http::HttpRequest> r(
        startDuoCall(*client, keys, path, params, plat::getTime(), 15000, &outcome));
    EXPECT_TRUE(iotest::runUntil(
        loop, [&] { return outcome.done; }, 30000));
    *error = outcome.error;
    if (!outcome.error.empty()) return {};
    try {
      return duoAnswer(*r);
    } catch (const plat::Exception& e) {
      *error = e.str();
      return {};
    }
  }
  static DuoParams user(const char* name) {
    return {{plat::String("username"), plat::String(name)}};
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  test::TrustedDuoFake service;
  test::DuoFake& fake = service.fake;
  std::unique_ptr<http::HttpClient> client;
};

TEST_F(DuoCallTest, SignedCallsAreAnsweredAndBadOnesFailWithTheServiceText) {
  DuoApiKeys good = parseDuoKeys(fake.credentials().c_str());
  DuoApiKeys wrong = parseDuoKeys(fake.credentials("not-the-secret").c_str());
  const struct {
    const DuoApiKeys* keys;
    const char* user;
    const char* result;
    const char* error;
  } cases[] = {
      {&good, "allow", "allow", ""},
      {&good, "enroll", "enroll", ""},
      {&wrong, "allow", nullptr,
       "Duo call failed: Invalid signature in request credentials (code=40103)"},
      {&good, "fail4xx", nullptr,
       "Duo call failed: Invalid request parameters (code=40002, username)"},
      {&good, "notjson", nullptr, "Unknown Content-Type 'text/html'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::string error;
    auto answer = call(*c.keys, "/auth/v2/preauth", user(c.user), &error);
    EXPECT_EQ(error, c.error);
    if (c.result) {
      ASSERT_TRUE(answer);
      EXPECT_STREQ(duoOptionalText(*answer, "result"), c.result);
    }
  }
}

// The Date header is English whatever the process's locale: the fake
// refuses any other form, and so does the signature it recomputes.
TEST_F(DuoCallTest, DateIsEnglishInAGermanLocale) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale";
  char month[64];
  time_t may = 1180000000;  // May 2007
  strftime(month, sizeof month, "%b", gmtime(&may));
  std::string error;
  DuoParams params = user("allow");
  params.emplace_back(plat::String("factor"), plat::String("push"));
  params.emplace_back(plat::String("ipaddr"), plat::String("127.0.0.1"));
  auto answer = call(parseDuoKeys(fake.credentials().c_str()), "/auth/v2/auth", params, &error);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(month, "Mai") << "the locale is not German";
  EXPECT_EQ(error, "");
  ASSERT_TRUE(answer);
  std::vector<std::string> log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"verdict\": \"ok\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"body\": \"factor=push&ipaddr=127.0.0.1&username=allow\""),
            std::string::npos)
      << log[0];
}

}  // namespace
}  // namespace intText
