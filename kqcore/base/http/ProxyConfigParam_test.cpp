/*
 * Exercises the parameter-backed proxy settings against the process-wide configuration. Tests
 * write a parameter and read it through the getters, or call a setter and inspect the parameter.
 * The fixture's object and its set() helper use the same priority, so each sees and overwrites
 * what the other wrote.
 */
#include "kqcore/base/http/ProxyConfigParam.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {
namespace {

constexpr int kPriority = plat::kPriorityPreference;

class ProxyConfigParamTest : public ::testing::Test {
 protected:
  // The parameters outlive each test, so a value left above the default priority would leak into
  // the next one.
  void TearDown() override {
    for (const char* name : {"ProxyServer", "ProxyUserName", "ProxyPassword", "ProxyType"}) {
      plat::ConfigParameter* p = plat::Configuration::global().getParam(name);
      for (auto& v : p->getValues())
        if (v.first != plat::kPriorityDefault) p->unsetParam(v.first, false);
    }
  }
  void set(const char* name, const char* value) {
    ASSERT_TRUE(plat::Configuration::global().set(name, value, kPriority)) << name;
  }
  ProxyConfigParam config{kPriority, plat::Configuration::global(), 0};
};

TEST_F(ProxyConfigParamTest, ServerText) {
  struct Case {
    const char* server;
    const char* type;
    const char* effective;
  } cases[] = {
      {"<system>", "", "<system>"},
      {"_env_", "", "<system>"},
      {"proxy:3128", "", "proxy:3128"},
      {"proxy:3128", "httpconnect", "http://proxy:3128"},
      {"http://u:p@proxy:3128/path", "socks", "socks://proxy:3128"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    set("ProxyServer", c.server);
    set("ProxyType", c.type);
    EXPECT_STREQ(config.server().c_str(), c.effective) << c.server << " / " << c.type;
  }
  // Setting the server drops the deprecated type.
  set("ProxyType", "socks");
  config.setServer("http://other:8080");
  EXPECT_STREQ(config.server().c_str(), "http://other:8080");
  EXPECT_EQ(plat::Configuration::global().getEnumParam("ProxyType")->getValue(), 0);
}

TEST_F(ProxyConfigParamTest, PasswordIsAStoredSecret) {
  EXPECT_TRUE(config.password().isNull());
  config.setUserName("alice");
  config.setPassword("hunter2");
  EXPECT_STREQ(config.userName().c_str(), "alice");
  EXPECT_STREQ(config.password().c_str(), "hunter2");
  plat::BinaryParameter* stored = plat::Configuration::global().getBinaryParam("ProxyPassword");
  // Held in the stored-password form, and never shown.
  EXPECT_TRUE(stored->isSecret());
  EXPECT_STREQ(stored->getLogValueStr(kPriority).c_str(), "***");
  EXPECT_EQ(std::string(stored->getValueStr().c_str()).find("hunter2"), std::string::npos);
  // Empty text removes the value at this priority instead of storing an empty password, so the
  // getter returns null again.
  config.setPassword("");
  EXPECT_FALSE(stored->hasPriority(kPriority));
  EXPECT_TRUE(config.password().isNull());
  // Bytes that are no stored password act as none.
  set("ProxyPassword", "0102");
  EXPECT_TRUE(config.password().isNull());
}

TEST_F(ProxyConfigParamTest, MissingParameterIsAnError) {
  // A new Configuration holds none of the four parameters, so the constructor's lookup must throw.
  plat::Configuration empty("empty");
  EXPECT_THROW({ ProxyConfigParam missing(kPriority, empty, 0); }, plat::Exception);
}

}  // namespace
}  // namespace http
