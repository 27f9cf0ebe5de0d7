#include "kqcore/base/http/ProxyChoice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/io/ProxyFetcherSync.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace http {
namespace {

const char* const kVariables[] = {"http_proxy",   "HTTP_PROXY",   "https_proxy",   "HTTPS_PROXY",
                                  "SOCKS_SERVER", "socks_server", "SOCKS_VERSION", "socks_version",
                                  "no_proxy",     "NO_PROXY",     "ALL_PROXY",     "all_proxy"};

using Env = std::vector<std::pair<const char*, const char*>>;

// Clears every proxy variable for the test and sets the given ones.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const Env& set = Env()) {
    for (const char* v : kVariables) {
      const char* old = getenv(v);
      saved.push_back({v, old ? std::string(old) : std::string(), old != nullptr});
      unsetenv(v);
    }
    for (auto& s : set) setenv(s.first, s.second, 1);
  }
  ~ScopedProxyEnv() {
    for (auto& s : saved) {
      if (s.had)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }

 private:
  struct Saved {
    const char* name;
    std::string value;
    bool had;
  };
  std::vector<Saved> saved;
};

struct Answer {
  std::string url, user, password;
};

Answer answerOf(io::ProxyFetcher* f) {
  std::unique_ptr<io::ProxyFetcher> keep(f);
  auto* sync = dynamic_cast<io::ProxyFetcherSync*>(f);
  if (!sync) return {"<none>", "", ""};
  return {sync->url(), sync->credentials().user.c_str(), sync->credentials().password.c_str()};
}

char** noLibproxy(const char*) {
  return nullptr;
}

char** libproxyAnswer(const char*) {
  char** list = static_cast<char**>(malloc(3 * sizeof(char*)));
  list[0] = strdup("http://libproxy.example:3128");
  list[1] = strdup("direct://");
  list[2] = nullptr;
  return list;
}

SystemProxySources sources(const char* file, LibproxyLookup::GetProxiesFn fn = noLibproxy) {
  SystemProxySources s;
  s.sysconfigFile = file;
  s.getProxies = fn;
  return s;
}

TEST(ProxyChoice, EnvironmentTable) {
  struct Case {
    Env env;
    const char* url;
  } cases[] = {
      {{}, "direct://"},
      {{{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "http://s:2"},
      {{{"http_proxy", "plain:8080"}}, "http://plain:8080"},
      {{{"https_proxy", "https://secure"}}, "http://secure:443"},
      {{{"http_proxy", "http://h"}}, "http://h:80"},
      {{{"ALL_PROXY", "socks://a:1"}, {"SOCKS_SERVER", "socks5://b:2"}}, "socks://a:1"},
      {{{"SOCKS_SERVER", "b"}, {"SOCKS_VERSION", "4"}, {"http_proxy", "h:3"}}, "http://h:3"},
      {{{"SOCKS_SERVER", "b"}}, "socks://b:1080"},
      {{{"http_proxy", "ftp://h:1"}}, "direct://"},
      {{{"http_proxy", "http://[::1]:3128"}}, "http://[::1]:3128"},
  };
  plat::FileTestDir dir;
  for (const Case& c : cases) {
    ScopedProxyEnv env(c.env);
    Answer a = answerOf(discoverSystemProxy("target.example", 443, io::ProxyCredentials(),
                                            sources((dir / "none").c_str())));
    EXPECT_EQ(a.url, c.url) << (c.env.empty() ? "" : c.env[0].second);
  }
}

TEST(ProxyChoice, BypassList) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool bypassed;
  } cases[] = {
      {".example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      {"*.example.com", "a.b.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      {"<local>", "intranet", 80, true},
      {"<local>", "intra.net", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"host.example:8080", "host.example", 8080, true},
      {"host.example:8080", "host.example", 80, false},
      {"[::1]:443", "::1", 443, true},
      {"::1", "::1", 80, true},
      {"localhost", "127.0.0.1", 80, false},
      {"a, HOST.example\tb", "host.example.", 80, true},
      {"*", "anything", 1, true},
      {"", "anything", 1, false},
  };
  for (const Case& c : cases) {
    ProxySettings s;
    s.host = plat::String(c.host);
    s.port = c.port;
    s.slots[ProxySettings::kBypass].value = plat::String(c.list);
    EXPECT_EQ(isBypassed(s), c.bypassed) << c.list << " / " << c.host;
  }
  // A bypassed target goes direct even with a proxy set.
  ScopedProxyEnv env(Env{{"http_proxy", "http://h:1"}, {"NO_PROXY", ".example.com"}});
  plat::FileTestDir dir;
  EXPECT_EQ(answerOf(discoverSystemProxy("a.example.com", 80, io::ProxyCredentials(),
                                         sources((dir / "none").c_str())))
                .url,
            "direct://");
}

TEST(ProxyChoice, SystemFileThenLibproxy) {
  ScopedProxyEnv env;
  plat::FileTestDir dir;
  std::string file = dir.write("proxy", "PROXY_ENABLED=\"yes\"\nHTTP_PROXY=\"http://file:8080\"\n");
  EXPECT_EQ(
      answerOf(discoverSystemProxy("t", 80, io::ProxyCredentials(), sources(file.c_str()))).url,
      "http://file:8080");
  std::string off = dir.write("off", "HTTP_PROXY=\"http://file:8080\"\nPROXY_ENABLED=\"no\"\n");
  EXPECT_EQ(answerOf(discoverSystemProxy("t", 80, io::ProxyCredentials(),
                                         sources(off.c_str(), libproxyAnswer)))
                .url,
            "http://libproxy.example:3128");
  EXPECT_EQ(answerOf(discoverSystemProxy("t", 80, io::ProxyCredentials(),
                                         sources((dir / "none").c_str(), libproxyAnswer)))
                .url,
            "http://libproxy.example:3128");
}

TEST(ProxyChoice, StoredCredentialsGoOnlyToTheConfiguredProxy) {
  plat::FileTestDir dir;
  httptest::ScopedProxyConfig config;
  config.setUserName("stored");
  config.setPassword("storedpw");
  ProxyConfig*& current = ProxyConfig::current();
  SystemProxySources none = sources((dir / "none").c_str());

  config.setServer("http://configured:3128");
  Answer a = answerOf(makeProxyFetcher(current, "t", 443, nullptr, none));
  EXPECT_EQ(a.url, "http://configured:3128");
  EXPECT_EQ(a.user, "stored");
  EXPECT_EQ(a.password, "storedpw");

  config.setServer("");
  EXPECT_EQ(answerOf(makeProxyFetcher(current, "t", 443, nullptr, none)).url, "direct://");

  // A proxy the system names never hears the stored password.
  config.setServer("<system>");
  {
    ScopedProxyEnv env(Env{{"https_proxy", "http://envproxy:8080"}});
    a = answerOf(makeProxyFetcher(current, "t", 443, nullptr, none));
    EXPECT_EQ(a.url, "http://envproxy:8080");
    EXPECT_EQ(a.user, "");
    EXPECT_EQ(a.password, "");
  }
  {
    ScopedProxyEnv env(Env{{"https_proxy", "http://u:p@envproxy:8080"}});
    a = answerOf(makeProxyFetcher(current, "t", 443, nullptr, none));
    EXPECT_EQ(a.user, "u");
    EXPECT_EQ(a.password, "p");
  }
  a = answerOf(makeProxyFetcher(current, "t", 443, nullptr,
                                sources((dir / "none").c_str(), libproxyAnswer)));
  EXPECT_EQ(a.url, "http://libproxy.example:3128");
  EXPECT_EQ(a.password, "");
}

}  // namespace
}  // namespace http
