// Logons per second through the whole 5.0 path (negotiation, RA4 key
// exchange with a 2048-bit server key, key establishment, the offer, the
// method and ServerInit) between a server connection on the main loop and
// the project's 5.0 test client on a thread, over a socket pair: by an
// RSA-2048 key that a system account lists in its own authorizedKeys file
// (method 3: the account, its file and the PAM account rules), against the
// same account's user name and password (method 1: PAM authentication and
// account rules), in alternating order within the same run. Then logons by
// a certificate that the account's entry holds in a slapd of the bench's own
// (a simple bind over StartTLS, the connection reused, the chain's CRL and
// OCSP answers cached after the first) against the file key. Needs root for
// the account, the PAM service and the directory; all go again afterwards.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "bench/AlternatingRuns.h"
#include "bench/BenchRsaKeys.h"
#include "bench/V5Handshake.h"
#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/PubkeyVerifierUnix.h"
#include "libs/pubKey/PubkeysLdapService.h"
#include "libs/pubKey/RevocationTestPki_test.h"
#include "libs/pubKey/SAuthPubkey.h"
#include "libs/pubKey/TestSlapd_test.h"
#include "tools/v5client/PubkeySigner.h"
#include "tools/v5client/Session.h"

namespace {

using benchkeys::Keys;
using benchkeys::makeKey;

const char kPassword[] = "Corr3ct horse!";

// The account with its key file, a PAM service, and the viewer's key.
class KeyAccount {
 public:
  KeyAccount() {
    std::string base = "kqpb" + std::to_string(getpid());
    user_ = base + "u";
    service_ = base + "pam";
    dir_ = "/var/lib/" + base;
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqpb");
    std::ofstream pam("/etc/pam.d/" + service_);
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    std::string key = dir_ + "/viewer.key";
    ok_ = pam.good() && mkdir(dir_.c_str(), 0755) == 0 &&
          sysauth::test::run("useradd -M -N -d " + dir_ + "/home " + user_) &&
          sysauth::test::setPassword(user_, kPassword) &&
          sysauth::test::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                             key);
    if (!ok_) return;
    signer_ = std::make_shared<v5client::PubkeySigner>(key);
    struct passwd* pw = getpwnam(user_.c_str());
    std::string home = dir_ + "/home", tvq = home + "/.tvq", file = tvq + "/authorizedKeys";
    mkdir(home.c_str(), 0755);
    mkdir(tvq.c_str(), 0700);
    std::vector<uint8_t> hash = signer_->sha256KeyHash();
    std::ofstream(file) << plat::base64Encode(int(hash.size()), hash.data()).c_str() << " bench\n";
    ok_ = pw && chown(home.c_str(), pw->pw_uid, pw->pw_gid) == 0 &&
          chown(tvq.c_str(), pw->pw_uid, pw->pw_gid) == 0 &&
          chown(file.c_str(), pw->pw_uid, pw->pw_gid) == 0 && chmod(file.c_str(), 0600) == 0;
  }
  ~KeyAccount() {
    if (geteuid() != 0) return;
    sysauth::test::run("userdel -f " + user_);
    unlink(("/etc/pam.d/" + service_).c_str());
    sysauth::test::run("rm -rf " + dir_);
  }
  bool ok() const { return ok_; }
  const std::string& user() const { return user_; }
  const std::string& service() const { return service_; }
  std::shared_ptr<v5client::PubkeySigner> signer() const { return signer_; }

 private:
  std::string user_, service_, dir_;
  std::shared_ptr<v5client::PubkeySigner> signer_;
  bool ok_ = false;
};

// Made once for every benchmark of the run.
KeyAccount& sharedAccount() {
  static KeyAccount account;
  return account;
}

// One whole 5.0 logon; the error text, empty when it reached ServerInit.
std::string logon(io::FdSelectManager& loop, rfbsec::SCipherFactoryMgr& ciphers,
                  kqauth::SAuthFactoryMgr& auth, const v5client::ClientOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair";
  std::string error;
  {
    rfb::LoneV5SConnection owner(new io::FdIo(fds[0], true, false), &ciphers, &auth);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.name = plat::String("bench");
    error = bench::runV5Handshake(loop, owner, fds[1], options);
  }
  for (int i = 0; i < 3; i++) loop.processEvents(0);
  ::close(fds[1]);
  return error;
}

