// LDAP URIs and the expansion of the client principal name.
#include "libs/pubKey/LdapUri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "kqcore/base/plat/TypedParameters.h"

namespace pubKey {
namespace {

// Puts a comma before each name but the first, so that a whole attribute list compares as one
// string and an empty list as "".
std::string joined(const std::vector<plat::String>& list) {
  std::string s;
  for (const plat::String& a : list) s += std::string(s.empty() ? "" : ",") + a.c_str();
  return s;
}

// Each row is one URI with all the fields it must yield. Among them are the default port of either
// scheme, an upper-case scheme, a bracketed IPv6 host, a missing host, scopes in mixed case and a
// URI without a scheme.
TEST(LdapUriParse, Table) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;  // null: none
    int port;
    const char* base;  // null: none
    const char* attributes;
    int scope;
    const char* filter;  // null: none
  } cases[] = {
      {"ldap://dir.example", "ldap", "dir.example", 389, nullptr, "", -1, nullptr},
      {"ldaps://dir.example", "ldaps", "dir.example", 636, nullptr, "", -1, nullptr},
      {"ldap://dir.example:1389/o=x", "ldap", "dir.example", 1389, "o=x", "", -1, nullptr},
      {"LDAP://[::1]:10389/dc=a,dc=b", "ldap", "::1", 10389, "dc=a,dc=b", "", -1, nullptr},
      {"ldap:///ou=People%2Cdc=x??SUB", "ldap", nullptr, -1, "ou=People,dc=x", "", 2, nullptr},
      {"ldap://h/dc=x?userCertificate;binary,cn?one?(uid=a%20b)", "ldap", "h", 389, "dc=x",
       "userCertificate,cn", 1, "(uid=a b)"},
      {"ldap://h/?cn?Base?(x=1)?ext", "ldap", "h", 389, nullptr, "cn", 0, "(x=1)"},
      {"ldap://GSSAPI@h/dc=x", "ldap", "h", 389, "dc=x", "", -1, nullptr},
      {"h/dc=x", "ldap", "h", 389, "dc=x", "", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LdapUri uri(c.text);
    EXPECT_STREQ(uri.scheme.c_str(), c.scheme);
    // Null and empty are different results here: null says that the URI named no host, so it is
    // tested for by itself.
    if (c.host)
      EXPECT_STREQ(uri.hostName.get(), c.host);
    else
      EXPECT_TRUE(uri.hostName.isNull());
    EXPECT_EQ(uri.port, c.port);
    if (c.base)
      EXPECT_STREQ(uri.baseDn.get(), c.base);
    else
      EXPECT_TRUE(uri.baseDn.isNull());
    EXPECT_EQ(joined(uri.attributes), c.attributes);
    EXPECT_EQ(uri.scope, c.scope);
    if (c.filter)
      EXPECT_STREQ(uri.filter.get(), c.filter);
    else
      EXPECT_TRUE(uri.filter.isNull());
  }
}

// Rows without an error text fail in the endpoint parser, whose wording is not fixed here; for
// them only the exception type counts.
TEST(LdapUriParse, Refusals) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://h/dc=x", "Invalid LDAP URI: bad scheme 'http'"},
      {"ldap://h/dc=x??subtree", "Invalid LDAP URI: bad scope 'subtree'"},
      {"ldap://h:port/dc=x", nullptr},
      {"ldap://[::1/dc=x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      LdapUri uri(c.text);
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << "parsed";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.type(), "EndpointInvalid");
      if (c.error) {
        EXPECT_STREQ(e.str(), c.error);
      }
    }
  }
}

TEST(KerberosUserPrincipal, Expansion) {
  plat::StringParameter& p = kerberosUserPrincipalNameParam();
  // Reads the value at default priority, so a preference set elsewhere cannot change the outcome.
  EXPECT_STREQ(p.getValueStr(plat::kPriorityDefault).c_str(),
               geteuid() == 0 ? "$MACHINENAME$$" : "$USER");
  char host[257] = {};
  gethostname(host, 256);
  // Works out the expected machine name by the same steps as the code under test, since the host
  // name differs between machines.
  std::string machine(host);
  machine = machine.substr(0, machine.find('.'));
  for (char& ch : machine) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Not one of the three built-in names, so it shows that the expansion falls back to the
  // environment.
  setenv("KQPK_REALM", "EXAMPLE.ORG", 1);
  const struct {
    const char* value;
    std::string expected;  // empty: refused
  } cases[] = {
      {"$MACHINENAME$$", machine + "$"},
      {"${HOSTNAME}", host},
      {"svc/$MACHINENAME@$KQPK_REALM", "svc/" + machine + "@EXAMPLE.ORG"},
      {"$$USER", "$USER"},
      {"$KQPK_NOT_SET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each row replaces the preference of the row before it.
    p.setParam(c.value, plat::kPriorityPreference);
    try {
      EXPECT_EQ(std::string(expandKerberosUserPrincipalName().c_str()), c.expected);
    } catch (const plat::Exception& e) {
      // A throw is right only for the row that expects a refusal.
      EXPECT_TRUE(c.expected.empty());
      EXPECT_STREQ(e.str(), "unknown environment variable: KQPK_NOT_SET");
    }
  }
  // The account name depends on who runs the test, so only its presence is checked.
  p.setParam("$USER", plat::kPriorityPreference);
  EXPECT_FALSE(expandKerberosUserPrincipalName().empty());
  // The setting is one object for the whole process, so the preference must go again or later
  // tests would see it.
  p.unsetParam(plat::kPriorityPreference, false);
  unsetenv("KQPK_REALM");
}

}  // namespace
}  // namespace pubKey
