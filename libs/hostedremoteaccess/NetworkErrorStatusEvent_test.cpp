/*
 * Checks the event chosen for each kind of network failure. A helper builds the failure with or
 * without a proxy cause, and the event made from it is compared field by field with the English
 * texts. A second pass runs over five more locales, where the warning's title is compared exactly
 * and the other texts are only checked to be present and not message keys.
 */
#include "libs/hostedremoteaccess/NetworkErrorStatusEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "libs/hosted/HostedException.h"

namespace hostedremoteaccess {
namespace {

// A null reason gives a plain network failure; any other is wrapped in a proxy error first, so
// that the reason reaches the event by way of the exception.
hosted::HostedException failureVia(const char* reason) {
  if (!reason)
    return hosted::HostedException(hosted::HostedException::kRendezvous, hosted::kCodeNetwork,
                                   "Connection refused");
  io::ProxyError cause(reason, "proxy.test:3128", nullptr);
  return hosted::HostedException(hosted::HostedException::kRendezvous, cause, nullptr);
}

const char* const kDesc1 = "Korvane Lumaris was unable to use the configured proxy.";
const char* const kReconfigure = "Reconfigure Korvane Lumaris to use a different proxy.";
const char* const kCredentials =
    "Korvane Lumaris must be configured with the correct proxy username and password.";

TEST(NetworkErrorStatusEventTest, EnglishEventPerProxyReason) {
  loc::LocaleSetter locale("en_US");
  struct Case {
    const char* reason;  // null: not a proxy failure
    bool error;
    std::string description;
    std::string solution;
  };
  const std::string networkDesc =
      "A networking error has prevented Korvane Lumaris from contacting Korvane services.";
  const std::string networkSol =
      "Korvane Lumaris will reconnect to Korvane services as soon as network connectivity is "
      "regained. If this problem persists, re-register Korvane Lumaris or contact Korvane "
      "technical support.";
  // The reasons are written out rather than taken from the io::ProxyError constants, so a changed
  // constant fails here too.
  const Case cases[] = {
      {nullptr, false, networkDesc, networkSol},
      {"AuthenticationUnsupported", true,
       std::string(kDesc1) + " The proxy requires an unsupported authentication method.",
       kReconfigure},
      {"BadProtocol", true, std::string(kDesc1) + " This is due to a proxy protocol error.",
       kReconfigure},
      {"ConnectDenied", true,
       std::string(kDesc1) + " The proxy refused to connect to Korvane services.",
       std::string(kReconfigure) +
           " Or, the proxy must be reconfigured to allow connections to Korvane services."},
      {"AuthenticationFailed", true,
       std::string(kDesc1) +
           " Korvane Lumaris is configured with incorrect credentials for the proxy.",
       kCredentials},
      {"AuthenticationRequired", true, kDesc1, kCredentials},
      // Nothing the user can change at the proxy: the plain network warning.
      {"ConnectFailed", false, networkDesc, networkSol},
      {"ConnectionError", false, networkDesc, networkSol},
      {"BadConnection", false, networkDesc, networkSol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "no proxy");
    hosted::HostedException failure = failureVia(c.reason);
    // Stops the test if the exception did not carry the reason over, as the checks below would
    // then judge the wrong branch. Without a proxy the reason must be an empty string; null would
    // fail here.
    ASSERT_STREQ(failure.proxyReason(), c.reason ? c.reason : "");
    // The id is the caller's and must come back unchanged, whichever branch builds the event.
    score::StatusEvent e = getNetworkErrorStatusEvent(failure, "CloudJoin");
    EXPECT_STREQ(e.id.c_str(), "CloudJoin");
    EXPECT_STREQ(e.description.c_str(), c.description.c_str());
    EXPECT_STREQ(e.solution.c_str(), c.solution.c_str());
    if (c.error) {
      EXPECT_EQ(e.severity, score::StatusEvent::kError);
      EXPECT_STREQ(e.title.c_str(), "Error connecting to Korvane services");
      // The options page number, written out so that a change of the constant shows.
      EXPECT_EQ(e.recovery, 3u);
      EXPECT_STREQ(e.resolver.c_str(), "connections");
    } else {
      EXPECT_EQ(e.severity, score::StatusEvent::kWarning);
      EXPECT_STREQ(e.title.c_str(), "Temporarily disconnected from Korvane services");
      // The warning is built without recovery arguments, so these fields must show their defaults.
      EXPECT_EQ(e.recovery, 0u);
      EXPECT_TRUE(e.resolver.isNull() || e.resolver.empty());
      EXPECT_EQ(e.recoveryFlags, 0u);
    }
  }
}

TEST(NetworkErrorStatusEventTest, EveryTextIsTranslatedInEveryLanguage) {
  // Reasons without a text of their own are left out: they end in the same warning as null.
  const char* const reasons[] = {
      nullptr,         "AuthenticationUnsupported", "BadProtocol",
      "ConnectDenied", "AuthenticationFailed",      "AuthenticationRequired"};
  struct Lang {
    const char* locale;
    const char* title;  // of the network warning
  };
  const Lang langs[] = {
      {"de_DE", "Vorübergehend von den Korvane-Diensten getrennt"},
      {"en_GB", "Temporarily disconnected from Korvane services"},
      {"es_ES", "Desconectado temporalmente de los servicios de Korvane"},
      {"fr_FR", "Temporairement déconnecté des services Korvane"},
      {"pt_BR", "Desconectado temporariamente dos serviços Korvane"},
  };
  for (const Lang& lang : langs) {
    SCOPED_TRACE(lang.locale);
    // Must be in place before the event is built, because the texts are looked up during that
    // call.
    loc::LocaleSetter locale(lang.locale);
    EXPECT_STREQ(getNetworkErrorStatusEvent(failureVia(nullptr), "CloudAccess").title.c_str(),
                 lang.title);
    for (const char* reason : reasons) {
      SCOPED_TRACE(reason ? reason : "no proxy");
      score::StatusEvent e = getNetworkErrorStatusEvent(failureVia(reason), "CloudAccess");
      // A missing text would show its key.
      for (const plat::String* text : {&e.title, &e.description, &e.solution}) {
        ASSERT_FALSE(text->empty());
        // Searches the whole text, not just its start: a proxy description is joined from two
        // messages, and a key in place of the second would stand in the middle.
        EXPECT_EQ(std::strstr(text->c_str(), "hostedremoteaccess_"), nullptr) << text->c_str();
      }
    }
  }
}

}  // namespace
}  // namespace hostedremoteaccess
