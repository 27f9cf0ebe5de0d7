/*
 * Loads a GSSAPI library at run time and drives its initiator side. The constructor binds the
 * functions and imports the principal's name; step() is then called with each server reply until
 * it returns true. The context handle starts null, is filled by the first step and is carried
 * through the later ones. Library errors become ViewerErrors with the library's own text.
 */
#include "tools/refviewer/KerberosInitiator.h"

#include <dlfcn.h>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

using Status = uint32_t;

// Handed straight to the library, so the field order and types of this struct and the next must
// match the GSSAPI C binding.
struct Oid {
  Status length;
  void* elements;
};

struct Buffer {
  size_t length;
  void* value;
};

// 1.2.840.113554.1.2.2: Kerberos 5; 1.2.840.113554.1.2.2.1: its principal
// names as text.
unsigned char kMech[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
unsigned char kPrincipalName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};

// kMutual and kDeleg are request flags that can be combined: with delegation the request is 2 | 1
// = 3. kContinue is a status bit and belongs to the results.
constexpr Status kMutual = 2;
constexpr Status kDeleg = 1;
constexpr Status kContinue = 1;

}  // namespace

// The function pointers must keep the C signatures of the GSSAPI calls, as nothing checks them
// when they are bound.
struct KerberosInitiator::Library {
  void* handle = nullptr;
  Status (*importName)(Status*, Buffer*, Oid*, void**) = nullptr;
  Status (*initContext)(Status*, void*, void**, void*, Oid*, Status, Status, void*, Buffer*, Oid**,
                        Buffer*, Status*, Status*) = nullptr;
  Status (*releaseBuffer)(Status*, Buffer*) = nullptr;
  Status (*releaseName)(Status*, void**) = nullptr;
  Status (*deleteContext)(Status*, void**, Buffer*) = nullptr;
  Status (*displayStatus)(Status*, Status, int, Oid*, Status*, Buffer*) = nullptr;

  // The library's words for a status, for error messages.
  std::string text(Status major, Status minor) {
    std::string out;
    // Type 1 asks for the text of a GSSAPI status, type 2 for that of the mechanism's own code. A
    // zero code has no message and is skipped.
    for (auto [code, type] : {std::pair{major, 1}, std::pair{minor, 2}}) {
      if (!code) continue;
      Status m = 0, context = 0;
      Buffer b{0, nullptr};
      if (displayStatus(&m, code, type, nullptr, &context, &b) == 0 && b.value) {
        if (!out.empty()) out += ": ";
        out.append(static_cast<const char*>(b.value), b.length);
        // The text is allocated by the library, so the library must free it, after the copy.
        releaseBuffer(&m, &b);
      }
    }
    return out;
  }
};

template <typename F>
void bindFn(void* handle, const char* name, F& out) {
  // Taking the pointer by reference lets F be deduced from the field, which gives the cast its
  // type.
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (!out) throw ViewerError(ViewerError::Kind::Unsupported, std::string("GSSAPI lacks ") + name);
}

KerberosInitiator::KerberosInitiator(const KerberosOptions& options, const std::string& principal)
    : lib_(std::make_unique<Library>()), delegate_(options.delegate) {
  lib_->handle = dlopen(options.library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib_->handle)
    throw ViewerError(ViewerError::Kind::Unsupported, "no GSSAPI library " + options.library);
  bindFn(lib_->handle, "gss_import_name", lib_->importName);
  bindFn(lib_->handle, "gss_init_sec_context", lib_->initContext);
  bindFn(lib_->handle, "gss_release_buffer", lib_->releaseBuffer);
  bindFn(lib_->handle, "gss_release_name", lib_->releaseName);
  bindFn(lib_->handle, "gss_delete_sec_context", lib_->deleteContext);
  bindFn(lib_->handle, "gss_display_status", lib_->displayStatus);
  // The call takes a non-const pointer, hence the cast. The length is explicit, so no terminating
  // zero is needed.
  Buffer name{principal.size(), const_cast<char*>(principal.data())};
  Oid type{sizeof kPrincipalName, kPrincipalName};
  Status minor = 0;
  Status major = lib_->importName(&minor, &name, &type, &target_);
  // Errors sit in the upper 16 bits of a major status. The lower bits are only information, such
  // as kContinue, and must not count as failure.
  if (major & 0xFFFF0000u)
    throw ViewerError(ViewerError::Kind::AuthFailed,
                      "principal " + principal + " refused: " + lib_->text(major, minor));
}

KerberosInitiator::~KerberosInitiator() {
  Status minor = 0;
  // Both handles may still be null, for example when no step was ever made.
  if (ctx_) lib_->deleteContext(&minor, &ctx_, nullptr);
  if (target_) lib_->releaseName(&minor, &target_);
  // The library stays loaded: it keeps state of its own for the process.
}

bool KerberosInitiator::step(const std::vector<uint8_t>& reply, std::vector<uint8_t>& token) {
  Buffer in{reply.size(), const_cast<uint8_t*>(reply.data())};
  Buffer out{0, nullptr};
  Oid mech{sizeof kMech, kMech};
  Status minor = 0, flags = 0;
  // An empty reply is passed as a null input token, which is how the first call of an exchange is
  // made. The context pointer is updated in place.
  Status major =
      lib_->initContext(&minor, nullptr, &ctx_, target_, &mech, kMutual | (delegate_ ? kDeleg : 0),
                        0, nullptr, reply.empty() ? nullptr : &in, nullptr, &out, &flags, nullptr);
  // The token is copied before the library's buffer is released. With no output the vector ends up
  // empty.
  token.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  if (out.value) lib_->releaseBuffer(&minor, &out);
  if (major & 0xFFFF0000u)
    throw ViewerError(ViewerError::Kind::AuthFailed,
                      "Kerberos initiator failed: " + lib_->text(major, minor));
  // A status of exactly kContinue means another server reply is needed.
  return major != kContinue;
}

}  // namespace refviewer
