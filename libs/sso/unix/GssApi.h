// The host's GSSAPI and Kerberos 5 library, loaded at run time from the
// trusted path "/etc/tvq/ssolib" (the hidden setting `_SsoLibPath` holds
// that default). Functions are bound by name on their first call; a missing
// function fails only the calls that need it.
#pragma once

#include <utility>

#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/DynamicLibrary.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "libs/sso/unix/GssTypes.h"

namespace plat {
class StringParameter;
}

namespace sso {

constexpr const char* kSsoLibPath = "/etc/tvq/ssolib";
plat::StringParameter& ssoLibPathParam();

// A Kerberos failure: "krb5_%s: %s (%d)".
class Krb5Error : public plat::Exception {
 public:
  Krb5Error(const char* op, const char* message, krb5::ErrorCode code);
  krb5::ErrorCode code() const noexcept { return code_; }

 private:
  krb5::ErrorCode code_;
};

class GssApi : private plat::NonCopyable {
 public:
  // A GSSAPI calling or routine error with both status codes.
  class Error : public plat::Exception {
   public:
    Error(const char* text, gss::OM_uint32 major, gss::OM_uint32 minor)
        : plat::Exception(text), major(major), minor(minor) {}
    gss::OM_uint32 major;
    gss::OM_uint32 minor;
  };

  // Loads the library; throws when the path is untrusted or it cannot be
  // opened, or lacks gss_release_buffer.
  GssApi();
  virtual ~GssApi();

  // The trusted library path; throws when the check fails.
  static plat::String libraryPath();
  // Whether the library path passes the check (the library is not opened);
  // the reason is logged at debug level when it does not.
  static bool isAvailable();

  const char* path() const noexcept { return path_.c_str(); }

#define SSO_GSSAPI_CALL(name, ret, ...)                                           \
  template <typename... A>                                                        \
  ret name(A&&... args) {                                                         \
    using Fn = ret (*)(__VA_ARGS__);                                              \
    return reinterpret_cast<Fn>(bind(k_##name, #name))(std::forward<A>(args)...); \
  }
  SSO_GSSAPI_FUNCTIONS(SSO_GSSAPI_CALL)
#undef SSO_GSSAPI_CALL

  // The library's text for one status code (type gss::kGssCode or
  // gss::kMechCode), "<unknown>" when it has none.
  plat::String statusText(gss::OM_uint32 code, int type);
  // 0 complete, 1 continue needed (logged), other supplementary-only
  // values logged and returned; errors thrown as Error.
  gss::OM_uint32 checkStatus(gss::OM_uint32 major, gss::OM_uint32 minor, const char* op);
  // Throws Krb5Error for a non-zero code (a null context gives no text).
  void checkKrb5(krb5::Context ctx, krb5::ErrorCode code, const char* op);

 private:
  enum Index {
#define SSO_GSSAPI_INDEX(name, ...) k_##name,
    SSO_GSSAPI_FUNCTIONS(SSO_GSSAPI_INDEX)
#undef SSO_GSSAPI_INDEX
        kFunctionCount
  };
  // The bound address, or DynamicFnLoadFailed (the next call tries again).
  void* bind(Index index, const char* name);

  void* fns_[kFunctionCount] = {};
  plat::String path_;
  plat::DynamicLibrary lib_;
};

}  // namespace sso
