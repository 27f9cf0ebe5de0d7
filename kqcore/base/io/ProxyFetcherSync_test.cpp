/*
 * Checks which URL and credentials the fetcher of each factory answers, and that malformed texts
 * throw. A table drives the first test: a row names the factory, its input and the expected
 * answer. The answer is caught by a callback that deletes the fetcher, so the test body must not
 * touch or free a fetcher once fetch was called.
 */
#include "kqcore/base/io/ProxyFetcherSync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Keeps the answer; deletes the fetcher inside the call, as the proxy
// connector does.
class Answer : public io::ProxyFetcherCallback {
 public:
  void proxyFetched(io::ProxyFetcher* fetcher, const char* u,
                    const io::ProxyCredentials& c) override {
    // Deleting before u and c are read makes the test depend on fetch passing copies; references
    // into the fetcher would dangle here.
    delete fetcher;
    url = u;
    user = c.user.c_str();
    password = c.password.c_str();
  }
  // A fetcher that holds its answer from the start has nothing to report as an error, so a call
  // here fails the test.
  void proxyFetchError(io::ProxyFetcher*, const plat::Exception&) override { ADD_FAILURE(); }

  std::string url;
  std::string user;
  std::string password;
};

io::ProxyCredentials credentials() {
  io::ProxyCredentials c;
  c.user = plat::String("bob");
  c.password.assign("s3cret");
  return c;
}

TEST(ProxyFetcherSyncTest, AnswersByUrlForm) {
  struct Case {
    const char* made;  // "create", "socks" or "http"
    const char* text;
    const char* url;  // the answer
    bool keepsCredentials;
  } cases[] = {
      {"create", "direct://", "direct://", true},
      {"create", "socks://192.0.2.7:1080", "socks://192.0.2.7:1080", true},
      {"create", "http://user:pw@proxy.example:3128", "http://user:pw@proxy.example:3128", true},
      {"create", "192.0.2.7:3128", "direct://", false},
      {"create", nullptr, "direct://", false},
      {"socks", "proxy.example", "socks://proxy.example:1080", true},
      {"socks", "proxy.example:9050", "socks://proxy.example:9050", true},
      {"socks", "[2001:db8::1]", "socks://[2001:db8::1]:1080", true},
      {"http", "proxy.example", "http://proxy.example:80", true},
      {"http", "proxy.example::8080", "http://proxy.example:8080", true},
  };
  for (auto& tc : cases) {
    // Names the row in a failure message; the text may be null, which cannot be streamed as a C
    // string.
    SCOPED_TRACE(tc.text ? tc.text : "(null)");
    std::string made = tc.made;
    io::ProxyFetcherSync* f =
        made == "create"  ? io::ProxyFetcherSync::create(tc.text, credentials())
        : made == "socks" ? io::ProxyFetcherSync::createSocks(tc.text, credentials())
                          : io::ProxyFetcherSync::createHttp(tc.text, credentials());
    Answer a;
    f->fetch(&a);
    EXPECT_EQ(a.url, tc.url);
    EXPECT_EQ(a.user, tc.keepsCredentials ? "bob" : "");
    EXPECT_EQ(a.password, tc.keepsCredentials ? "s3cret" : "");
  }
}

TEST(ProxyFetcherSyncTest, BadTextsThrow) {
  // The exception leaves the factory while it parses the text, so there is no fetcher to delete.
  EXPECT_THROW(io::ProxyFetcherSync::create("http://[::1", credentials()), plat::Exception);
  EXPECT_THROW(io::ProxyFetcherSync::createSocks("proxy:0", credentials()), plat::Exception);
  EXPECT_THROW(io::ProxyFetcherSync::createHttp("[::1", credentials()), plat::Exception);
}

}  // namespace
