/*
 * Tests OCSP requests and responses against openssl's command-line responder and against DER built
 * by hand. The fixture's answerFor creates a request, lets openssl answer it from the test PKI's
 * index and parses the result; the request and the raw response bytes stay in the fixture, so that
 * tests can pass on the nonce or alter the bytes and parse them again. Parsing, verify and
 * checkCertStatus are judged separately through codeOf, where -1 means that nothing was thrown.
 * The nonce mode is global configuration, so each test sets the mode it needs and TearDown
 * restores "None".
 */
#include "kqcore/libs/ssl/OcspResponse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/ssl/OcspRequest.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ssltest::codeOf;
using ssltest::Pki;

// DER tag-length-value.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  // DER wants the shortest length form: 100 is the single byte 64, 200 becomes 81 C8 and 300
  // becomes 82 01 2C. Two length bytes are the largest form written here, so content must stay
  // below 65536 bytes.
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// An empty part adds no bytes at all, which is how the callers leave out an optional field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes seq(std::initializer_list<Bytes> parts) {
  return tlv(0x30, cat(parts));
}
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
const Bytes kBasicOid = tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01});
const Bytes kNonceOid = tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02});
const Bytes kTime = tlv(0x18, text("20240101000000Z"));

// An OCSPResponse around a BasicOCSPResponse.
Bytes wrapBasic(const Bytes& basic) {
  // Status 0 means successful and goes with response bytes under tag [0]. The basic response is
  // itself DER, carried as the content of an OCTET STRING next to the OID that names its type.
  return seq({tlv(0x0a, {0}), tlv(0xa0, seq({kBasicOid, tlv(0x04, basic)}))});
}

