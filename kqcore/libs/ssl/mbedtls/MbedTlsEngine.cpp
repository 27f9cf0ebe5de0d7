/*
 * Runs the client side of TLS over the caller's streams with mbed TLS. The library's own
 * certificate check is off; handshake advances the state machine step by step and calls verifyPeer
 * as soon as the server certificate is parsed. Callers must repeat handshake until it returns true
 * before they use read or write, since the chain is judged only there. The library's I/O callbacks
 * get just the engine, so each operation lends its streams through is_ and os_. Once closed_ is
 * set, read and write refuse to run.
 */
#include "kqcore/libs/ssl/mbedtls/MbedTlsEngine.h"

#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_internal.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslSettings.h"
#include "kqcore/libs/ssl/SslVerifier.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsCertificate.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsPrivateKey.h"
#include "kqcore/libs/ssl/mbedtls/MbedTlsTrustManager.h"

namespace ssl {

namespace {

plat::LogSrc vlog("SslEngine");

// The library's transport failure codes.
constexpr int kSendFailed = -0x004E;
constexpr int kRecvFailed = -0x004C;

bool isNumericHost(const char* host) {
  try {
    io::IpInfo ip(host, 0);
    return true;
  } catch (plat::Exception&) {
    return false;
  }
}

}  // namespace

// Lends the streams for one call and puts the former ones back on every exit, exceptions included,
// so no pointer to a caller's stream outlives the call.
class MbedTlsEngine::StreamScope {
 public:
  StreamScope(MbedTlsEngine* e, rdr::InStream* in, rdr::OutStream* out)
      : e_(e), is_(e->is_), os_(e->os_) {
    e->is_ = in;
    e->os_ = out;
  }
  ~StreamScope() {
    e_->is_ = is_;
    e_->os_ = os_;
  }

 private:
  MbedTlsEngine* e_;
  rdr::InStream* is_;
  rdr::OutStream* os_;
};

SslEngine* SslEngine::create(SslTrustManager* tm, int nSuites, const int* suites, int nVersions,
                             const int* versions, const char* host,
                             const SslClientCredentials* credentials) {
  auto* mbedtlsTm = dynamic_cast<MbedTlsTrustManager*>(tm);
  // Fails for a null trust manager as well as for one of another implementation.
  PLAT_ASSERT(mbedtlsTm);
  return new MbedTlsEngine(mbedtlsTm, nSuites, suites, nVersions, versions, host, credentials);
}

MbedTlsEngine::MbedTlsEngine(MbedTlsTrustManager* tm, int nSuites, const int* suites, int nVersions,
                             const int* versions, const char* host,
                             const SslClientCredentials* credentials)
    : suites_(suites, suites + nSuites), versions_(versions, versions + nVersions), mbedtlsTm_(tm) {
  // The library expects a list ending in 0 and keeps the pointer it is given, so suites_ must not
  // change after construction.
  suites_.push_back(0);
  mbedtls_ssl_init(&ssl_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                              MBEDTLS_SSL_PRESET_DEFAULT);
  // The chain is verified once, by verifyPeer through the trust manager;
  // the library only parses it.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
  mbedtls_ssl_conf_rng(&conf_, crypto::mbedTlsRandom, nullptr);
  mbedtls_ssl_conf_dbg(&conf_, debugCallback, this);
  mbedtls_debug_set_threshold(tlsLogging());
  mbedtls_ssl_conf_cert_profile(&conf_, tm->profile());
  mbedtls_ssl_conf_ciphersuites(&conf_, suites_.data());
  // A version v stands for the library's minor number min(v + 1, 3): versions 1 and 2 give 2 and
  // 3, so the lowest is 2. The upper limit is fixed at 3.
  int lowest = 3;
  for (int v : versions_) lowest = std::min(lowest, std::min(v + 1, 3));
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, lowest);
  mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_renegotiation(&conf_, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
  if (credentials && credentials->key) {
    auto* cert = dynamic_cast<MbedTlsCertificate*>(credentials->cert.get());
    auto* key = dynamic_cast<MbedTlsPrivateKey*>(credentials->key.get());
    PLAT_ASSERT_MSG(cert && key, "client credentials are not MbedTlsCertificate and key");
    // conf_ refers to the parsed certificate and key, so the engine holds on to both for as long
    // as it exists.
    clientCert_ = credentials->cert;
    clientKey_ = credentials->key;
    mbedtls_ssl_conf_own_cert(&conf_, cert->crt(), key->pk());
  }
  mbedtls_ssl_setup(&ssl_, &conf_);
  mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
  if (host) {
    host_ = endpointHostPart(host);
    numericHost_ = isNumericHost(host_.c_str());
    // Addresses are no server names (RFC 6066); verifyPeer checks them.
    if (!numericHost_) mbedtls_ssl_set_hostname(&ssl_, host_.c_str());
  }
}

MbedTlsEngine::~MbedTlsEngine() {
  // The session refers to the configuration and therefore goes first.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
}

// os_ is null during read, so what the library sends then is dropped and reported as sent. Stream
// exceptions become an error code, as they must not unwind through the C library.
int MbedTlsEngine::bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* self = static_cast<MbedTlsEngine*>(ctx);
  if (!self->os_) {
    vlog.debug("Discarding peer alert");
    return int(len);
  }
  try {
    self->os_->writeBytes(buf, int(len));
  } catch (plat::Exception& e) {
    vlog.debug("Write failed: %s", e.str());
    return kSendFailed;
  }
  return int(len);
}