// The server side both benchmarks share: the 5.0 suite and key, and the
// logon flows of the account.
struct BenchServer {
  explicit BenchServer(const KeyAccount& account) {
    static crypto::RsaPrivateKey* serverKey = makeKey(2048);
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    plat::Configuration& config = plat::Configuration::global();
    if (plat::ConfigParameter* pam = config.get("PamApplicationName"))
      pam->setParam(account.service().c_str(), plat::kPriorityPreference);
    sysauth::setPrincipalText((account.user() + ":f").c_str());
    pubKey::enablePublicKeyFilesParam().setParam(true, plat::kPriorityPreference);
    keys.key = serverKey;
    ciphers.cipherSuites = {0x0202};
  }
  static kqauth::SAuthFlows flows() {
    return {{kqauth::AuthStep{kqauth::kAuthPublicKey, plat::String("Certificate")}},
            {kqauth::AuthStep{kqauth::kAuthUserPasswd, plat::String("SystemAuth")}}};
  }
  v5client::ClientOptions byKey(const KeyAccount& account,
                                std::shared_ptr<v5client::PubkeySigner> signer) const {
    static std::shared_ptr<crypto::RsaPrivateKey> viewerKey(makeKey(2048));
    v5client::ClientOptions options;
    options.suites = {0x0202};
    options.viewerKey = viewerKey;
    options.userName = account.user();
    options.pubkey = std::move(signer);
    return options;
  }

  io::FdSelectManager loop;
  Keys keys;
  rfbsec::SCipherFactoryMgr ciphers;
  rfbsec::SCipherRA4Factory ra4{&ciphers, &keys};
};

void BM_FileKeyVsPasswordLogons(benchmark::State& state) {
  KeyAccount& account = sharedAccount();
  if (!account.ok()) {
    state.SkipWithError("needs root for a test account, its key file and a PAM service");
    return;
  }
  BenchServer server(account);
  kqauth::SAuthFactoryMgr auth;
  auth.flows = BenchServer::flows();
  pubKey::PubkeyVerifierUnix verifier;
  pubKey::SAuthPubkeyFactory keyMethod(&auth, &verifier);
  kqauth::SAuthUserPasswdFactory passwordMethod(&auth,
                                                &sysauth::UserPasswdVerifierUnix::instance());

  v5client::ClientOptions byKey = server.byKey(account, account.signer());
  v5client::ClientOptions byPassword = byKey;
  byPassword.pubkey.reset();
  byPassword.password = kPassword;

  std::string error;
  AlternatingTimes times = runAlternating(
      state, [] {},
      [&] {
        std::string e = logon(server.loop, server.ciphers, auth, byKey);
        if (!e.empty()) error = "key: " + e;
      },
      [&] {
        std::string e = logon(server.loop, server.ciphers, auth, byPassword);
        if (!e.empty()) error = "password: " + e;
      });
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double n = double(state.iterations());
  state.counters["key_logons_per_s"] = n / times.firstSeconds();
  state.counters["password_logons_per_s"] = n / times.secondSeconds();
  state.counters["key_vs_password"] = times.secondSeconds() / times.firstSeconds();
}
BENCHMARK(BM_FileKeyVsPasswordLogons)->Iterations(40)->Unit(benchmark::kMillisecond);

// A 10 ms timer that keeps the longest time between two of its calls.
class Watchdog : public plat::Timer::Callback {
 public:
  void start() {
    worst_ = 0;
    last_ = plat::getMonoTime();
    timer_.start(10);
  }
  void stop() { timer_.stop(); }
  bool handleTimeout(plat::Timer*) override {
    plat::Time now = plat::getMonoTime();
    if (now - last_ > worst_) worst_ = now - last_;
    last_ = now;
    return true;
  }
  double worstMs() const { return double(worst_) / 10000.0; }

 private:
  plat::Timer timer_{this};
  plat::Time last_ = 0, worst_ = 0;
};

// The account's own file only, while a directory is set for the other.
class FileKeyVerifier : public pubKey::PubkeyVerifierUnix {
 protected:
  pubKey::PubkeyDirectoryKeys* directoryKeys() override { return nullptr; }
};