class OcspTest : public ::testing::Test {
 protected:
  // The setting outlives the fixture, so a mode left behind would change the requests and checks
  // of the next test.
  void TearDown() override { setNonce("None"); }
  static void setNonce(const char* mode) {
    (void)ssl::ocspNonce();
    plat::Configuration::global().set("OcspNonce", mode, 100);
  }
  static ssl::SslCertificatePtr cert(const std::string& name) { return Pki::instance().cert(name); }
  std::string write(const std::string& name, const plat::MBuf<unsigned char>& der) {
    return dir.write(name,
                     std::string(reinterpret_cast<const char*>(der.data()), size_t(der.length())));
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // openssl's own responder answers `request` from the test PKI's database
  // for the authority `ca`, signed by `signer` (with `extra` options).
  std::unique_ptr<ssl::OcspResponse> answer(const plat::MBuf<unsigned char>& request,
                                            const std::string& signer,
                                            const std::string& extra = "",
                                            const std::string& ca = "inter") {
    Pki& pki = Pki::instance();
    std::string req = write("req.der", request), resp = dir / "resp.der";
    // Output is discarded, so the exit status is the only sign of trouble; the command is printed
    // when it is not 0. The options in `extra` go in unquoted, because they may hold several
    // arguments.
    std::string cmd = "openssl ocsp -index '" + pki.path("index.txt") + "' -CA '" +
                      pki.path(ca + ".pem") + "' -rsigner '" + pki.path(signer + ".pem") +
                      "' -rkey '" + pki.path(signer + ".key") + "' -reqin '" + req +
                      "' -respout '" + resp + "' " + extra + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string der = read(resp);
    // A copy stays in the fixture for tests that damage the answer and parse it again; each
    // further call overwrites it.
    responseDer.assign(der.begin(), der.end());
    return ssl::OcspResponse::create(int(der.size()), responseDer.data());
  }
  std::unique_ptr<ssl::OcspResponse> answerFor(const std::string& name, const std::string& signer,
                                               const std::string& extra = "") {
    // Kept beyond this call because the tests hand request->nonce to verify. The issuer is fixed
    // to "inter", so `name` must be a certificate of that authority.
    request = ssl::OcspRequest::create(*cert(name), *cert("inter"));
    return answer(request->der, signer, extra);
  }
  // A second ahead: the responder's answers count whole seconds.
  static plat::Time now() { return plat::getTime() + plat::kTimeUnitsPerSec; }

  plat::FileTestDir dir;
  std::unique_ptr<ssl::OcspRequest> request;
  Bytes responseDer;
};

TEST_F(OcspTest, RequestsAreUnderstoodByAnotherImplementation) {
  for (const char* mode : {"None", "Request", "Require"}) {
    setNonce(mode);
    auto req = ssl::OcspRequest::create(*cert("san"), *cert("inter"));
    // Both "Request" and "Require" send a nonce; the modes differ in what verify demands of the
    // answer, not in the request.
    EXPECT_EQ(req->nonce.length(), std::string(mode) == "None" ? 0 : 32) << mode;
    std::string path = write("req.der", req->der), out = dir / "req.txt";
    std::string cmd = "openssl ocsp -reqin '" + path + "' -req_text > '" + out + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << mode;
    std::string shown = read(out);
    EXPECT_NE(shown.find("Hash Algorithm: sha1"), std::string::npos) << shown;
    // openssl must print a nonce exactly when the request object says it sent one, which ties the
    // `nonce` member to the encoded bytes.
    EXPECT_EQ(shown.find("Nonce") != std::string::npos, !req->nonce.empty()) << shown;
  }
}

TEST_F(OcspTest, AnswersOfTheIssuerAndItsResponders) {
  // Adds the subca certificate to those in the answer, for the ocspdeep row, whose refusal must be
  // about the length of the chain.
  std::string deep = "-ndays 1 -rother '" + Pki::instance().path("subca.pem") + "'";
  // One row is one answer with the expected result of verify and of checkCertStatus. An empty
  // `detail` accepts any text, since find("") returns 0. The last row has no -ndays, so the answer
  // carries no nextUpdate, and without a nonce nothing would limit its age.
  struct Case {
    const char* cert;
    const char* signer;
    std::string extra;
    int verifyCode;
    const char* detail;
    int statusCode;
  } cases[] = {
      {"san", "inter", "-ndays 1", -1, "", -1},
      {"san", "inter", "-ndays 1 -resp_key_id", -1, "", -1},
      {"revoked", "inter", "-ndays 1", -1, "", ssl::kCertRevoked},
      {"san", "ocspsigner", "-ndays 1", -1, "", -1},
      {"san", "ocspplain", "-ndays 1", ssl::kBadCertUsage, "OCSP extension missing", -1},
      {"san", "ocspdeep", deep, ssl::kBadCertUsage, "chain too long", -1},
      {"san", "self", "-ndays 1", ssl::kSelfSignedNotTrusted, "", -1},
      {"san", "ocspsigner", "-ndays 1 -resp_no_certs", ssl::kOcspNotTrusted,
       "signing cert not found", -1},
      {"san", "inter", "", ssl::kOcspNotTrusted, "nextUpdate required if no nonce", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " by " + c.signer + " " + c.extra);
    auto r = answerFor(c.cert, c.signer, c.extra);
    std::string detail;
    EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), request->nonce, now()); }, &detail),
              c.verifyCode);
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    // Asked even when verify has refused the answer, because the two checks are independent: the
    // "self" row has an untrusted signer and still reports a good status, while the "revoked" row
    // verifies and fails only here.
    EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert(c.cert), *cert("inter"), now()); }),
              c.statusCode);
  }
}

TEST_F(OcspTest, NonceAndFreshness) {
  setNonce("Request");
  auto r = answerFor("san", "inter");
  // The nonce binds the answer: no nextUpdate needed, a wrong one fails.
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), request->nonce, now()); }), -1);
  plat::MBuf<unsigned char> other(request->nonce);
  // One flipped bit leaves the length at 32, so only a comparison of the contents can notice the
  // difference.
  other[0] ^= 1;
  std::string detail;
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), other, now()); }, &detail),
            ssl::kOcspNotTrusted);
  EXPECT_NE(detail.find("nonce mismatch"), std::string::npos);

  setNonce("Require");
  // With -ndays 1 the answer has a nextUpdate, so the refusal below comes from the nonce rule
  // alone. The empty buffer passed to verify stands for a caller that sent no nonce.
  r = answer(ssl::OcspRequest::create(*cert("san"), *cert("inter"))->der, "inter", "-ndays 1");
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), plat::MBuf<unsigned char>(), now()); }, &detail),
            ssl::kOcspNotTrusted);
  EXPECT_NE(detail.find("response nonce mandated"), std::string::npos);

  setNonce("None");
  r = answerFor("san", "inter", "-ndays 1");
  const plat::Time hour = 3600 * plat::kTimeUnitsPerSec;
  EXPECT_GT(r->nextUpdate(*cert("san"), *cert("inter")), now());
  // The answer is valid for one day. An hour before it and 48 hours after it lie well outside, so
  // a few seconds between the two programs' clocks cannot change the outcome.
  EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert("san"), *cert("inter"), now() - hour); }),
            ssl::kOcspNotYetValid);
  EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert("san"), *cert("inter"), now() + 48 * hour); }),
            ssl::kOcspExpired);
  // The answer covers san only, so asking it about another certificate of the same issuer must
  // fail rather than return san's status.
  EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert("ip"), *cert("inter"), now()); }, &detail),
            ssl::kInvalidOcsp);
  EXPECT_NE(detail.find("does not match requested cert"), std::string::npos);
}

