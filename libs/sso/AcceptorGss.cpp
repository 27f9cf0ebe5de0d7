/*
 * Turns Kerberos tokens into a user session. The factory picks one GSS back-end for the process,
 * and each acceptor owns one numbered context in it from construction to destruction. processToken
 * feeds that context until it is complete, then refuses anonymous peers, checks the account, saves
 * delegated credentials and creates the session, in that order, so a refused user leaves neither
 * credentials nor session behind.
 */
#include "libs/sso/AcceptorGss.h"

#include <unistd.h>

#include <cstring>

#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/checkUserAccount.h"
#include "libs/sso/SsoMessages.h"
#include "libs/sso/unix/GaiDirect.h"
#include "libs/sso/unix/GaiIpc.h"
#include "libs/sso/unix/GssTypes.h"

namespace sso {

namespace {

plat::LogSrc acceptorLog("AcceptorGss");

// These objects exist for the side effects of their initialisers: the messages and both parameters
// are registered during static initialisation, not when the first acceptor is made.
[[maybe_unused]] const int registered = registerSsoMessages();
[[maybe_unused]] plat::StringParameter& registeredSpn = kerberosServicePrincipalNameParam();
[[maybe_unused]] plat::BoolParameter& registeredSave = kerberosSaveDelegatedCredsParam();

class SSessionFactoryDefault : public AcceptorGss::SSessionFactory {
 public:
  std::unique_ptr<kqauth::SSession> create(const char* user) override {
    // Exactly the account of that name: a principal of another realm must
    // not become the local user of its short name.
    sysauth::NameLookupUnix lookup(user);
    return std::make_unique<sysauth::UnixSession>(user, "SingleSignOn", &lookup);
  }
};

}  // namespace

plat::StringParameter& kerberosServicePrincipalNameParam() {
  // Building the parameter on first call makes it usable from other static initialisers in
  // whatever order they run. It is never deleted, so the reference stays valid during shutdown.
  static auto* p = []() {
    auto* param = new plat::StringParameter("KerberosServicePrincipalName",
                                            plat::LocDesc("sso_param_kerberosserviceprincipalname"),
                                            "HOST/$HOSTNAME");
    static plat::ParameterAlias alias("KerberosPrincipalName", param);
    return param;
  }();
  return *p;
}

plat::BoolParameter& kerberosSaveDelegatedCredsParam() {
  static auto* p = new plat::BoolParameter(
      "KerberosSaveDelegatedCreds",
      "Save delegated Kerberos credentials when forwarded during single sign-on authentication.",
      true, true);
  return *p;
}

AcceptorGss::SSessionFactory& AcceptorGss::defaultSessions() {
  static SSessionFactoryDefault sessions;
  return sessions;
}

AcceptorGss::AcceptorGss(GssAcceptorImpl* impl, SSessionFactory* sessions)
    : sessions_(sessions), impl_(impl) {
  // Without a back-end the id keeps its "no context" value; such an object can expand principal()
  // but must not be given tokens. If createContext throws, the destructor does not run, and there
  // is no context to destroy.
  if (impl_) contextId_ = impl_->createContext();
}

AcceptorGss::~AcceptorGss() {
  if (!impl_ || contextId_ == 0xFFFFFFFFu) return;
  // An exception leaving a destructor would end the process, so a failed cleanup is only logged.
  try {
    impl_->destroyContext(contextId_);
  } catch (const plat::Exception& e) {
    acceptorLog.debug("destroying context %u: %s", unsigned(contextId_), e.str());
  }
}

plat::String AcceptorGss::principal() {
  char host[257] = "";
  // gethostname may cut a long name without terminating it. It is offered one byte less than the
  // buffer holds, and the last byte is set to zero below. On failure the name is empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  plat::StringMap vars;
  vars[plat::String("HOSTNAME")] = plat::String(host);
  const char* dot = std::strchr(host, '.');
  // For "pc1.example.com" this gives "pc1"; without a dot, -1 takes the whole name.
  vars[plat::String("MACHINENAME")] = plat::strDup(host, dot ? int(dot - host) : -1);
  vars[plat::String("DOMAINNAMEDNS")] = os::getFullHostName();
  plat::DString out;
  // The parameter is read on each call, so a changed setting applies to the next call. An unknown
  // variable throws instead of leaving a half-expanded name.
  plat::expandEnvVars(out, kerberosServicePrincipalNameParam().getValue().c_str(), &vars, true,
                      true);
  return plat::String(out.c_str());
}

plat::String AcceptorGss::flagsText(uint32_t flags) {
  flags &= ~(gss::kProtReadyFlag | gss::kTransFlag);
  if (!flags) return plat::String("<none>");
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{gss::kDelegFlag, "DELEG"},   {gss::kMutualFlag, "MUTUAL"},
                {gss::kReplayFlag, "REPLAY"}, {gss::kSequenceFlag, "SEQUENCE"},
                {gss::kConfFlag, "CONF"},     {gss::kIntegFlag, "INTEG"},
                {gss::kAnonFlag, "ANON"}};
  plat::DString text;
  for (const auto& n : kNames) {
    if (!(flags & n.bit)) continue;
    if (text.length()) text.append(" ");
    text.append(n.name);
    // Clearing each named bit leaves only the unknown ones for the hexadecimal tail: 0x202 gives
    // "MUTUAL", then 0x200 remains and the text becomes "MUTUAL 0x200".
    flags &= ~n.bit;
  }
  if (flags) text.appendf("%s0x%lx", text.length() ? " " : "", static_cast<unsigned long>(flags));
  return plat::String(text.c_str());
}

