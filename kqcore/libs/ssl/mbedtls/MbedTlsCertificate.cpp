/*
 * Parses an X.509 certificate with mbed TLS and fills the fields of the base class once, in the
 * constructor, so that later calls mostly read stored values. Alternative names, OCSP addresses
 * and CRL addresses are read from the raw extension bytes by a small DER reader, which
 * findExtension positions on the wanted extension. Faults in the alternative names are tolerated,
 * while faults met by the two address lists are thrown to the caller. Public keys are handed out
 * by writing them in a serial form and letting the crypto classes read it back.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsCertificate.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssl {

namespace {

// These are the contents of the OIDs without tag and length bytes, because sameOid compares them
// with what Der::expect returns.
constexpr unsigned char kOidSubjectAltName[] = {0x55, 0x1d, 0x11};
constexpr unsigned char kOidCrlPoints[] = {0x55, 0x1d, 0x1f};
constexpr unsigned char kOidAuthorityInfo[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
constexpr unsigned char kOidAdOcsp[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};

constexpr int kContext = MBEDTLS_ASN1_CONTEXT_SPECIFIC;
constexpr int kConstructed = MBEDTLS_ASN1_CONSTRUCTED;
constexpr int kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;

[[noreturn]] void throwLibrary(int code) {
  char text[200];
  mbedtls_strerror(code, text, sizeof(text));
  throw SslException(kInvalidCertificate, text);
}

bool isTextTag(int tag) {
  return tag == MBEDTLS_ASN1_UTF8_STRING || tag == MBEDTLS_ASN1_PRINTABLE_STRING ||
         tag == MBEDTLS_ASN1_IA5_STRING;
}

// Text with a NUL inside would end early once it is used as a C string and so name something
// shorter than was certified. Callers drop such values or write them as hex.
bool hasNul(const unsigned char* p, size_t len) {
  return memchr(p, 0, len) != nullptr;
}

plat::String repairedText(const unsigned char* p, size_t len) {
  const char* s = reinterpret_cast<const char*>(p);
  return plat::fixUtf8(s, s + len);
}

bool startsWith(const plat::String& s, const char* prefix) {
  return strncmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

// The library counts years from 0 and months from 1, struct tm from 1900 and 0. For 30 February
// 2023 timegm turns the fields into 2 March, so tm_mday is 2 instead of 30 and the date is
// refused. The year needs no test of its own, as a carry into it changes the month too.
plat::Time certTime(const mbedtls_x509_time& t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.mon - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.min;
  tm.tm_sec = t.sec;
  time_t secs = timegm(&tm);
  // timegm normalises out-of-range fields: a changed field was no date.
  if (t.mon < 1 || t.mon > 12 || tm.tm_mday != t.day || tm.tm_mon != t.mon - 1 ||
      tm.tm_hour != t.hour || tm.tm_min != t.min || tm.tm_sec != t.sec)
    throw SslException(kInvalidCertificate);
  return plat::timeFromUnix(int64_t(secs));
}

namespace {

// Attributes that are not plain text, contain a NUL or have an OID that cannot be written are left
// out silently, where nameText writes hex or throws. The list is reversed at the end, so the last
// attribute of the certificate comes first, as in nameText.
SslAttributes attributeList(const mbedtls_x509_name* name) {
  SslAttributes attrs;
  for (; name; name = name->next) {
    if (!name->oid.p) continue;
    plat::String oid = oidText(name->oid);
    if (oid.isNull()) continue;
    if (!isTextTag(name->val.tag) || hasNul(name->val.p, name->val.len)) continue;
    attrs.push_back({oid, repairedText(name->val.p, name->val.len)});
  }
  std::reverse(attrs.begin(), attrs.end());
  return attrs;
}

// A DER reader over one span: get() reads the next element with any tag.
struct Der {
  // The read position moves forward with every element, so the order of next and expect calls must
  // follow the order of the fields in the encoding.
  unsigned char* p;
  const unsigned char* end;
  bool more() const { return p < end; }
  // The next element's tag and contents; throws SslException 0.
  DerBytes next(int* tag) {
    if (p >= end) throwLibrary(MBEDTLS_ERR_ASN1_OUT_OF_DATA);
    *tag = *p++;
    size_t len;
    // The library also checks that the length fits before `end`, so the step over the contents
    // below cannot leave the span.
    int ret = mbedtls_asn1_get_len(&p, end, &len);
    if (ret != 0) throwLibrary(ret);
    DerBytes content(p, len);
    p += len;
    return content;
  }
  DerBytes expect(int wanted) {
    int tag;
    DerBytes content = next(&tag);
    if (tag != wanted) throwLibrary(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
    return content;
  }
  // The cast only satisfies the library's pointer type; the reader does not write through it.
  static Der of(DerBytes b) { return {const_cast<unsigned char*>(b.data()), b.data() + b.size()}; }
  // The elements of the SEQUENCE that `b` holds.
  static Der sequenceIn(DerBytes b) { return of(of(b).expect(kSequence)); }
};

bool sameOid(DerBytes oid, const unsigned char* want, size_t len) {
  return oid.size() == len && memcmp(oid.data(), want, len) == 0;
}

plat::String oidTextOf(DerBytes oid) {
  mbedtls_x509_buf buf;
  buf.tag = MBEDTLS_ASN1_OID;
  buf.len = oid.size();
  buf.p = const_cast<unsigned char*>(oid.data());
  return oidText(buf);
}

}  // namespace

plat::String oidText(const mbedtls_x509_buf& oid) {
  // Buffers grow until the text fits: an OID of 40 characters fails with 32 and succeeds with 64.
  // An OID the library cannot convert at all fails in all three sizes and also ends as null.
  for (size_t size : {32, 64, 128}) {
    std::unique_ptr<char[]> buf(new char[size]);
    int n = mbedtls_oid_get_numeric_string(buf.get(), size, &oid);
    if (n >= 0 && size_t(n) < size) return plat::String(buf.get());
  }
  return plat::String();
}

// For the RDNs C=X and then OU=a joined with CN=b, the indexes are 0, 1, 1 and the result is
// "CN=b+OU=a,C=X". An empty name gives empty text. Throws plat::Exception for an OID that cannot
// be written and for invalid UTF-8.
plat::String nameText(const mbedtls_x509_name* name) {
  // Attributes with their RDN index, written from the last to the first.
  std::vector<std::pair<const mbedtls_x509_name*, int>> attrs;
  int rdn = 0;
  for (const mbedtls_x509_name* n = name; n; n = n->next) {
    attrs.push_back({n, rdn});
    // next_merged says that the following attribute belongs to the same RDN, so the index moves on
    // only where it is unset.
    if (!n->next_merged) rdn++;
  }
  std::string out;
  int lastRdn = -1;
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    const mbedtls_x509_name* n = it->first;
    if (!n->oid.p || n->oid.len == 0) continue;
    // Attributes skipped above leave lastRdn alone, so they produce no stray separator.
    if (lastRdn >= 0) out += it->second == lastRdn ? '+' : ',';
    lastRdn = it->second;
    const char* shortName = nullptr;
    if (mbedtls_oid_get_attr_short_name(&n->oid, &shortName) == 0 && shortName) {
      out += shortName;
    } else {
      plat::String oid = oidText(n->oid);
      if (oid.isNull()) throw plat::Exception("unsupported OID");
      out += oid.c_str();
    }
    out += '=';
    const unsigned char* v = n->val.p;
    size_t len = n->val.len;
    if (isTextTag(n->val.tag) && !hasNul(v, len)) {
      const char* s = reinterpret_cast<const char*>(v);
      if (!plat::isValidUtf8(s, s + len)) throw plat::Exception("bad UTF-8 in certificate");
      for (size_t i = 0; i < len; i++) {
        char c = s[i];
        // strchr would also find a NUL, as the terminator of its list; the hasNul test has ruled
        // that out. Spaces are escaped only at the two ends and "#" only at the start, where it
        // would look like the hex form below.
        bool escape = strchr("\"+,;<>\\", c) != nullptr || (i == 0 && (c == ' ' || c == '#')) ||
                      (i == len - 1 && c == ' ');
        if (escape) out += '\\';
        out += c;
      }
    } else {
      // Other value types, and text holding a NUL, become "#" and two hex digits for each content
      // byte: 0x0a 0x1f gives "#0a1f".
      out += '#';
      static const char kHex[] = "0123456789abcdef";
      for (size_t i = 0; i < len; i++) {
        out += kHex[v[i] >> 4];
        out += kHex[v[i] & 15];
      }
    }
  }
  return plat::String(out.c_str());
}

SslCertificatePtr SslCertificate::fromDer(int length, const uint8_t* bytes) {
  return SslCertificatePtr(new MbedTlsCertificate(length, bytes));
}

// `text` must end with a NUL. The PEM context has no destructor, so every way out frees it by
// hand, and only after fromDer has parsed a copy of its buffer.
SslCertificatePtr SslCertificate::fromPem(const char* text) {
  mbedtls_pem_context pem;
  mbedtls_pem_init(&pem);
  size_t used = 0;
  int ret =
      mbedtls_pem_read_buffer(&pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                              reinterpret_cast<const unsigned char*>(text), nullptr, 0, &used);
  if (ret != 0) {
    mbedtls_pem_free(&pem);
    throwLibrary(ret);
  }
  try {
    SslCertificatePtr cert = fromDer(int(pem.buflen), pem.buf);
    mbedtls_pem_free(&pem);
    return cert;
  } catch (...) {
    mbedtls_pem_free(&pem);
    throw;
  }
}

// A constructor that throws does not get its destructor run, so the catch block at the end has to
// free crt_ itself.
MbedTlsCertificate::MbedTlsCertificate(int length, const uint8_t* bytes) {
  mbedtls_x509_crt_init(&crt_);
  try {
    int ret = mbedtls_x509_crt_parse_der(&crt_, bytes, size_t(length));
    if (ret != 0) throwLibrary(ret);
    der_ = DerBytes(crt_.raw.p, crt_.raw.len);
    issuerText_ = nameText(&crt_.issuer);
    subjectText_ = nameText(&crt_.subject);
    derIssuer_ = DerBytes(crt_.issuer_raw.p, crt_.issuer_raw.len);
    derSubject_ = DerBytes(crt_.subject_raw.p, crt_.subject_raw.len);
    serial_ = DerBytes(crt_.serial.p, crt_.serial.len);

    std::vector<unsigned char> buf(crt_.raw.len);
    unsigned char* end = buf.data() + buf.size();
    // mbed TLS writes the key backwards from the end of the buffer. With a buffer of 800 bytes and
    // ret 270, the key is in bytes 530 to 799, which is the range from end - ret to end.
    unsigned char* p = end;
    ret = mbedtls_pk_write_pubkey(&p, buf.data(), &crt_.pk);
    if (ret < 0) throw crypto::MbedTlsException("MbedTls error", ret);
    // The key is looked up in der_ because publicKey_ has to lie within the certificate's own
    // bytes, while buf is gone after construction. A certificate that encodes its key differently
    // from the library is refused.
    auto found = std::search(der_.begin(), der_.end(), end - ret, end);
    if (found == der_.end()) throw SslException(kInvalidCertificate, "key not substring");
    publicKey_ = DerBytes(&*found, size_t(ret));

    issuerAttrs_ = attributeList(&crt_.issuer);
    subjectAttrs_ = attributeList(&crt_.subject);
    notBefore_ = certTime(crt_.valid_from);
    notAfter_ = certTime(crt_.valid_to);
    if (crt_.ext_types & MBEDTLS_X509_EXT_KEY_USAGE) {
      // The flag keeps an absent extension apart from one that sets no bits.
      hasKeyUsage_ = true;
      // The library holds the first usage in the highest bit of the byte, keyUsage_ in the lowest,
      // so the byte is mirrored: 0xA0 (bits 0x80 and 0x20) becomes 0x05. The ninth usage sits in
      // the next byte and is handled separately.
      for (int bit = 0; bit < 8; bit++)
        if (crt_.key_usage & (0x80u >> bit)) keyUsage_ |= uint16_t(1u << bit);
      if (crt_.key_usage & 0x8000u) keyUsage_ |= kKuDecipherOnly;
    }
    if (crt_.ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE) {
      hasExtKeyUsage_ = true;
      for (const mbedtls_x509_sequence* s = &crt_.ext_key_usage; s; s = s->next) {
        // The list head is part of crt_ itself and may be there without a value.
        if (!s->buf.p) continue;
        plat::String oid = oidText(s->buf);
        if (!oid.isNull()) extKeyUsages_.push_back(oid);
      }
    }
    readAltNames();
    switch (mbedtls_pk_get_type(&crt_.pk)) {
      case MBEDTLS_PK_RSA:
        keyType_ = kKeyRsa;
        break;
      case MBEDTLS_PK_ECKEY:
      case MBEDTLS_PK_ECKEY_DH:
      case MBEDTLS_PK_ECDSA:
        keyType_ = kKeyEc;
        break;
      default:
        keyType_ = kKeyOther;
    }
  } catch (...) {
    mbedtls_x509_crt_free(&crt_);
    throw;
  }
}

MbedTlsCertificate::~MbedTlsCertificate() {
  mbedtls_x509_crt_free(&crt_);
}

// Returns the first match. Extensions before it are parsed strictly, so a malformed one throws
// even when another was asked for; those after it are not looked at. A certificate without
// extensions gives the empty span.
DerBytes MbedTlsCertificate::findExtension(const unsigned char* oidDer, size_t oidLen) const {
  if (!crt_.v3_ext.p || crt_.v3_ext.len == 0) return {};
  Der seq = Der::sequenceIn(DerBytes(crt_.v3_ext.p, crt_.v3_ext.len));
  while (seq.more()) {
    Der ext = Der::of(seq.expect(kSequence));
    DerBytes oid = ext.expect(MBEDTLS_ASN1_OID);
    int tag;
    DerBytes value = ext.next(&tag);
    // The critical flag is optional in the encoding, so a BOOLEAN here is stepped over to reach
    // the value.
    if (tag == MBEDTLS_ASN1_BOOLEAN) value = ext.next(&tag);
    if (tag != MBEDTLS_ASN1_OCTET_STRING) throwLibrary(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
    if (sameOid(oid, oidDer, oidLen)) return value;
  }
  return {};
}

// Runs in the constructor and appends to altNames_ in certificate order. Unknown kinds of name are
// skipped, but a tag outside the context class or an address of odd size ends the reading, keeping
// the names found so far.
void MbedTlsCertificate::readAltNames() {
  try {
    DerBytes value = findExtension(kOidSubjectAltName, sizeof(kOidSubjectAltName));
    if (value.empty()) return;
    Der names = Der::sequenceIn(value);
    while (names.more()) {
      int tag;
      DerBytes v = names.next(&tag);
      if (!(tag & kContext)) return;
      // The low five bits are the number of the choice: tag 0x82 gives 2, a DNS name, and 0x87
      // gives 7, an address.
      switch (tag & 0x1f) {
        case 1:
        case 2:
          // A name with a NUL is dropped by itself; the ones after it are still read.
          if (!hasNul(v.data(), v.size()))
            altNames_.push_back(
                {(tag & 0x1f) == 2 ? uint32_t(SslAltName::kDns) : uint32_t(SslAltName::kRfc822),
                 repairedText(v.data(), v.size()), plat::String()});
          break;
        case 7: {
          if (v.size() != 4 && v.size() != 16) return;
          io::IpInfo ip(plat::MBuf<unsigned char>(v.data(), int(v.size())), 0);
          altNames_.push_back({SslAltName::kIp, plat::String(ip.addressText()), plat::String()});
          break;
        }
        case 0: {
          // Such an entry is a type OID followed by a wrapper with tag [0] around the value, so
          // two levels are opened. Values that are not text are skipped.
          Der other = Der::of(v);
          plat::String oid = oidTextOf(other.expect(MBEDTLS_ASN1_OID));
          Der explicitValue = Der::of(other.expect(kContext | kConstructed | 0));
          int vtag;
          DerBytes text = explicitValue.next(&vtag);
          if (!oid.isNull() && isTextTag(vtag))
            altNames_.push_back({SslAltName::kOther, repairedText(text.data(), text.size()), oid});
          break;
        }
        default:
          break;
      }
    }
  } catch (plat::Exception&) {
    // A malformed extension keeps the names read before the fault.
  }
}

// The serial form is the bit count as a U32, then modulus and exponent, both padded with leading
// zeros to the modulus size. A key of 2048 bits gives 4 + 256 + 256 = 516 bytes. The caller owns
// the returned key.
crypto::RsaPublicKey* MbedTlsCertificate::rsaPublicKey() const {
  if (mbedtls_pk_get_type(&crt_.pk) != MBEDTLS_PK_RSA)
    throw plat::Exception("Certificate public key is not an RSA key");
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(crt_.pk);
  size_t bits = mbedtls_mpi_bitlen(&rsa->N);
  // Rounds up to whole bytes, so 2047 bits also take 256.
  size_t bytes = (bits + 7) / 8;
  std::vector<unsigned char> n(bytes), e(bytes);
  int ret = mbedtls_mpi_write_binary(&rsa->N, n.data(), bytes);
  if (ret == 0) ret = mbedtls_mpi_write_binary(&rsa->E, e.data(), bytes);
  if (ret != 0) throw crypto::MbedTlsException("MbedTls error", ret);
  rdr::MemOutStream out;
  out.writeU32(uint32_t(bits));
  out.writeBytes(n.data(), int(bytes));
  out.writeBytes(e.data(), int(bytes));
  rdr::MemInStream in(out.data(), out.length());
  std::unique_ptr<crypto::RsaPublicKey> key(new crypto::RsaPublicKey);
  if (!key->read(in, false)) throw plat::Exception("Certificate public key is not an RSA key");
  return key.release();
}

// The caller owns the returned key. The three library types that hold an EC key are accepted, on
// the four curves listed below; other keys and curves throw plat::Exception.
crypto::EcKey* MbedTlsCertificate::ecPublicKey() const {
  mbedtls_pk_type_t type = mbedtls_pk_get_type(&crt_.pk);
  if (type != MBEDTLS_PK_ECKEY && type != MBEDTLS_PK_ECDSA && type != MBEDTLS_PK_ECKEY_DH)
    throw plat::Exception("Certificate public key is not an ECDSA key");
  const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(crt_.pk);
  int curve;
  switch (ec->grp.id) {
    case MBEDTLS_ECP_DP_SECP224R1:
      curve = crypto::P224;
      break;
    case MBEDTLS_ECP_DP_SECP256R1:
      curve = crypto::P256;
      break;
    case MBEDTLS_ECP_DP_SECP384R1:
      curve = crypto::P384;
      break;
    case MBEDTLS_ECP_DP_SECP521R1:
      curve = crypto::P521;
      break;
    default:
      throw plat::Exception("Unsupported curve");
  }
  unsigned char point[256];
  size_t len = 0;
  int ret = mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                           point, sizeof(point));
  // The length goes into a single byte below. An uncompressed point is one byte and two
  // coordinates: 65 bytes for P256 and 133 for P521, so the supported curves fit.
  PLAT_ASSERT(!ret && len < 256);
  rdr::MemOutStream out;
  static const unsigned char kMagic[] = {0xff, 0xfe, 0xcd, 0x5a};
  out.writeBytes(kMagic, 4);
  out.writeU8(uint8_t(len));
  out.writeBytes(point, int(len));
  rdr::MemInStream in(out.data(), out.length());
  std::unique_ptr<crypto::EcKey> key(new crypto::EcKey(curve));
  if (!key->readPublicKey(in)) throw plat::Exception("Certificate public key is not an ECDSA key");
  return key.release();
}

// Both bounds are inclusive: a clock equal to notBefore_ or notAfter_ passes.
void MbedTlsCertificate::checkValidity() const {
  plat::Time now = verifyClockNow();
  if (notAfter_ < now) throw SslException(kCertExpired);
  if (notBefore_ > now) throw SslException(kCertNotYetValid);
}

// Without the extension the list is empty. A malformed extension throws instead of giving a
// partial list.
std::vector<plat::String> MbedTlsCertificate::ocspResponderUrls() const {
  std::vector<plat::String> urls;
  DerBytes value = findExtension(kOidAuthorityInfo, sizeof(kOidAuthorityInfo));
  if (value.empty()) return urls;
  Der seq = Der::sequenceIn(value);
  while (seq.more()) {
    Der desc = Der::of(seq.expect(kSequence));
    DerBytes method = desc.expect(MBEDTLS_ASN1_OID);
    int tag;
    DerBytes location = desc.next(&tag);
    // Entries for other access methods are skipped before their location is judged, so an unusual
    // location there does no harm.
    if (!sameOid(method, kOidAdOcsp, sizeof(kOidAdOcsp))) continue;
    if (!(tag & kContext)) throwLibrary(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
    // Choice 6 is a URI; other kinds of location are valid but give no address.
    if ((tag & 0x1f) != 6) continue;
    plat::String url = repairedText(location.data(), location.size());
    if (startsWith(url, "http://") || startsWith(url, "https://")) urls.push_back(url);
  }
  return urls;
}

// A missing extension or an empty list of points gives an empty result. When points exist but none
// names a usable URL, kNoCrlEndpoint is thrown with the reasons met on the way.
std::vector<plat::String> MbedTlsCertificate::crlDistributionPoints() const {
  std::vector<plat::String> urls;
  DerBytes value = findExtension(kOidCrlPoints, sizeof(kOidCrlPoints));
  if (value.empty()) return urls;
  // These flags gather over all points, so the error can name several causes.
  bool relative = false, noUrls = false, reasons = false, issuer = false, hadUrls = false;
  Der points = Der::sequenceIn(value);
  if (!points.more()) return urls;
  while (points.more()) {
    Der point = Der::of(points.expect(kSequence));
    int tag;
    DerBytes first = point.next(&tag);
    if (!(tag & kContext)) throwLibrary(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
    std::vector<plat::String> found;
    if ((tag & 0x1f) == 0) {
      Der name = Der::of(first);
      int choice;
      DerBytes names = name.next(&choice);
      // Tag [0] inside the name is the full form, a list of general names; the other choice is
      // relative to the CRL issuer and holds no URL.
      if (choice == (kContext | kConstructed | 0)) {
        Der general = Der::of(names);
        while (general.more()) {
          int gtag;
          DerBytes g = general.next(&gtag);
          // The whole tag is compared, so only a primitive URI entry counts; other names in the
          // list are passed over.
          if (gtag != (kContext | 6)) continue;
          plat::String url = repairedText(g.data(), g.size());
          if (startsWith(url, "http://") || startsWith(url, "https://") ||
              startsWith(url, "ldap://") || startsWith(url, "ldaps://"))
            found.push_back(url);
        }
        (found.empty() ? noUrls : hadUrls) = true;
      } else {
        relative = true;
        continue;
      }
      if (point.more()) {
        int rest;
        point.next(&rest);
        ((rest & 0x1f) == 1 && (rest & kContext) ? reasons : issuer) = true;
        continue;
      }
    } else {
      ((tag & 0x1f) == 1 ? reasons : issuer) = true;
      continue;
    }
    urls.insert(urls.end(), found.begin(), found.end());
  }
  if (hadUrls) return urls;
  std::string detail;
  // Joins the causes with commas: a relative name in one point and no URL in another give
  // "nameRelativeToCRLIssuer given, no URLs specifying the CRL given".
  auto add = [&](bool on, const char* text) {
    if (!on) return;
    if (!detail.empty()) detail += ", ";
    detail += text;
  };
  add(relative, "nameRelativeToCRLIssuer given");
  add(noUrls, "no URLs specifying the CRL given");
  add(reasons, "no CRL found with all reasons");
  add(issuer, "no CRL with matching issuer given");
  throw SslException(kNoCrlEndpoint, detail.c_str());
}

}  // namespace ssl
