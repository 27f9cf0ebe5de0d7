/*
 * Runs the server side of a GSSAPI login inside this process. GaiDirect keeps one
 * GssAcceptorContext per number and forwards calls to it: acceptToken feeds it tokens until it is
 * complete, then maps the viewer's principal to an account and reports the flags. saveDelegCreds
 * comes last, since it needs the account name and the delegated credentials that the completing
 * token left in the context. Library errors become exceptions through checkStatus and checkKrb5,
 * except during clean-up.
 */
#include "libs/sso/unix/GaiDirect.h"

#include <cstring>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/sso/unix/DelegCredsFile.h"

namespace sso {

namespace {

plat::LogSrc gaiLog("GaiDirect");

// Calling both functions while the program starts creates the two parameters then, not at the
// first login that reads them. The references themselves are not used.
[[maybe_unused]] plat::BoolParameter& registeredLookup = gssLookupLocalNameParam();
[[maybe_unused]] plat::StringParameter& registeredCache = kerberosCacheNameParam();

bool isKrb5Mech(const gss::OidDesc* mech) {
  if (!mech || mech->length != sizeof gss::kKrb5MechOid || !mech->elements) return false;
  return std::memcmp(mech->elements, gss::kKrb5MechOid, sizeof gss::kKrb5MechOid) == 0 ||
         std::memcmp(mech->elements, gss::kKrb5OldMechOid, sizeof gss::kKrb5OldMechOid) == 0;
}

// A Kerberos context and principal for the length of one step.
class Krb5Scope : private plat::NonCopyable {
 public:
  explicit Krb5Scope(GssApi& api) : api_(api) {
    api_.checkKrb5(nullptr, api_.krb5_init_context(&ctx_), "init_context");
  }
  ~Krb5Scope() {
    if (principal_) api_.krb5_free_principal(ctx_, principal_);
    if (ctx_) api_.krb5_free_context(ctx_);
  }
  // The principal belongs to the scope and is freed with it, so the pointer must not be kept
  // longer. One scope serves one parse, as a second would overwrite the pointer to be freed.
  krb5::Principal parse(const char* name) {
    api_.checkKrb5(ctx_, api_.krb5_parse_name(ctx_, name, &principal_), "parse_name");
    return principal_;
  }
  krb5::Context ctx() const { return ctx_; }

