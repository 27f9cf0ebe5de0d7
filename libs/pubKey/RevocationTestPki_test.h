// The revocation tests' certificates and servers, made at test time by the
// real openssl command: a root, an intermediate and leaves whose OCSP and
// CRL locations name loopback ports; a Python HTTP server that serves the
// CRLs and answers OCSP requests through `openssl ocsp` over an index with
// good, revoked and unknown entries; on demand, `openssl ocsp` itself as a
// responder over the same index; a socket that takes connections and never
// answers; and the key service's side of the checks. Servers are stopped by
// their pid, the socket closed, at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/libs/ssl/RevocationCache.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/LdapRevocationChecker.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/PubkeyVerifierUnix.h"
#include "libs/pubKey/RevocationSources.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {
namespace test {

// Arguments: the HTTP port, the silent port, a port nobody listens on, the
// port of the `openssl ocsp` responder. The "direct" leaves ask that
// responder, then the CRL entry "cn=crl" under the test directory's suffix
// (TestSlapd_test.h) on the user store's server.
inline const char* const kRevocationPkiScript = R"SH(
set -e
HTTP=$1; SILENT=$2; DEAD=$3; OCSP=$4; export DB=index.txt
cat > ext.cnf <<X
[ca]
default_ca = d
[d]
database = \$ENV::DB
new_certs_dir = .
serial = serial
policy = p
unique_subject = no
copy_extensions = none
default_md = sha256
[p]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[inter_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
crlDistributionPoints = URI:http://127.0.0.1:$HTTP/root.crl
[leaf]
keyUsage = critical,digitalSignature
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$HTTP/ocsp
crlDistributionPoints = URI:http://127.0.0.1:$HTTP/inter.crl
[silent]
keyUsage = critical,digitalSignature
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$SILENT/
crlDistributionPoints = URI:http://127.0.0.1:$HTTP/inter.crl
[none]
keyUsage = critical,digitalSignature
[crl404]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:http://127.0.0.1:$HTTP/missing.crl,URI:http://127.0.0.1:$HTTP/inter.crl
[crlmissing]
keyUsage = critical,digitalSignature
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$DEAD/
crlDistributionPoints = URI:http://127.0.0.1:$HTTP/missing.crl
[multi]
keyUsage = critical,digitalSignature
authorityInfoAccess = OCSP;URI:ftp://127.0.0.1/ocsp,OCSP;URI:http://127.0.0.1:$DEAD/,OCSP;URI:http://127.0.0.1:$HTTP/ocsp
[ldapcrl]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:ldap:///CN=CRL%2CDC=test?certificateRevocationList;binary
[direct]
keyUsage = critical,digitalSignature
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$OCSP/
crlDistributionPoints = URI:ldap:///cn=crl%2Cdc=kq%2Cdc=test?certificateRevocationList;binary
X
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key; }
key root
openssl req -new -x509 -config ext.cnf -key root.key -subj "/CN=Test Root" -days 3650 -extensions ca_ext -out root.pem
key inter
openssl req -new -config ext.cnf -key inter.key -subj "/CN=Test Intermediate" -out inter.csr
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 -extfile ext.cnf -extensions inter_ext -out inter.pem
: > root-index.txt; : > index.txt; echo 1000 > serial
leaf() {
  key $1
  openssl req -new -config ext.cnf -key $1.key -subj "/CN=$1" -out $1.csr
  openssl ca -batch -notext -config ext.cnf -cert inter.pem -keyfile inter.key -in $1.csr -out $1.pem -extfile ext.cnf -extensions $2 -days 3650
}
leaf good leaf; leaf revoked leaf; leaf unknown leaf; leaf unkrev leaf; leaf silent silent; leaf none none
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key; }
leaf rsagood leaf
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key; }
leaf crl404 crl404; leaf crlmissing crlmissing; leaf multi multi; leaf ldapcrl ldapcrl; leaf ldaprev ldapcrl
# The responder knows neither of the last two (see below); the CRL lists
# "unkrevdir".
leaf ocspgood direct; leaf ocsprevoked direct; leaf unknowndir direct; leaf unkrevdir direct
for r in revoked unkrev ldaprev ocsprevoked unkrevdir; do openssl ca -config ext.cnf -cert inter.pem -keyfile inter.key -revoke $r.pem; done
crl() {
  DB=$1 openssl ca -batch -gencrl -config ext.cnf -cert $2.pem -keyfile $2.key -crldays 30 -out $2.crl.pem
  openssl crl -in $2.crl.pem -outform DER -out $2.crl
}
crl index.txt inter; crl root-index.txt root
# The responder knows neither "unknown*" nor "unkrev*"; the CRL lists
# "unkrev*".
grep -v -e "/CN=unknown" -e "/CN=unkrev" index.txt > ocsp-index.txt
)SH";

