#include "kqcore/base/http/LibproxyLookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/ProxyFetcherSync.h"

namespace {

// The scripted libproxy answer and the URL it was asked for.
std::vector<const char*>* answer = nullptr;
std::string askedUrl;

char** scriptedProxies(const char* url) {
  askedUrl = url;
  if (!answer) return nullptr;
  char** list = static_cast<char**>(malloc((answer->size() + 1) * sizeof(char*)));
  for (size_t i = 0; i < answer->size(); i++) list[i] = strdup((*answer)[i]);
  list[answer->size()] = nullptr;
  return list;
}

class Answer : public io::ProxyFetcherCallback {
 public:
  void proxyFetched(io::ProxyFetcher*, const char* u, const io::ProxyCredentials& c) override {
    url = u;
    user = c.user.c_str();
    password = c.password.c_str();
  }
  void proxyFetchError(io::ProxyFetcher*, const plat::Exception&) override { ADD_FAILURE(); }
  std::string url, user, password;
};

io::ProxyCredentials credentials() {
  io::ProxyCredentials c;
  c.user = plat::String("bob");
  c.password.assign("s3cret");
  return c;
}

TEST(LibproxyLookupTest, SkipsLibproxyAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  iotest::ScopedLog log("ProxySettings:iotest:100");
  http::LibproxyLookup lookup("example.com", 443);
  EXPECT_TRUE(lookup.proxyUrl.isNull());
  EXPECT_EQ(lookup.makeFetcher(credentials()), nullptr);
  EXPECT_EQ(iotest::CaptureDest::instance().count("ProxySettings", "libproxy: skipping as root"),
            1);
}

TEST(LibproxyLookupTest, TurnsTheAnswerIntoAFetcher) {
  struct Case {
    std::vector<const char*> proxies;
    bool noAnswer;
    const char* url;      // proxyUrl, null for none
    const char* fetched;  // the fetcher's answer, null for no fetcher
    bool keepsCredentials;
  } cases[] = {
      {{}, true, nullptr, nullptr, false},
      {{}, false, nullptr, nullptr, false},
      {{"direct://"}, false, "direct://", "direct://", true},
      {{"socks://192.0.2.7:1080", "direct://"},
       false,
       "socks://192.0.2.7:1080",
       "socks://192.0.2.7:1080",
       true},
      {{"192.0.2.7:3128"}, false, "192.0.2.7:3128", "direct://", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.url ? tc.url : "(none)");
    answer = tc.noAnswer ? nullptr : &tc.proxies;
    http::LibproxyLookup lookup("example.com", 443, false, scriptedProxies);
    EXPECT_EQ(askedUrl, "https://example.com:443");
    if (!tc.url) {
      EXPECT_TRUE(lookup.proxyUrl.isNull());
    } else {
      EXPECT_STREQ(lookup.proxyUrl.c_str(), tc.url);
    }
    std::unique_ptr<io::ProxyFetcherSync> f(lookup.makeFetcher(credentials()));
    if (!tc.fetched) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    Answer a;
    f->fetch(&a);
    EXPECT_EQ(a.url, tc.fetched);
    EXPECT_EQ(a.user, tc.keepsCredentials ? "bob" : "");
    EXPECT_EQ(a.password, tc.keepsCredentials ? "s3cret" : "");
  }
  answer = nullptr;
}

TEST(LibproxyLookupTest, AsksForBracketedIpv6Targets) {
  http::LibproxyLookup lookup("2001:db8::1", 8443, false, scriptedProxies);
  EXPECT_EQ(askedUrl, "https://[2001:db8::1]:8443");
}

TEST(LibproxyLookupTest, BadUrlThrowsFromMakeFetcher) {
  std::vector<const char*> proxies = {"http://[::1"};
  answer = &proxies;
  http::LibproxyLookup lookup("example.com", 443, false, scriptedProxies);
  answer = nullptr;
  EXPECT_THROW(lookup.makeFetcher(credentials()), plat::Exception);
  EXPECT_STREQ(lookup.proxyUrl.c_str(), "http://[::1");
}

// The factory is made once it can be: a failure is tried again, a success
// is kept.
TEST(LibproxyLookupTest, AFailedFactoryIsMadeAgainOnTheNextLookup) {
  static int attempts;
  static int made;
  attempts = 0;
  http::LibproxyFactory factory([]() -> void* {
    attempts++;
    return attempts < 3 ? nullptr : &made;
  });
  EXPECT_EQ(factory.get(), nullptr);
  EXPECT_EQ(factory.get(), nullptr);
  EXPECT_EQ(factory.get(), &made);
  EXPECT_EQ(factory.get(), &made);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