std::unique_ptr<kqauth::SSession> AcceptorGss::processToken(uint32_t length, const uint8_t* token,
                                                            plat::MBuf<unsigned char>& reply) {
  AcceptResult r;
  impl_->acceptToken(contextId_, length, token, r);
  // The reply is handed over before completeness is tested, because an unfinished context needs it
  // for the next round and a finished one may still have a last token for the peer.
  reply = std::move(r.reply);
  if (!r.complete) return nullptr;
  acceptorLog.debug("Accepted Kerberos token, flags = %s", flagsText(r.flags).c_str());
  for (const plat::String& m : r.messages) acceptorLog.debug("%s", m.c_str());
  // An anonymous initiator proved nothing about who it is: whatever name
  // came with the context, it is no one's.
  if (r.flags & gss::kAnonFlag) {
    acceptorLog.error("Refused an anonymous Kerberos context (principal \"%s\")",
                      r.principal.c_str());
    throw kqauth::AuthDenied(kqauth::kqauthText("kqauth_error_access_denied"));
  }
  acceptorLog.info("Mapped principal \"%s\" to user \"%s\"", r.principal.c_str(), r.user.c_str());
  // The call's result is not used, so an account is turned away only by an exception. It has to
  // come before the credentials are saved.
  sysauth::checkUserAccount(r.user.c_str());
  if (r.flags & gss::kDelegFlag) {
    acceptorLog.info("Received delegated creds");
    if (kerberosSaveDelegatedCredsParam()) {
      plat::String cache = impl_->saveDelegCreds(contextId_);
      // An empty name means that saving failed. This is logged, and the login goes on without the
      // credentials.
      if (!cache.empty())
        acceptorLog.info("Saved delegated creds to \"%s\"", cache.c_str());
      else
        acceptorLog.error("Unable to save delegated creds");
    }
  }
  return sessions_->create(r.user.c_str());
}

AcceptorFactoryGss& AcceptorFactoryGss::instance() {
  static auto* factory = []() {
    GssAcceptorImpl* impl = GaiIpc::instance();
    // The in-process back-end is used only when GaiIpc offers no instance. The choice is made once
    // and holds for the life of the process.
    if (!impl) impl = &GaiDirect::instance();
    return new AcceptorFactoryGss(impl);
  }();
  return *factory;
}

std::vector<plat::String> AcceptorFactoryGss::packages() {
  return {plat::String("Kerberos")};
}

std::unique_ptr<Acceptor> AcceptorFactoryGss::createAcceptor(kqauth::SConn*, const char* package) {
  PLAT_ASSERT(impl_);
  // The comparison is case-sensitive, so "kerberos" is unknown. Null is tested first because
  // strcmp cannot take it, and is shown as an empty name.
  if (!package || std::strcmp(package, "Kerberos") != 0)
    throw plat::Exception(0, "Unknown package \"%s\"", package ? package : "");
  return std::make_unique<AcceptorGss>(impl_);
}

}  // namespace sso