void BM_CertificateVsFileKeyLogons(benchmark::State& state) {
  KeyAccount& account = sharedAccount();
  if (!account.ok()) {
    state.SkipWithError("needs root for a test account, its key file and a PAM service");
    return;
  }
  os::AppInfo::setApp("pubkeybench");
  static pubKey::test::RevocationPki revocationPki;
  pubKey::test::RevocationPki* pki = &revocationPki;
  if (!pki->error().empty()) {
    state.SkipWithError(pki->error().c_str());
    return;
  }
  pubKey::test::TestSlapd& slapd = pubKey::test::TestSlapd::shared();
  if (!slapd.ok()) {
    state.SkipWithError(slapd.error().c_str());
    return;
  }
  const std::string dn = pubKey::test::TestSlapd::accountDn(account.user());
  if (!slapd.putAccount(account.user(), {pki->read("rsagood.pem")})) {
    state.SkipWithError("the account's directory entry could not be made");
    return;
  }
  pubKey::test::TestSlapd::EntryRemover removeEntry{slapd, dn};
  using pubKey::test::ScopedSetting;
  ScopedSetting store(
      pubKey::ldapCertificateUserStoreParam(),
      std::string("ldap://") + pubKey::test::kAdminDn + ":" + pubKey::test::kAdminPassword +
          "@127.0.0.1:" + std::to_string(slapd.port()) + "/ou=people," + pubKey::test::kSuffix);
  ScopedSetting trust(pubKey::ldapCertificateTrustStoreParam(), "file://" + pki->path("root.pem"));
  ScopedSetting inter(pubKey::ldapCertificateIntermediateStoreParam(),
                      "file://" + pki->path("inter.pem"));
  ScopedSetting mapping(pubKey::ldapCertificateNameMappingParam(), "RFC2307");
  ScopedSetting revocation(pubKey::ldapCertificateRevocationParam(), "Enforce");
  BenchServer server(account);
  httptest::ScopedProxyConfig direct;

  kqauth::SAuthFactoryMgr fileAuth, certAuth;
  fileAuth.flows = certAuth.flows = BenchServer::flows();
  FileKeyVerifier fileVerifier;
  // The directory's keys, through the key service the server uses.
  pubKey::PubkeyVerifierUnix certVerifier;
  pubKey::SAuthPubkeyFactory fileMethod(&fileAuth, &fileVerifier);
  pubKey::SAuthPubkeyFactory certMethod(&certAuth, &certVerifier);
  v5client::ClientOptions byFileKey = server.byKey(account, account.signer());
  v5client::ClientOptions byCertificate = server.byKey(
      account,
      std::make_shared<v5client::PubkeySigner>(pki->path("rsagood.key"), pki->path("rsagood.pem")));

  // The watchdog: idle, then during one cold certificate logon.
  Watchdog watchdog;
  watchdog.start();
  plat::Time idleEnd = plat::getMonoTime() + plat::Time(1000) * 10000;
  while (plat::getMonoTime() < idleEnd) server.loop.processEvents(5);
  double idleGap = watchdog.worstMs();
  // Each logon reads only its own kind of key.
  auto files = [](bool on) {
    pubKey::enablePublicKeyFilesParam().setParam(on, plat::kPriorityPreference);
  };
  files(false);
  watchdog.start();
  std::string error = logon(server.loop, server.ciphers, certAuth, byCertificate);
  double coldGap = watchdog.worstMs();
  watchdog.stop();
  if (!error.empty()) {
    state.SkipWithError(("cold certificate: " + error).c_str());
    return;
  }

  AlternatingTimes times = runAlternating(
      state, [] {},
      [&] {
        files(false);
        std::string e = logon(server.loop, server.ciphers, certAuth, byCertificate);
        if (!e.empty()) error = "certificate: " + e;
      },
      [&] {
        files(true);
        std::string e = logon(server.loop, server.ciphers, fileAuth, byFileKey);
        if (!e.empty()) error = "file key: " + e;
      });
  files(true);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double n = double(state.iterations());
  state.counters["cert_logons_per_s"] = n / times.firstSeconds();
  state.counters["file_key_logons_per_s"] = n / times.secondSeconds();
  state.counters["cert_vs_file_key"] = times.secondSeconds() / times.firstSeconds();
  state.counters["watchdog_idle_gap_ms"] = idleGap;
  state.counters["watchdog_cold_cert_gap_ms"] = coldGap;
}
BENCHMARK(BM_CertificateVsFileKeyLogons)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