// Copies what is there, up to len: with 12 bytes unread and len 5, it hands over 5 and leaves 7.
// Without input it asks the library to try again later; the end of the stream is reported as 0,
// which the library turns into its connection EOF error.
int MbedTlsEngine::bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* self = static_cast<MbedTlsEngine*>(ctx);
  PLAT_ASSERT(self->is_);
  rdr::InStream& is = *self->is_;
  if (is.nUnread() == 0) {
    try {
      if (!is.check(false, 1)) return MBEDTLS_ERR_SSL_WANT_READ;
    } catch (rdr::EndOfStream&) {
      return 0;
    } catch (plat::Exception& e) {
      vlog.debug("Read failed: %s", e.str());
      return kRecvFailed;
    }
  }
  size_t n = std::min(size_t(is.nUnread()), len);
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  memcpy(buf, is.getPtr(), n);
  is.setptr(is.getPtr() + n);
  is.setCheckpoint();
  return int(n);
}

void MbedTlsEngine::debugCallback(void*, int level, const char*, int, const char* text) {
  int len = int(strlen(text));
  if (len > 0 && text[len - 1] == '\n') len--;
  vlog.debug("DEBUG<%d> %.*s", level, len, text);
}

// Must run during the handshake, because the library frees ssl_.handshake when it is over; the
// suite it holds decides which key usage is needed.
uint32_t MbedTlsEngine::leafUsageFlags(const mbedtls_x509_crt* leaf) {
  // What the library checks after its own verification, which is not run:
  // the leaf's usages for the negotiated key exchange and its curve.
  uint32_t flags = 0;
  // A failure is told by the flags it sets.
  [[maybe_unused]] int unusable = mbedtls_ssl_check_cert_usage(
      leaf, ssl_.handshake->ciphersuite_info, MBEDTLS_SSL_IS_SERVER, &flags);
  // The key type is tested first, since the curve can be read only from an EC key.
  if (mbedtls_pk_can_do(&leaf->pk, MBEDTLS_PK_ECKEY) &&
      mbedtls_ssl_check_curve(&ssl_, mbedtls_pk_ec(leaf->pk)->grp.id) != 0)
    flags |= MBEDTLS_X509_BADCERT_BAD_KEY;
  return flags;
}

