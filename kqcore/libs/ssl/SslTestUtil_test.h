// Helpers of the TLS tests: a small EC test PKI made once per test program
// by the real openssl command (under the working directory, removed at
// exit), and openssl s_server runs on free loopback ports, stopped by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslException.h"

namespace ssltest {

// Every fixture certificate and its key: NAME.pem, NAME.key.
inline const char* const kPkiScript = R"SH(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key 2>/dev/null; }
cat > ext.cnf <<'X'
[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = optional
organizationName = optional
organizationalUnitName = optional
[req]
distinguished_name = dn
string_mask = utf8only
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[inter_client]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = clientAuth
[san]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,DNS:x.a.b,IP:127.0.0.1,IP:::1
[cnonly]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[ip]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1
[wild]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.a.b
[clientonly]
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost
[certsign]
keyUsage = critical,keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[ocsp_signer]
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
[ocsp_plain]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[names]
keyUsage = digitalSignature,keyEncipherment
authorityInfoAccess = caIssuers;URI:http://ca.test/ca.crt,OCSP;URI:ldap://ocsp.test/,OCSP;URI:http://ocsp.test/
crlDistributionPoints = URI:http://crl.test/a.crl,URI:ldap://crl.test/a
[crl_reasons]
crlDistributionPoints = dp_reasons
[dp_reasons]
fullname = URI:ldap://crl.test/r
reasons = keyCompromise
[crl_relative]
crlDistributionPoints = dp_relative
[dp_relative]
relativename = rel_dn
[rel_dn]
CN = crl
X
: > index.txt; echo 1000 > serial
sed s/utf8only/default/ ext.cnf > bmp.cnf
NOW=20190101000000Z; LATER=20991231000000Z
req() { openssl req -new -config ${CNF:-ext.cnf} -key $1.key -subj "$2" $3 -out $1.csr; }
sign() { # name subject issuer ext md start end [req options]
  key $1
  req $1 "$2" "$8"
  openssl ca -batch -notext -preserveDN -config ext.cnf -cert $3.pem -keyfile $3.key -in $1.csr -out $1.pem \
    -extfile ext.cnf -extensions $4 -md $5 -startdate $6 -enddate $7 2>/dev/null
}
selfsign() { # name subject ext
  key $1
  req $1 "$2"
  openssl ca -batch -notext -selfsign -config ext.cnf -keyfile $1.key -in $1.csr -out $1.pem \
    -extfile ext.cnf -extensions $3 -md sha256 -startdate $NOW -enddate $LATER 2>/dev/null
}
selfsign root "/CN=Test Root" ca_ext
selfsign self "/CN=localhost" san
sign inter "/CN=Test Intermediate" root ca_ext sha256 $NOW $LATER
sign san "/CN=san.test" inter san sha256 $NOW $LATER
sign cnonly "/CN=localhost" inter cnonly sha256 $NOW $LATER
sign ip "/CN=ip.test" inter ip sha256 $NOW $LATER
sign wild "/CN=wild.test" inter wild sha256 $NOW $LATER
sign expired "/CN=localhost" inter san sha256 20200101000000Z 20210101000000Z
sign future "/CN=localhost" inter san sha256 20980101000000Z $LATER
sign clientonly "/CN=localhost" inter clientonly sha256 $NOW $LATER
sign certsign "/CN=localhost" inter certsign sha256 $NOW $LATER
sign inter_sha1 "/CN=Test SHA1 Intermediate" root ca_ext sha1 $NOW $LATER
sign sha1leaf "/CN=localhost" inter_sha1 san sha256 $NOW $LATER
sign inter_client "/CN=Test Client Intermediate" root inter_client sha256 $NOW $LATER
sign underclient "/CN=localhost" inter_client san sha256 $NOW $LATER
sign inter_old "/CN=Test Old Intermediate" root ca_ext sha256 20190601000000Z 20210101000000Z
sign underold "/CN=localhost" inter_old san sha256 20200101000000Z $LATER
sign names "/CN=a+OU=b/O=#c/CN= lead,comma" inter names sha256 $NOW $LATER -multivalue-rdn
CNF=bmp.cnf sign bmp "/CN=€uro" inter crl_reasons sha256 $NOW $LATER -utf8
sign relative "/CN=rel" inter crl_relative sha256 $NOW $LATER
sign revoked "/CN=revoked" inter san sha256 $NOW $LATER
openssl ca -batch -config ext.cnf -md sha256 -cert inter.pem -keyfile inter.key -revoke revoked.pem 2>/dev/null
sign ocspsigner "/CN=OCSP Signer" inter ocsp_signer sha256 $NOW $LATER
sign ocspplain "/CN=OCSP Plain" inter ocsp_plain sha256 $NOW $LATER
sign subca "/CN=Test Sub CA" inter ca_ext sha256 $NOW $LATER
sign ocspdeep "/CN=OCSP Deep" subca ocsp_signer sha256 $NOW $LATER
crl() { # name signer md
  openssl ca -batch -gencrl -config ext.cnf -cert $2.pem -keyfile $2.key -md $3 -crldays 30 -out $1.crl.pem 2>/dev/null
  openssl crl -in $1.crl.pem -outform DER -out $1.crl
}
crl inter inter sha256
crl inter_sha1 inter sha1
crl plain ocspplain sha256
openssl x509 -in san.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr A-F a-f > san.sha1
)SH";

class Pki {
 public:
  static Pki& instance() {
    static Pki* pki = new Pki;
    return *pki;
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  std::string read(const std::string& file) const {
    std::ifstream in(path(file));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ssl::SslCertificatePtr cert(const std::string& name) const {
    return ssl::SslCertificate::fromPem(read(name + ".pem").c_str());
  }
  // A lookup holding the named certificates.
  std::unique_ptr<ssl::SslCertLookupCustom> lookup(const std::vector<std::string>& names) const {
    std::unique_ptr<ssl::SslCertLookupCustom> l(new ssl::SslCertLookupCustom);
    for (const std::string& n : names) l->addCertificate(cert(n));
    return l;
  }

 private:
  // Made once and kept beside the test program, named after the script, so
  // that the test processes of one run (and later runs) share it; a new
  // copy is made aside and renamed into place.
  Pki() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) abort();
    dir_ =
        std::string(cwd) + "/ssltest-pki-" + std::to_string(std::hash<std::string>()(kPkiScript));
    if (access(path("done").c_str(), F_OK) == 0) return;
    std::string tmpl = std::string(cwd) + "/ssltest-new.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    std::string fresh = buf.data();
    std::ofstream(fresh + "/gen.sh") << kPkiScript;
    std::string cmd = "cd '" + fresh + "' && sh gen.sh > gen.log 2>&1 && touch done";
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "test PKI generation failed, see %s/gen.log\n", fresh.c_str());
      abort();
    }
    if (rename(fresh.c_str(), dir_.c_str()) != 0) {
      // Another test process was first.
      cmd = "rm -rf '" + fresh + "'";
      (void)!system(cmd.c_str());
    }
  }
  std::string dir_;
};