inline const char* const kRevocationServer = R"PY(
import http.server, os, subprocess, sys, tempfile
root, port = sys.argv[1], int(sys.argv[2])
def path(name): return os.path.join(root, name)
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs): super().__init__(*args, directory=root, **kwargs)
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with tempfile.TemporaryDirectory(dir=root) as work:
            req, resp = os.path.join(work, 'req'), os.path.join(work, 'resp')
            with open(req, 'wb') as f: f.write(body)
            ran = subprocess.run(['openssl', 'ocsp', '-index', path('ocsp-index.txt'),
                                  '-CA', path('inter.pem'), '-rsigner', path('inter.pem'),
                                  '-rkey', path('inter.key'), '-nmin', '5',
                                  '-reqin', req, '-respout', resp], capture_output=True)
            answer = open(resp, 'rb').read() if ran.returncode == 0 and os.path.exists(resp) else b''
        self.send_response(200 if answer else 500)
        self.send_header('Content-Type', 'application/ocsp-response')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY";

class RevocationPki {
 public:
  RevocationPki() {
    silentFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io::IpInfo any(0, true, AF_INET);
    if (silentFd_ < 0 || ::bind(silentFd_, any.sockAddr(), socklen_t(any.sockAddrLen())) != 0 ||
        ::listen(silentFd_, 16) != 0) {
      error_ = "no silent socket";
      return;
    }
    silentPort_ = io::IpInfo(silentFd_, true).port();
    // Held for the whole run: under a busy test run a port merely free at
    // the start could be another's by the time its server starts.
    httpPort_ = httpHold_.port();
    deadPort_ = deadHold_.port();
    ocspPort_ = ocspHold_.port();
    if (httpPort_ < 0 || deadPort_ < 0 || ocspPort_ < 0) {
      error_ = "no free ports";
      return;
    }
    std::ofstream(dir_ / "gen.sh") << kRevocationPkiScript;
    std::ofstream(dir_ / "serve.py") << kRevocationServer;
    std::string cmd = "cd '" + dir_.path() + "' && sh gen.sh " + std::to_string(httpPort_) + " " +
                      std::to_string(silentPort_) + " " + std::to_string(deadPort_) + " " +
                      std::to_string(ocspPort_) + " > gen.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      error_ = "openssl could not make the test certificates: " + read("gen.log");
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Gone with the test program, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string script = dir_ / "serve.py", port = std::to_string(httpPort_);
      execlp("python3", "python3", script.c_str(), dir_.path().c_str(), port.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 600; i++) {
      int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", httpPort_));
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      usleep(50000);
    }
    error_ = "the HTTP server did not start";
  }
  ~RevocationPki() {
    for (pid_t pid : {pid_, ocspPid_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (silentFd_ >= 0) ::close(silentFd_);
  }

  // Starts `openssl ocsp -port` on ocspPort() for the "direct" leaves, with
  // `loopbackBind` preloaded: that program listens on every interface and
  // this keeps it on loopback. Empty when it answers there (and only
  // there), else why not. Once is enough.
  std::string startOcspResponder(const std::string& loopbackBind) {
    if (ocspPid_ > 0) return "";
    if (!error_.empty()) return error_;
    std::string out = dir_ / "ocsp.out", index = dir_ / "ocsp-index.txt";
    std::string inter = dir_ / "inter.pem", key = dir_ / "inter.key";
    std::string preload = "LD_PRELOAD=" + loopbackBind, port = std::to_string(ocspPort_);
    ocspPid_ = fork();
    if (ocspPid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDONLY);
      int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execlp("env", "env", preload.c_str(), "openssl", "ocsp", "-port", port.c_str(), "-index",
             index.c_str(), "-CA", inter.c_str(), "-rsigner", inter.c_str(), "-rkey", key.c_str(),
             "-nmin", "5", "-ignore_err", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      // It names the address it listens on ("ACCEPT [::ffff:127.0.0.1]:PORT").
      // No probe connection: this responder spins for ever on a connection
      // closed before its request.
      std::string said = read("ocsp.out");
      if (said.find("ACCEPT ") != std::string::npos) {
        if (said.find("127.0.0.1]:" + port + " ") != std::string::npos) return "";
        break;
      }
      if (waitpid(ocspPid_, nullptr, WNOHANG) == ocspPid_) {
        ocspPid_ = -1;
        return "openssl ocsp ended: " + read("ocsp.out");
      }
      usleep(50000);
    }
    kill(ocspPid_, SIGTERM);
    waitpid(ocspPid_, nullptr, 0);
    ocspPid_ = -1;
    return "openssl ocsp did not listen on loopback: " + read("ocsp.out");
  }

  // Empty when everything runs.
  const std::string& error() const { return error_; }
  std::string read(const std::string& file) const {
    std::ifstream in(dir_ / file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ssl::SslCertificatePtr cert(const std::string& name) const {
    return ssl::SslCertificate::fromPem(read(name + ".pem").c_str());
  }
  std::vector<uint8_t> der(const std::string& file) const {
    std::string s = read(file);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  std::string path(const std::string& file) const { return dir_ / file; }
  int httpPort() const { return httpPort_; }
  int silentPort() const { return silentPort_; }
  int deadPort() const { return deadPort_; }
  int ocspPort() const { return ocspPort_; }

 private:
  plat::FileTestDir dir_;
  std::string error_;
  int silentFd_ = -1;
  tcptest::ReservedPort httpHold_, deadHold_, ocspHold_;
  int httpPort_ = -1, silentPort_ = -1, deadPort_ = -1, ocspPort_ = -1;
  pid_t pid_ = -1;
  pid_t ocspPid_ = -1;
};

// The key service's side: a plain-HTTP client, a trust manager holding the
// test root, the cache with the service's sizes, and a directory that
// answers CRL searches with what the test puts in it.
class TestSources : public RevocationSources {
 public:
  explicit TestSources(const ssl::SslCertificatePtr& root, bool withClient = true) {
    cache.crlMaxEntries = 25;
    cache.crlLifetimeMs = 43200000;
    cache.ocspMaxEntries = 25;
    cache.ocspLifetimeMs = 300000;
    std::unique_ptr<ssl::SslCertLookupCustom> lookup(new ssl::SslCertLookupCustom);
    lookup->addCertificate(root);
    trust = ssl::SslTrustManager::create(std::move(lookup));
    trust->strongProfile = 0;
    if (withClient) client.reset(new http::NativeHttpClient(nullptr));
  }
  const plat::SharedPtr<http::HttpClient>& revocationHttpClient() override { return client; }
  ssl::SslTrustManager* revocationTrustManager() override { return client ? trust.get() : nullptr; }
  ssl::RevocationCache& revocationCache() override { return cache; }
  std::vector<std::vector<uint8_t>> searchLdapAttribute(const LdapUri& where,
                                                        int timeoutSeconds) override {
    searched.push_back(std::string(where.scheme.c_str()) + "://" +
                       (where.user.isNull() ? "" : where.user.c_str()) + ":" +
                       (where.password.isNull() ? "" : where.password.c_str()) + "@" +
                       (where.hostName.isNull() ? "<default>" : where.hostName.c_str()) + ":" +
                       std::to_string(where.port) + "/" + where.baseDn.c_str() + "?" +
                       where.attributes.at(0).c_str() + " " + std::to_string(timeoutSeconds));
    if (!directoryError.empty()) throw plat::Exception(directoryError.c_str());
    return values;
  }

  ssl::RevocationCache cache;
  std::unique_ptr<ssl::SslTrustManager> trust;
  plat::SharedPtr<http::HttpClient> client;
  std::vector<std::vector<uint8_t>> values;
  std::string directoryError;
  std::vector<std::string> searched;
};

// The directory of one account: each certificate's key with a checker over
// the certificate's verified chain, as the key service hands them out.
class CertificateDirectory : public PubkeyDirectoryKeys {
 public:
  void keysFor(const char* user, uid_t, AuthorizedKeys& out, plat::String&) override {
    if (user != account) return;
    for (const auto& [chain, mode] : certificates) {
      UserKey key;
      key.setFromCertificate(*chain.front());
      AuthorizedKey entry = AuthorizedKey::fromUserKey(key, "", true);
      entry.label = plat::String();
      entry.revocationChecker = makeRevocationChecker(chain, mode, sources, kDefaultCrlLimit);
      out.push_back(std::move(entry));
    }
  }
  std::string account;
  RevocationSources* sources = nullptr;
  std::vector<std::pair<ssl::SslCertChain, uint32_t>> certificates;
};

// The system-account verifier over that directory.
class CertificateVerifier : public PubkeyVerifierUnix {
 public:
  CertificateDirectory directory;

 protected:
  PubkeyDirectoryKeys* directoryKeys() override { return &directory; }
};

}  // namespace test
}  // namespace pubKey
