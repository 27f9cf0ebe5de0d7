/*
 * Checks the code, message, kind and proxy reason that HostedException derives from each kind of
 * input. Two table-driven tests cover building from a code text and from a caught exception; the
 * others cover proxy failures, length limits, copying with a fallback kind and the default-text
 * lookup. Texts are compared by content, so the expected messages pin the exact wording and the
 * order of prefix, detail and cause.
 */
#include "libs/hosted/HostedException.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/io/ProxyError.h"

namespace hosted {
namespace {

TEST(HostedExceptionTest, FromCodeAndDetail) {
  struct Case {
    HostedException::Kind kind;
    const char* code;
    const char* detail;
    // Differs from `code` in two cases: null becomes "GeneralError", and the 40-digit code is cut
    // to 31 characters, as the 32-byte field also holds the terminator.
    const char* wantCode;
    const char* message;
  } cases[] = {
      {HostedException::kDiscovery, nullptr, nullptr, "GeneralError", "Hosted Discovery error"},
      {HostedException::kBootstrap, "BED", nullptr, "BED", "Hosted Bootstrap error: Invalid BED"},
      {HostedException::kConfiguration, "ConfigPkg", nullptr, "ConfigPkg",
       "Hosted Configuration error: Invalid Bootstrap package"},
      {HostedException::kPeerToPeer, "AppData", "no key", "AppData",
       "Hosted Peer-to-Peer error: no key"},
      {HostedException::kApplication, "PeerAppData", nullptr, "PeerAppData",
       "Hosted Application error: Peer sent invalid handshake"},
      {HostedException::kDataRelay, "Own", nullptr, "Own", "Hosted Data-Relay error"},
      {HostedException::kConnectionBroker, "0123456789012345678901234567890123456789", nullptr,
       "0123456789012345678901234567890", "Hosted Connection-Broker error"},
      {HostedException::Kind(99), "JSON", nullptr, "JSON", "Hosted Unknown error: Invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HostedException e(c.kind, c.code, c.detail);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_STREQ(e.code(), c.wantCode);
    EXPECT_STREQ(e.str(), c.message);
    EXPECT_STREQ(e.type(), "Hosted");
    // Building from a code text never sets a proxy reason, so it must read as an empty string, not
    // as leftover memory.
    EXPECT_STREQ(e.proxyReason(), "");
  }
}

TEST(HostedExceptionTest, FromCaughtFailures) {
  struct Case {
    // Names the case in failure output, since several rows share the code "Network".
    const char* name;
    int status;  // 0: a plain transport failure
    const char* detail;
    const char* code;
    const char* message;
  } cases[] = {
      {"401", 401, nullptr, "HTTPUnauthorized", "Hosted Rendezvous error: HTTP Unauthorized"},
      {"204", 204, nullptr, "HTTPNoContent", "Hosted Rendezvous error: HTTP No Content"},
      {"308", 308, nullptr, "HTTPPermanentRedirect",
       "Hosted Rendezvous error: HTTP Permanent Redirect"},
      {"406", 406, nullptr, "HTTPNotAcceptable", "Hosted Rendezvous error: HTTP Not Acceptable"},
      {"418", 418, nullptr, "HTTPUnknownError", "Hosted Rendezvous error: HTTP Unknown Error"},
      {"503 with detail", 503, "busy", "HTTPServiceUnavailable", "Hosted Rendezvous error: busy"},
      {"-1", -1, nullptr, "Network", "Hosted Rendezvous error: Network failure"},
      {"refused", 0, nullptr, "Network",
       "Hosted Rendezvous error: Network failure: connect: refused"},
      {"refused with detail", 0, "no way", "Network",
       "Hosted Rendezvous error: no way: connect: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Exception plain("connect: refused");
    http::HttpError httpError(c.status);
    // Binding by reference keeps the dynamic type, which the constructor's dynamic_cast needs to
    // find the HttpError. The cast gives both branches a common type without copying. Status 0
    // selects the plain exception, whose text must then end the message.
    const plat::Exception& cause =
        c.status ? static_cast<const plat::Exception&>(httpError) : plain;
    HostedException e(HostedException::kRendezvous, cause, c.detail);
    EXPECT_STREQ(e.code(), c.code);
    EXPECT_STREQ(e.str(), c.message);
    EXPECT_STREQ(e.type(), "Hosted");
  }
}

TEST(HostedExceptionTest, ProxyFailureKeepsItsReason) {
  // A proxy failure is no HTTP status error, so it gets the code "Network" and its own text is
  // appended, while the reason is stored separately.
  io::ProxyError proxy(io::ProxyError::kConnectDenied, "proxy.example:3128", nullptr);
  HostedException e(HostedException::kDiscovery, proxy, nullptr);
  EXPECT_STREQ(e.proxyReason(), "ConnectDenied");
  EXPECT_STREQ(e.code(), "Network");
  EXPECT_EQ(std::string(e.str()),
            std::string("Hosted Discovery error: Network failure: ") + proxy.str());
}

TEST(HostedExceptionTest, LongTextsAreCut) {
  std::string longDetail(400, 'x');
  // The prefix with its separator takes 24 bytes, the two-character detail 4 and the next
  // separator 2, which leaves 225 of the 255 bytes for the cause's text.
  HostedException e(HostedException::kBootstrap, plat::Exception(longDetail.c_str()),
                    "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(std::string(e.str()).size(), 255u);
  // A cut never splits a character.
  std::string d(230, 'y');
  // Adds eight three-byte characters after 230 single-byte ones. The 24-byte prefix and the 230
  // letters make 254 bytes, so only one byte is left and not even the first of these characters
  // fits.
  d += "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2"
       "\x82\xac";
  HostedException f(HostedException::kBootstrap, "X", d.c_str());
  std::string m = f.str();
  EXPECT_LE(m.size(), 255u);
  // The remainder is zero only if whole three-byte characters follow the letters; a message of 255
  // bytes would leave 1 and fail.
  EXPECT_EQ((m.size() - std::string("Hosted Bootstrap error: ").size() - 230) % 3, 0u);
}

TEST(HostedExceptionTest, CopyWithKind) {
  // The code and detail given here must not reach the copy: a source of kind kNoError is replaced
  // by a plain error of the requested kind.
  HostedException none(HostedException::kNoError, "Whatever", "detail");
  HostedException copied(HostedException::kBootstrap, none);
  EXPECT_EQ(copied.kind(), HostedException::kBootstrap);
  EXPECT_STREQ(copied.code(), "GeneralError");
  EXPECT_STREQ(copied.str(), "Hosted Bootstrap error");

  HostedException real(HostedException::kDiscovery, "DSYNoService", "gone");
  HostedException kept(HostedException::kBootstrap, real);
  // The source's own kind wins over the requested kBootstrap, so passing an error on through
  // another stage doesn't relabel it.
  EXPECT_EQ(kept.kind(), HostedException::kDiscovery);
  EXPECT_STREQ(kept.code(), "DSYNoService");
  EXPECT_STREQ(kept.str(), "Hosted Discovery error: gone");
}

TEST(HostedExceptionTest, DefaultTexts) {
  EXPECT_STREQ(hostedErrorDefaultText("Network"), "Network failure");
  // "GeneralError" is a shared code but has no default text, which is why such messages end after
  // the prefix.
  EXPECT_EQ(hostedErrorDefaultText("GeneralError"), nullptr);
  EXPECT_EQ(hostedErrorDefaultText(nullptr), nullptr);
  EXPECT_EQ(hostedErrorDefaultText("network"), nullptr);
}

}  // namespace
}  // namespace hosted