// The code of the SslException that `f` throws, with its text; -1 when it
// returns.
inline int codeOf(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (ssl::SslException& e) {
    if (text) *text = e.str();
    return int(e.code());
  }
  return -1;
}

// Waits (up to 20 s) until something accepts on the loopback port.
inline void waitListening(int port) {
  for (int i = 0; i < 400; i++) {
    int fd = tcptest::connectTo(io::IpInfo("127.0.0.1", port));
    if (fd >= 0) {
      close(fd);
      return;
    }
    usleep(50000);
  }
}

// One openssl s_server on a free loopback port: "echo" sends back what it
// receives (its output is fed to its input), "rev" answers each line
// reversed and closes with close_notify after a line "CLOSE".
class Server {
 public:
  Server(const std::string& cert, const std::string& mode,
         const std::vector<std::string>& extra = {}) {
    Pki& pki = Pki::instance();
    port_ = tcptest::freePort();
    int loop[2] = {-1, -1};
    if (mode == "echo") {
      if (pipe(loop) != 0) abort();
      fcntl(loop[1], F_SETPIPE_SZ, 1 << 20);
    }
    std::vector<std::string> args = {"openssl",     "s_server",
                                     "-accept",     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",       pki.path(cert + ".pem"),
                                     "-key",        pki.path(cert + ".key"),
                                     "-cert_chain", pki.path("inter.pem")};
    args.push_back(mode == "echo" ? "-quiet" : "-rev");
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(loop[0] >= 0 ? loop[0] : null, 0);
      dup2(loop[1] >= 0 ? loop[1] : null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      _exit(127);
    }
    if (loop[0] >= 0) {
      close(loop[0]);
      close(loop[1]);
    }
    waitReady();
  }
  ~Server() { stop(); }
  int port() const { return port_; }
  // Ends the server at once: its connections end without close_notify.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void waitReady() { waitListening(port_); }
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace ssltest