// Gathers the faults of chain, usage and address into one set of flags before refusing, so the
// error is chosen from all of them. peerVerified_ is set only when there are none.
void MbedTlsEngine::verifyPeer() {
  mbedtls_x509_crt* chain = ssl_.session_negotiate ? ssl_.session_negotiate->peer_cert : nullptr;
  if (!chain || !chain->raw.p) throw SslException(kInvalidCertificate, "no server certificate");
  uint32_t flags = 0;
  // An address is not passed as a name; it is compared below with the address entries of the first
  // collected certificate.
  const char* cn = !host_.isNull() && !numericHost_ ? host_.c_str() : nullptr;
  int ret = mbedtlsTm_->verifyChain(chain, cn, &flags);
  SslCertChain collected = mbedtlsTm_->takeChain();
  // Stored before any check can throw, so the chain can still be examined after a refusal.
  if (peerCerts_.empty()) peerCerts_ = collected;
  // A failed verification is described by its flags and handled below; other codes mean that the
  // check itself broke down.
  if (ret != 0 && ret != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    char text[200];
    mbedtls_strerror(ret, text, sizeof(text));
    throw SslException(kInvalidCertificate, text);
  }
  flags |= leafUsageFlags(chain);
  if (numericHost_ && !collected.empty() &&
      !hostMatches(host_.c_str(), collected.front()->altNames(), nullptr))
    flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  if (flags != 0) {
    mbedtls_ssl_send_alert_message(&ssl_, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                   MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
    // The alert is flushed before throwing, and a failure to send it is ignored so that the
    // certificate error is what the caller sees.
    try {
      if (os_) os_->flush();
    } catch (plat::Exception&) {
    }
    MbedTlsTrustManager::throwVerifyError(flags, peerCerts_);
  }
  peerVerified_ = true;
}

// Returns false when more input is needed, to be called again with it, and true once the
// connection is established.
bool MbedTlsEngine::handshake(rdr::InStream& in, rdr::OutStream& out) {
  StreamScope scope(this, &in, &out);
  while (true) {
    mbedtlsTm_->takeChain();
    int before = ssl_.state;
    int ret = mbedtls_ssl_handshake_step(&ssl_);
    // The state must have moved on: a step that is still waiting for the certificate leaves it
    // unchanged. Checking here refuses a bad server before its later messages are processed.
    if (ret == 0 && before == MBEDTLS_SSL_SERVER_CERTIFICATE && ssl_.state != before) verifyPeer();
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) {
      // Without this flush the server might never get the message it is to answer, and both sides
      // would wait.
      out.flush();
      return false;
    }
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
      MbedTlsTrustManager::throwVerifyError(mbedtls_ssl_get_verify_result(&ssl_), peerCerts_);
    if (ret == MBEDTLS_ERR_SSL_CONN_EOF) throw SslException(kConnectionClosed);
    if (ret != 0) throw crypto::MbedTlsException("ssl_handshake", ret);
    if (ssl_.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
      out.flush();
      continue;
    }
    // Never report success for a server whose chain was not checked.
    if (!peerVerified_) throw SslException(kInvalidCertificate, "server not verified");
    // The library was given a range, which can include a version the caller did not list, so the
    // outcome is checked against versions_ with the same mapping as in the constructor.
    int minor = ssl_.minor_ver;
    int suite = mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&ssl_));
    bool protocolOk = false;
    for (int v : versions_)
      if (std::min(v + 1, 3) == minor) protocolOk = true;
    // The last element is the terminating 0 and is left out of the search.
    bool cipherOk = std::find(suites_.begin(), suites_.end() - 1, suite) != suites_.end() - 1;
    PLAT_ASSERT(protocolOk && cipherOk);
    bool etm = ssl_.session && ssl_.session->encrypt_then_mac == MBEDTLS_SSL_ETM_ENABLED;
    vlog.debug("Established TLS 1.%d connection using %s%s", minor - 1,
               mbedtls_ssl_get_ciphersuite(&ssl_), etm ? " (EtM)" : "");
    out.flush();
    return true;
  }
}

int MbedTlsEngine::write(const uint8_t* data, int length, rdr::OutStream& out) {
  if (closed_) throw SslException(kConnectionClosed);
  StreamScope scope(this, is_, &out);
  int done = 0;
  // The library may take less than offered: if it takes 16384 of 20000 bytes, the next round
  // offers the other 3616. The method returns only when all is taken, else it throws.
  while (done < length) {
    int ret = mbedtls_ssl_write(&ssl_, data + done, size_t(length - done));
    if (ret < 1) throw crypto::MbedTlsException("ssl_write", ret);
    done += ret;
  }
  return length;
}

// Decrypts into `plain` until it has no space, giving 0, or the input runs dry, giving kWantRead.
// Data decrypted before either result is already in `plain`.
int MbedTlsEngine::read(rdr::InStream& in, rdr::OutStream& plain) {
  PLAT_ASSERT_THROW(!closed_);
  StreamScope scope(this, &in, nullptr);
  while (true) {
    plain.flush();
    int space = plain.spaceAvailable();
    if (space == 0) return 0;
    // A read with no room would return 0, which is taken below for a cut connection.
    if (plain.nSpace() == 0) plain.overrun(1, 1);
    int room = std::min(space, plain.nSpace());
    int ret = mbedtls_ssl_read(&ssl_, plain.getPtr(), size_t(room));
    if (ret > 0) {
      plain.setptr(plain.getPtr() + ret);
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) return kWantRead;
    // The peer's close message is an orderly end; input that stops without it is reported as
    // EndOfStream instead, so callers can tell truncated data from complete data.
    if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      closed_ = true;
      throw SslException(kConnectionClosed);
    }
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_CONN_EOF) {
      closed_ = true;
      throw rdr::EndOfStream("SSL connection truncated");
    }
    throw crypto::MbedTlsException("ssl_read", ret);
  }
}

int MbedTlsEngine::closeNotify(rdr::OutStream& out) {
  // Set before sending, so the engine counts as closed even when the message cannot be written.
  closed_ = true;
  {
    StreamScope scope(this, is_, &out);
    int ret = mbedtls_ssl_close_notify(&ssl_);
    if (ret != 0) throw crypto::MbedTlsException("ssl_close_notify", ret);
  }
  out.flush();
  return 0;
}

const SslCertChain& MbedTlsEngine::peerCertificates() {
  PLAT_ASSERT_THROW(peerCerts_.size());
  return peerCerts_;
}

// True needs both a request from the server, which the library notes in client_auth, and a
// certificate given at construction.
bool MbedTlsEngine::clientCertUsed() {
  return ssl_.client_auth && clientCert_;
}

}  // namespace ssl