 private:
  GssApi& api_;
  krb5::Context ctx_ = nullptr;
  krb5::Principal principal_ = nullptr;
};

void requireName(const plat::String& name) {
  if (name.empty()) throw plat::Exception("did not map to username");
}

}  // namespace

plat::BoolParameter& gssLookupLocalNameParam() {
  static auto* p = new plat::BoolParameter(
      "GssLookupLocalName", "Whether to attempt to map GSSAPI principal to local account name",
      true, true);
  return *p;
}

plat::StringParameter& kerberosCacheNameParam() {
  static auto* p = new plat::StringParameter(
      "KerberosCacheName",
      "Where to store delegated Kerberos credentials, with $UID for the numeric UID of the "
      "connecting user.  For example \"KEYRING:persistent:$UID\" or \"FILE:/tmp/krb5cc_$UID\". "
      "Note that for the Virtual Mode Daemon this needs to be set in the "
      "ktvqserver-virtuald-session config file, along with KerberosCachePerSession=0.",
      "FILE:/tmp/krb5cc_$UID", true);
  return *p;
}

GssAcceptorContext::~GssAcceptorContext() {
  gss::OM_uint32 minor = 0;
  // Nothing here may throw: a function the library lacks is skipped.
  try {
    if (handle_) api_.gss_delete_sec_context(&minor, &handle_, nullptr);
  } catch (const plat::Exception&) {
  }
  // Kept apart from the block above, so that a missing delete function does not also prevent these
  // releases.
  try {
    releaseLast();
  } catch (const plat::Exception&) {
  }
}

// Frees what the last token produced but keeps handle_, which spans the whole exchange. The fields
// are emptied, so a further call, such as the destructor's, frees nothing twice.
void GssAcceptorContext::releaseLast() {
  gss::OM_uint32 minor = 0;
  if (delegated_) api_.gss_release_cred(&minor, &delegated_);
  delegated_ = nullptr;
  if (output_.value) api_.gss_release_buffer(&minor, &output_);
  output_ = {0, nullptr};
  if (sourceName_) api_.gss_release_name(&minor, &sourceName_);
  sourceName_ = nullptr;
}

// Feeds in one token. An error throws before reply is touched; otherwise reply gets the token for
// the viewer, which may be empty. Status 1 means that more tokens are needed and gives false; only
// 0 counts as established.
bool GssAcceptorContext::accept(uint32_t length, const uint8_t* token,
                                plat::MBuf<unsigned char>& reply) {
  releaseLast();
  gss::BufferDesc input{length, const_cast<uint8_t*>(token)};
  gss::Oid mech = nullptr;
  gss::OM_uint32 major =
      api_.gss_accept_sec_context(&minor_, &handle_, nullptr, &input, nullptr, &sourceName_, &mech,
                                  &output_, &retFlags_, &timeRec_, &delegated_);
  gss::OM_uint32 status = api_.checkStatus(major, minor_, "accept_sec_context");
  // Checked once the context is complete and before reply is set, so a different mechanism ends
  // the exchange without an answer.
  if (status == 0 && mech && !isKrb5Mech(mech)) throw plat::Exception("Token OID not negotiated");
  reply.assign(static_cast<const unsigned char*>(output_.value), int(output_.length));
  return status == 0;
}

plat::String GssAcceptorContext::displayName() {
  gss::BufferDesc buf{0, nullptr};
  gss::OM_uint32 minor = 0;
  gss::OM_uint32 major = api_.gss_display_name(&minor, sourceName_, &buf, nullptr);
  plat::String text;
  try {
    api_.checkStatus(major, minor, "display_name");
    text = plat::strDup(static_cast<const char*>(buf.value), int(buf.length));
  } catch (...) {
    if (buf.value) api_.gss_release_buffer(&minor, &buf);
    throw;
  }
  if (buf.value) api_.gss_release_buffer(&minor, &buf);
  return text;
}

// Tries gss_localname, then krb5_aname_to_localname, then takes the principal itself. A failed
// lookup does not reach the caller as an exception but as a line in messages; failing to read the
// principal's name does throw.
void GssAcceptorContext::mapAccount(AcceptResult& result) {
  principal_ = displayName();
  result.principal = principal_;
  plat::String account;
  bool mapped = false;
  if (!gssLookupLocalNameParam()) {
    result.messages.emplace_back(
        "Using principal name as account name because GssLookupLocalName is false");
  } else {
    try {
      gss::BufferDesc buf{0, nullptr};
      gss::OM_uint32 minor = 0;
      gss::OM_uint32 major = api_.gss_localname(&minor, sourceName_, nullptr, &buf);
      plat::String name;
      // Copied and released before the status check, which may throw and would then leak the
      // buffer.
      if (buf.value) {
        name = plat::strDup(static_cast<const char*>(buf.value), int(buf.length));
        api_.gss_release_buffer(&minor, &buf);
      }
      api_.checkStatus(major, minor, "localname");
      // A success status with an empty name counts as a failure too, so the next lookup gets its
      // turn.
      requireName(name);
      account = name;
      mapped = true;
    } catch (const plat::Exception& e) {
      result.messages.push_back(plat::String::format(
          "Failed to map \"%s\" to local account name using gss_localname(): %s",
          principal_.c_str(), e.str()));
    }
    if (!mapped) {
      try {
        Krb5Scope k(api_);
        krb5::Principal p = k.parse(principal_.c_str());
        char name[256] = "";
        api_.checkKrb5(k.ctx(), api_.krb5_aname_to_localname(k.ctx(), p, int(sizeof name), name),
                       "aname_to_localname");
        name[sizeof name - 1] = '\0';
        account = plat::String(name);
        requireName(account);
        mapped = true;
      } catch (const plat::Exception& e) {
        result.messages.push_back(plat::String::format(
            "Failed to map \"%s\" to local account using krb5_aname_to_localname(): %s",
            principal_.c_str(), e.str()));
        result.messages.emplace_back("Falling back to using principal name as account name");
      }
    }
  }
  // The fall-back is the whole principal, realm included: it names a local
  // account only when one has exactly that name.
  if (!mapped) account = principal_;
  account_ = account;
  result.user = account;
}

// Needs the account that mapAccount stored. With uid 1000 the default FILE:/tmp/krb5cc_$UID
// becomes FILE:/tmp/krb5cc_1000, and this expanded name is returned, not that of the temporary
// file.
plat::String GssAcceptorContext::saveDelegCreds() {
  if (account_.empty()) throw plat::Exception("saveDelegCreds: no user");
  os::UserInfo user;
  os::lookupUser(user, true, account_.c_str(), 0);
  plat::StringMap vars;
  vars[plat::String("UID")] = plat::String::format("%u", unsigned(user.pw.pw_uid));
  plat::DString expanded;
  plat::expandEnvVars(expanded, kerberosCacheNameParam().getValue().c_str(), &vars, false, false);
  plat::String name(expanded.c_str());
  CacheOwner owner{user.pw.pw_uid, user.pw.pw_gid};
  // saveCredentialCache chooses the name to fill, a temporary file for a FILE: cache, so the code
  // inside must use ccName and not name. The cache is initialized for the principal before the
  // credentials are copied in.
  auto write = [this](const char* ccName) {
    Krb5Scope k(api_);
    krb5::Principal p = k.parse(principal_.c_str());
    krb5::CCache cc = nullptr;
    api_.checkKrb5(k.ctx(), api_.krb5_cc_resolve(k.ctx(), ccName, &cc), "cc_resolve");
    try {
      api_.checkKrb5(k.ctx(), api_.krb5_cc_initialize(k.ctx(), cc, p), "cc_initialize");
      gss::OM_uint32 minor = 0;
      gss::OM_uint32 major = api_.gss_krb5_copy_ccache(&minor, delegated_, cc);
      api_.checkStatus(major, minor, "gss_krb5_copy_ccache");
    } catch (...) {
      api_.krb5_cc_close(k.ctx(), cc);
      throw;
    }
    api_.krb5_cc_close(k.ctx(), cc);
  };
  saveCredentialCache(name.c_str(), owner, write);
  return name;
}

GaiDirect& GaiDirect::instance() {
  static auto* gai = new GaiDirect;
  return *gai;
}

// Numbers count up from 0, and destroying a context does not free its number for the next one, so
// a late call with an old number fails in find.
uint32_t GaiDirect::createContext() {
  auto context = std::make_unique<GssAcceptorContext>();
  uint32_t id = nextId_++;
  contexts_[id] = std::move(context);
  return id;
}

void GaiDirect::destroyContext(uint32_t id) {
  contexts_.erase(id);
}

GssAcceptorContext& GaiDirect::find(uint32_t id) {
  auto i = contexts_.find(id);
  if (i == contexts_.end()) throw plat::AssertionFail("i != contexts.end()", __FILE__, __LINE__);
  return *i->second;
}

// While tokens are still to come only complete and reply are set; principal, user, messages and
// flags follow with the completing token.
void GaiDirect::acceptToken(uint32_t id, uint32_t length, const uint8_t* token,
                            AcceptResult& result) {
  GssAcceptorContext& c = find(id);
  result.complete = c.accept(length, token, result.reply);
  if (!result.complete) return;
  c.mapAccount(result);
  result.flags = c.flags();
}

plat::String GaiDirect::saveDelegCreds(uint32_t id) {
  return find(id).saveDelegCreds();
}

}  // namespace sso