TEST_F(OcspTest, ResponderOfAnotherAuthorityKnowsNothing) {
  request = ssl::OcspRequest::create(*cert("san"), *cert("inter"));
  // The responder serves "root" while the request names "inter" as issuer, so it reports the
  // certificate as unknown. The signature by inter is still good: verify passes and only the
  // status check objects.
  auto r = answer(request->der, "inter", "-ndays 1", "root");
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), request->nonce, now()); }), -1);
  EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert("san"), *cert("inter"), now()); }),
            ssl::kOcspWrongResponder);
}

TEST_F(OcspTest, TamperedAnswerIsRefused) {
  // Without included certificates the answer ends with its signature.
  answerFor("san", "inter", "-ndays 1 -resp_no_certs");
  responseDer.back() ^= 1;
  // The flipped bit lies in the signature value and changes no DER length, so parsing still
  // succeeds and the refusal has to come from verify.
  auto r = ssl::OcspResponse::create(int(responseDer.size()), responseDer.data());
  std::string detail;
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), request->nonce, now()); }, &detail),
            ssl::kOcspNotTrusted);
  EXPECT_NE(detail.find("bad signature"), std::string::npos) << detail;
}

TEST_F(OcspTest, AnswerWithAnotherCertIdDigestStillMatches) {
  // A request for the SHA-256 CertID; the responder answers in kind.
  plat::MBuf<unsigned char> id = ssl::OcspRequest::writeCertId(256, *cert("san"), *cert("inter"));
  // From the outside in, the sequences are the OCSPRequest, its TBSRequest, the request list and
  // one Request around the CertID. No nonce extension is included, so verify below gets an empty
  // nonce and relies on nextUpdate.
  Bytes der = seq({seq({seq({seq({Bytes(id.data(), id.data() + id.length())})})})});
  auto r = answer(plat::MBuf<unsigned char>(der.data(), int(der.size())), "inter", "-ndays 1");
  EXPECT_EQ(codeOf([&] { r->verify(*cert("inter"), plat::MBuf<unsigned char>(), now()); }), -1);
  // Requests from create use SHA-1, so this passes only if the lookup hashes the pair with the
  // digest named in the answer.
  EXPECT_EQ(codeOf([&] { r->checkCertStatus(*cert("san"), *cert("inter"), now()); }), -1);
}

