// The few GSSAPI (RFC 2744 C bindings) and Kerberos 5 types, constants and
// function signatures the acceptor needs. The library is loaded at run time,
// so nothing here comes from its headers; the layouts are those of the C
// bindings on this platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sso::gss {

using OM_uint32 = uint32_t;

// Pointers to this go straight to the library, so the order and width of the fields are fixed by
// the C binding. To name the Kerberos mechanism, length is 9 and elements points at kKrb5MechOid.
struct OidDesc {
  // Counts encoded bytes, not the numbers in the dotted form.
  OM_uint32 length;
  // Not const in the C binding either, so pointing it at one of the constant arrays below takes a
  // cast.
  void* elements;
};
using Oid = OidDesc*;

// Used in both directions: the caller fills it for input, and the library fills it for output.
// Output memory belongs to the library and goes back through gss_release_buffer, not free or
// delete.
struct BufferDesc {
  // The size of value in bytes. Text must be read by this length, because no closing zero byte is
  // promised.
  size_t length;
  void* value;
};
using Buffer = BufferDesc*;

// Opaque handles of the library.
using Name = struct NameStruct*;
using Cred = struct CredStruct*;
using Ctx = struct CtxStruct*;
using ChannelBindings = struct ChannelBindingsStruct*;

// The whole status word is zero, so this is compared for equality and not tested as a bit.
constexpr OM_uint32 kComplete = 0;
// A success as well: the context needs another token from the other side. As a supplementary bit
// it lies outside kErrorMask.
constexpr OM_uint32 kContinueNeeded = 1;
// Calling and routine errors live above the supplementary bits.
constexpr OM_uint32 kErrorMask = 0xFFFF0000u;
// Tells gss_display_status that the code is a major status. Passing the wrong kind gives the text
// of an unrelated error, or none.
constexpr int kGssCode = 1;
// The same for a minor status, whose meaning depends on the mechanism.
constexpr int kMechCode = 2;
// A lifetime without an end. It is the largest 32-bit value, so it must be tested for before
// adding a lifetime to a clock time.
constexpr OM_uint32 kIndefinite = 0xFFFFFFFFu;

// The context flags are single bits, joined with OR and tested with AND. A value of 0x1A is 16 + 8
// + 2: confidentiality, sequence and mutual authentication, without delegation. This first one
// says that the initiator passed on its credentials.
constexpr OM_uint32 kDelegFlag = 1;
// The acceptor proves its identity too, which is why its reply token has to reach the initiator.
constexpr OM_uint32 kMutualFlag = 2;
constexpr OM_uint32 kReplayFlag = 4;
// Separate from kReplayFlag: this one covers messages out of order, the other repeated ones.
constexpr OM_uint32 kSequenceFlag = 8;
// Tells that encryption is available on the context, not that a given message was encrypted.
constexpr OM_uint32 kConfFlag = 16;
constexpr OM_uint32 kIntegFlag = 32;
constexpr OM_uint32 kAnonFlag = 64;
// May be set while the context still needs tokens, so it does not stand for completion.
constexpr OM_uint32 kProtReadyFlag = 128;
// The finished context can be handed to another process.
constexpr OM_uint32 kTransFlag = 256;

// 1.2.840.113554.1.2.2 and the older 1.2.840.48018.1.2.2.
inline constexpr unsigned char kKrb5MechOid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                  0x12, 0x01, 0x02, 0x02};
// Differs from kKrb5MechOid in the fourth byte alone, 0x82 against 0x86, so a comparison has to
// cover the full length. Code that accepts Kerberos under either identifier must check for both.
inline constexpr unsigned char kKrb5OldMechOid[9] = {0x2A, 0x86, 0x48, 0x82, 0xF7,
                                                     0x12, 0x01, 0x02, 0x02};
// 1.2.840.113554.1.2.2.1: a Kerberos principal name as text.
inline constexpr unsigned char kKrb5PrincipalNameOid[10] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                            0x12, 0x01, 0x02, 0x02, 0x01};

}  // namespace sso::gss

namespace sso::krb5 {

using ErrorCode = int32_t;
using Context = struct ContextStruct*;
using Principal = struct PrincipalStruct*;
using CCache = struct CCacheStruct*;

}  // namespace sso::krb5

// name, return type, parameter list: the functions the binding resolves,
// in its table order.
#define SSO_GSSAPI_FUNCTIONS(X)                                                                 \
  X(gss_release_cred, gss::OM_uint32, gss::OM_uint32*, gss::Cred*)                              \
  X(gss_release_buffer, gss::OM_uint32, gss::OM_uint32*, gss::Buffer)                           \
  X(gss_import_name, gss::OM_uint32, gss::OM_uint32*, gss::Buffer, gss::Oid, gss::Name*)        \
  X(gss_display_name, gss::OM_uint32, gss::OM_uint32*, gss::Name, gss::Buffer, gss::Oid*)       \
  X(gss_release_name, gss::OM_uint32, gss::OM_uint32*, gss::Name*)                              \
  X(gss_init_sec_context, gss::OM_uint32, gss::OM_uint32*, gss::Cred, gss::Ctx*, gss::Name,     \
    gss::Oid, gss::OM_uint32, gss::OM_uint32, gss::ChannelBindings, gss::Buffer, gss::Oid*,     \
    gss::Buffer, gss::OM_uint32*, gss::OM_uint32*)                                              \
  X(gss_accept_sec_context, gss::OM_uint32, gss::OM_uint32*, gss::Ctx*, gss::Cred, gss::Buffer, \
    gss::ChannelBindings, gss::Name*, gss::Oid*, gss::Buffer, gss::OM_uint32*, gss::OM_uint32*, \
    gss::Cred*)                                                                                 \
  X(gss_delete_sec_context, gss::OM_uint32, gss::OM_uint32*, gss::Ctx*, gss::Buffer)            \
  X(gss_display_status, gss::OM_uint32, gss::OM_uint32*, gss::OM_uint32, int, gss::Oid,         \
    gss::OM_uint32*, gss::Buffer)                                                               \
  X(gss_localname, gss::OM_uint32, gss::OM_uint32*, gss::Name, gss::Oid, gss::Buffer)           \
  X(gss_krb5_copy_ccache, gss::OM_uint32, gss::OM_uint32*, gss::Cred, krb5::CCache)             \
  X(krb5_init_context, krb5::ErrorCode, krb5::Context*)                                         \
  X(krb5_free_context, void, krb5::Context)                                                     \
  X(krb5_parse_name, krb5::ErrorCode, krb5::Context, const char*, krb5::Principal*)             \
  X(krb5_free_principal, void, krb5::Context, krb5::Principal)                                  \
  X(krb5_aname_to_localname, krb5::ErrorCode, krb5::Context, krb5::Principal, int, char*)       \
  X(krb5_cc_resolve, krb5::ErrorCode, krb5::Context, const char*, krb5::CCache*)                \
  X(krb5_cc_close, krb5::ErrorCode, krb5::Context, krb5::CCache)                                \
  X(krb5_cc_initialize, krb5::ErrorCode, krb5::Context, krb5::CCache, krb5::Principal)          \
  X(krb5_get_error_message, const char*, krb5::Context, krb5::ErrorCode)                        \
  X(krb5_free_error_message, void, krb5::Context, const char*)                                  \
  X(krb5_cc_default, krb5::ErrorCode, krb5::Context, krb5::CCache*)                             \
  X(krb5_cc_default_name, const char*, krb5::Context)
