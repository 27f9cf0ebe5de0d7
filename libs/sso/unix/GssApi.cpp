/*
 * Binds the host's GSSAPI and Kerberos library at run time and turns its status codes into
 * exceptions. The constructor takes the path from the setting, has it checked, opens the library
 * and keeps it mapped; the call wrappers then go through bind, which looks a function up once and
 * caches its address. Results are meant to be passed to checkStatus or checkKrb5, which ask the
 * library itself for the error text. The address cache belongs to one GssApi object, while the
 * record of mapped libraries is shared by the process under a lock.
 */
#include "libs/sso/unix/GssApi.h"

#include <dlfcn.h>

#include <mutex>
#include <set>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace sso {

namespace {

plat::LogSrc gssLog("GssApi");

// Creates the parameter during static initialization, so the setting is registered before a GssApi
// is first made.
[[maybe_unused]] plat::StringParameter& registeredPath = ssoLibPathParam();

// Taking the array by reference keeps its size, so sizeof gives the whole buffer and not the size
// of a pointer.
void displayOf(const plat::Exception& e, char (&out)[plat::Exception::kDisplaySize]) {
  e.display(out, sizeof out);
}

// Once loaded, a library stays mapped for the rest of the process: it keeps
// process-wide state of its own (error tables, per-thread contexts) that
// must not lose its home when the last context goes.
void keepMapped(const char* path) {
  static std::mutex lock;
  static std::set<std::string> kept;
  std::lock_guard<std::mutex> hold(lock);
  if (kept.count(path)) return;
  // The handle is deliberately not closed: this extra reference is what keeps the library mapped.
  // The set limits it to one per path, and a failed open is not recorded, so it is tried again
  // next time.
  if (dlopen(path, RTLD_LAZY | RTLD_LOCAL)) kept.insert(path);
}

}  // namespace

plat::StringParameter& ssoLibPathParam() {
  // Allocated and not freed, so the parameter stays usable while other static objects are
  // destroyed at exit.
  static auto* p = new plat::StringParameter(
      "_SsoLibPath", "The GSSAPI library for single sign-on; it must pass the trusted-path check",
      kSsoLibPath);
  return *p;
}

Krb5Error::Krb5Error(const char* op, const char* message, krb5::ErrorCode code)
    : plat::Exception(0, "krb5_%s: %s (%d)", op, message ? message : "", int(code)), code_(code) {}

plat::String GssApi::libraryPath() {
  plat::String setting(ssoLibPathParam().getValue().c_str());
  // A relative setting is refused here: the trusted-path check would stop
  // the process for it.
  if (setting.empty() || setting.c_str()[0] != '/')
    throw plat::Exception(0, "GSSAPI library path \"%s\" is not absolute", setting.c_str());
  plat::String out;
  plat::makeTrustedPath(out, setting.c_str(), nullptr);
  return out;
}

bool GssApi::isAvailable() {
  try {
    return !libraryPath().empty();
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    displayOf(e, text);
    gssLog.debug("%s", text);
    return false;
  }
}

GssApi::GssApi() : path_(libraryPath()) {
  if (!lib_.open(path_.c_str())) {
    // dlerror clears its message once read, so the result is kept instead of calling it twice.
    const char* why = dlerror();
    gssLog.error("dlopen failed: %s", why ? why : "");
    throw plat::Exception(0, "GSSAPI library \"%s\" not found", path_.c_str());
  }
  gssLog.info("Bound to %s", path_.c_str());
  keepMapped(path_.c_str());
  try {
    // Bound early because statusText needs it to free the library's text; without it, reporting an
    // error would itself fail.
    bind(k_gss_release_buffer, "gss_release_buffer");
  } catch (const plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    displayOf(e, text);
    gssLog.error("Error in %s: %s", path_.c_str(), text);
    lib_.close();
    throw;
  }
}

GssApi::~GssApi() = default;

void* GssApi::bind(Index index, const char* name) {
  // An empty slot means not yet found. A failed lookup leaves it empty.
  if (fns_[index]) return fns_[index];
  void* fn = lib_.getSymbol(name);
  if (!fn) throw plat::DynamicFnLoadFailed(path_.c_str(), name);
  gssLog.verbose("found '%s' in '%s'", name, path_.c_str());
  fns_[index] = fn;
  return fn;
}

plat::String GssApi::statusText(gss::OM_uint32 code, int type) {
  gss::OM_uint32 minor = 0, context = 0;
  gss::BufferDesc buf{0, nullptr};
  gss::OM_uint32 major = gss_display_status(&minor, code, type, nullptr, &context, &buf);
  plat::String text;
  // Below 0x10000 no error bit is set. The text is copied by its length, as a GSSAPI buffer need
  // not end in a zero byte.
  if (major < 0x10000 && buf.length > 0 && buf.value)
    text = plat::strDup(static_cast<const char*>(buf.value), int(buf.length));
  else
    text = plat::String("<unknown>");
  if (buf.value) gss_release_buffer(&minor, &buf);
  return text;
}

// Sorts a major status by its bits. 0 and 1 return at once; 2 has no bit under kErrorMask, so it
// is logged and returned; 0x00010001 has one and is thrown, even though its low bits are set too.
gss::OM_uint32 GssApi::checkStatus(gss::OM_uint32 major, gss::OM_uint32 minor, const char* op) {
  if (major == gss::kComplete) return 0;
  if (major == gss::kContinueNeeded) {
    gssLog.debug("%s: Continue needed", op);
    return 1;
  }
  plat::DString text;
  text.appendf("%s: %s", op, statusText(major, gss::kGssCode).c_str());
  if (minor != 0) text.appendf(": %s", statusText(minor, gss::kMechCode).c_str());
  // The minor code appears in hex and as a signed number, since Kerberos codes are often negative:
  // 0xFFFFFFFF shows as ffffffff and -1.
  text.appendf(" (%08x:%08x, %d)", unsigned(major), unsigned(minor), int(minor));
  plat::Exception e(text.c_str());
  if (major & gss::kErrorMask) throw Error(e.str(), major, minor);
  gssLog.info("%s", e.str());
  return major;
}

void GssApi::checkKrb5(krb5::Context ctx, krb5::ErrorCode code, const char* op) {
  if (code == 0) return;
  // Without a context the library cannot be asked for a message, as when krb5_init_context itself
  // failed.
  if (!ctx) throw Krb5Error(op, "", code);
  const char* message = krb5_get_error_message(ctx, code);
  // The exception formats its own copy of the text, so it must be built before the message is
  // freed.
  Krb5Error e(op, message, code);
  if (message) krb5_free_error_message(ctx, message);
  throw e;
}

}  // namespace sso