TEST_F(OcspTest, ResponsesThatDoNotParse) {
  // Only parsing is tested here: the response is dropped at once and -1 means that it was
  // accepted.
  auto parse = [](const Bytes& der, std::string* detail) {
    return codeOf([&] { ssl::OcspResponse::create(int(der.size()), der.data()); }, detail);
  };
  // A single response for san with `extensions` in its place, and the
  // response-wide `responseExtensions`.
  plat::MBuf<unsigned char> id = ssl::OcspRequest::writeCertId(160, *cert("san"), *cert("inter"));
  Bytes certId(id.data(), id.data() + id.length());
  auto basic = [&](const Bytes& singleExts, const Bytes& responseExts) {
    // The empty [0] element is the status "good", and the time after it is thisUpdate. There is no
    // nextUpdate, which parsing accepts.
    Bytes single = seq({certId, tlv(0x80, {}), kTime, singleExts});
    // The responder is given by name, here an empty one, followed by the time of production and
    // the list with the one single response. Passing {} for either extension argument leaves that
    // field out.
    Bytes data = seq({tlv(0xa1, seq({})), kTime, seq({single}), responseExts});
    // The signature is a dummy. The "plain" row still parses, because create does not check
    // signatures; that is left to verify.
    return wrapBasic(seq({data, seq({tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02})}),
                          tlv(0x03, {0x00, 0x01})}));
  };
  auto exts = [](uint8_t tag, const Bytes& oid, bool critical) {
    // The critical flag sits between OID and value. Its default is false and DER omits defaults,
    // so the non-critical form has no BOOLEAN at all.
    Bytes ext =
        critical ? seq({oid, tlv(0x01, {0xff}), tlv(0x04, {1, 2})}) : seq({oid, tlv(0x04, {1, 2})});
    return tlv(tag, seq({ext}));
  };
  const Bytes otherOid = tlv(0x06, {0x2a, 0x03, 0x04});
  // The rows show that a critical extension is refused unless it is understood at its place: a
  // critical nonce is accepted for the whole response but not within a single response. The
  // "explicit version" row lacks the later fields, so the version must be judged before they are
  // missed. An empty `detail` requires only the code.
  struct Case {
    const char* name;
    Bytes der;
    const char* detail;  // null: parses
  } cases[] = {
      {"plain", basic({}, {}), nullptr},
      {"non-critical extension", basic({}, exts(0xa1, otherOid, false)), nullptr},
      {"critical extension", basic({}, exts(0xa1, otherOid, true)), "critical"},
      {"critical nonce", basic({}, exts(0xa1, kNonceOid, true)), nullptr},
      {"single critical nonce", basic(exts(0xa1, kNonceOid, true), {}), "critical"},
      {"other responseType", seq({tlv(0x0a, {0}), tlv(0xa0, seq({otherOid, tlv(0x04, {})}))}),
       "unsupported responseType"},
      {"explicit version", wrapBasic(seq({seq({tlv(0xa0, tlv(0x02, {0}))})})),
       "unsupported basic response version"},
      {"two-byte status", seq({tlv(0x0a, {0, 0})}), ""},
      {"trailing byte", cat({seq({tlv(0x0a, {3})}), Bytes{0}}), ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    std::string detail;
    int code = parse(c.der, &detail);
    if (!c.detail) {
      EXPECT_EQ(code, -1) << c.name << ": " << detail;
    } else {
      EXPECT_EQ(code, ssl::kInvalidOcsp) << c.name;
      EXPECT_NE(detail.find(c.detail), std::string::npos) << c.name << ": " << detail;
    }
  }

  // Every cut and every flipped byte of a real answer is refused cleanly or
  // read; nothing else happens.
  answerFor("san", "inter", "-ndays 1");
  Bytes good = responseDer;
  for (size_t n = 0; n < good.size(); n++) {
    // A cut answer is shorter than its outer length claims, so each proper prefix, from 0 bytes up
    // to all but the last, must give the same code.
    EXPECT_EQ(parse(Bytes(good.begin(), good.begin() + long(n)), nullptr), ssl::kInvalidOcsp) << n;
    Bytes flipped = good;
    flipped[n] ^= 0x41;
    // A changed byte may still leave readable DER, so no particular result is expected. An
    // SslException from create is acceptable; another exception type would escape and fail the
    // test.
    try {
      auto r = ssl::OcspResponse::create(int(flipped.size()), flipped.data());
      (void)codeOf([&] { r->verify(*cert("inter"), plat::MBuf<unsigned char>(), now()); });
    } catch (ssl::SslException&) {
    }
  }
}

TEST_F(OcspTest, UnsuccessfulStatusesNameTheirReason) {
  struct Case {
    uint8_t status;
    const char* detail;
  } cases[] = {{3, "OCSP status (3), 'try again later'"},
               {1, "OCSP status (1), 'malformed OCSP request'"},
               {4, "OCSP status (4)"}};
  for (const Case& c : cases) {
    // A response made of the status alone parses, so the error surfaces in checkResponseStatus and
    // not in create.
    Bytes der = seq({tlv(0x0a, {c.status})});
    auto r = ssl::OcspResponse::create(int(der.size()), der.data());
    std::string detail;
    EXPECT_EQ(codeOf([&] { r->checkResponseStatus(); }, &detail), ssl::kOcspNotFetched);
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    // Status 4 is not assigned by the RFC, so the message has to show the bare number without a
    // quoted name.
    if (c.status == 4) {
      EXPECT_EQ(detail.find("'"), std::string::npos) << detail;
    }
  }
}

}  // namespace
