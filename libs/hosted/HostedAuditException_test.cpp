/*
 * Checks which code and text an audit error ends up with, first when it is built from a code, then
 * from an HTTP status or a plain exception. Both tests run a table through a constructor and read
 * the error back; nothing is sent.
 */
#include "libs/hosted/HostedAuditException.h"

#include <gtest/gtest.h>

#include "kqcore/base/http/HttpError.h"

namespace hosted {
namespace {

TEST(HostedAuditExceptionTest, CodesCarryTheServicePrefixAndTheirText) {
  struct Case {
    HostedException::Kind kind;
    const char* code;
    const char* stored;
    const char* text;
  };
  // The last two rows sit on either side of the buffer's end: 3 prefix bytes, 24 X and "Audit"
  // make 32, so the final "t" is lost and the detail with it, while 23 X make 31 and fit.
  const Case cases[] = {
      {HostedException::kConnectionBroker, kCodeAudit, "CBAudit",
       "Hosted Connection-Broker error: The event could not be stored"},
      {HostedException::kRendezvous, kCodeAudit, "RDVAudit",
       "Hosted Rendezvous error: The event could not be stored"},
      {HostedException::kRendezvous, kCodeAuditUnavailable, "RDVAuditUnavailable",
       "Hosted Rendezvous error: The audit service refused the event"},
      {HostedException::kDataRelay, kCodeAuditPayloadSize, "CBAuditPayloadSize",
       "Hosted Data-Relay error: The audit event payload is too large"},
      {HostedException::kRendezvous, "Other", "RDVOther", "Hosted Rendezvous error"},
      // Cut to 31 bytes: the end decides the text.
      {HostedException::kRendezvous, "XXXXXXXXXXXXXXXXXXXXXXXXAudit",
       "RDVXXXXXXXXXXXXXXXXXXXXXXXXAudi", "Hosted Rendezvous error"},
      {HostedException::kRendezvous, "XXXXXXXXXXXXXXXXXXXXXXXAudit",
       "RDVXXXXXXXXXXXXXXXXXXXXXXXAudit", "Hosted Rendezvous error: The event could not be stored"},
  };
  for (const Case& c : cases) {
    HostedAuditException e(c.kind, c.code);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_STREQ(e.code(), c.stored);
    EXPECT_STREQ(e.text(), c.text);
    EXPECT_STREQ(e.type(), "Hosted");
  }
}

TEST(HostedAuditExceptionTest, FromACauseMapsTheAuditStatuses) {
  struct Case {
    int status;
    const char* code;
  };
  // Here 503 and 409 get the prefix and an audit code; the other rows keep the code derived from
  // the cause, without "RDV".
  const Case cases[] = {
      {503, "RDVAuditUnavailable"},
      {409, "RDVAuditPayloadSize"},
      {500, "HTTPInternalServerError"},
      {204, "HTTPNoContent"},
      {-1, "Network"},
  };
  for (const Case& c : cases) {
    HostedAuditException e(HostedException::kRendezvous, http::HttpError(c.status));
    EXPECT_STREQ(e.code(), c.code) << c.status;
  }
  // An exception without an HTTP status keeps its own message in the text.
  HostedAuditException network(HostedException::kConnectionBroker, plat::Exception("refused"));
  EXPECT_STREQ(network.code(), "Network");
  EXPECT_STREQ(network.text(), "Hosted Connection-Broker error: Network failure: refused");
}

}  // namespace
}  // namespace hosted
