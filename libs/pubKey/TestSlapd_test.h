// Test helper: a directory server of its own. One `slapd` per test process,
// started on first use from a private configuration (slapd.conf, an mdb
// database filled by slapadd) on loopback ports for "ldap" and "ldaps", with
// a test CA made by `openssl`: the server's certificate, users' certificates
// (RSA and P-256) and one from a CA nobody trusts. The LDAP library is bound
// through a link in the root-trusted private directory; the library's TLS
// trust comes from LDAPTLS_CACERT, which it reads once per process, so both
// are set before the first connection. Stopped by its pid at exit.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/LdapApi.h"
#include "libs/sso/unix/TestKdc_test.h"

namespace pubKey::test {

using sso::test::freeLoopbackPort;
using sso::test::portAnswers;
using sso::test::ScopedSetting;
using sso::test::shell;

constexpr const char* kSystemLibldap = "/usr/lib/x86_64-linux-gnu/libldap-2.5.so.0";
constexpr const char* kSuffix = "dc=kq,dc=test";
constexpr const char* kAdminDn = "cn=admin,dc=kq,dc=test";
constexpr const char* kAdminPassword = "kq-admin-pw";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The base64 of a PEM block's body on one line (LDIF "attr:: value").
inline std::string pemBody(const std::string& pem) {
  std::string out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0) out += line;
  return out;
}

class TestSlapd {
 public:
  static TestSlapd& shared() {
    static TestSlapd* server = new TestSlapd("", "", true);
    return *server;
  }

  // Another server beside the shared one (which sets up the process): its
  // configuration gains `extraConf`, and `env` ("NAME=value ...") goes in
  // front of the command that starts it.
  TestSlapd(const std::string& extraConf, const std::string& env)
      : TestSlapd(extraConf, env, false) {}
  ~TestSlapd() { stop(); }
  TestSlapd(const TestSlapd&) = delete;
  TestSlapd& operator=(const TestSlapd&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  int ldapsPort() const { return ldapsPort_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string pem(const std::string& name) const { return readFile(dir_ + "/" + name + ".pem"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Puts the entry `dn` with `attributes` (LDIF lines) in place of any
  // entry of that name, as the directory's administrator; false when the
  // directory refused it.
  bool replaceEntry(const std::string& dn, const std::string& attributes) {
    removeEntry(dn);
    std::string file = path("entry.ldif");
    std::ofstream(file) << "dn: " << dn << "\n" << attributes;
    return shell("ldapadd" + adminArguments() + "-f " + file);
  }
  void removeEntry(const std::string& dn) {
    shell("ldapdelete" + adminArguments() + "'" + dn + "'");
  }
  // The entry of a local account under "ou=people".
  static std::string accountDn(const std::string& user) {
    return "uid=" + user + ",ou=people," + kSuffix;
  }
  // Puts the entry of the local account `user`, with its ids and these
  // certificates (PEM); false when there is no such account or the
  // directory refused it.
  bool putAccount(const std::string& user, const std::vector<std::string>& certificates) {
    struct passwd* pw = getpwnam(user.c_str());
    if (!pw) return false;
    std::string attributes =
        "objectClass: account\nobjectClass: posixAccount\nobjectClass: "
        "pkiUser\nuid: " +
        user + "\ncn: " + user + "\nuidNumber: " + std::to_string(pw->pw_uid) +
        "\ngidNumber: " + std::to_string(pw->pw_gid) + "\nhomeDirectory: /nonexistent\n";
    for (const std::string& pem : certificates)
      attributes += "userCertificate;binary:: " + pemBody(pem) + "\n";
    return replaceEntry(accountDn(user), attributes);
  }
  // Removes its entry when it goes.
  struct EntryRemover {
    TestSlapd& slapd;
    std::string dn;
    ~EntryRemover() { slapd.removeEntry(dn); }
  };
  // The attributes of a CRL entry "cn=`cn`" holding `pem`'s CRL.
  static std::string crlEntry(const std::string& cn, const std::string& pem) {
    return "objectClass: cRLDistributionPoint\ncn: " + cn +
           "\ncertificateRevocationList;binary:: " + pemBody(pem) + "\n";
  }

  // Holds the server still (it keeps its connections but answers nothing)
  // while the object lives.
  class Paused {
   public:
    // Returns once every thread of the server has stopped: a thread still
    // running when kill() returns could answer one more request.
    explicit Paused(TestSlapd& s) : pid_(s.pid_) {
      kill(pid_, SIGSTOP);
      for (int i = 0; i < 500 && !allStopped(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Paused() { kill(pid_, SIGCONT); }

   private:
    bool allStopped() const {
      const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
      DIR* tasks = opendir(dir.c_str());
      if (!tasks) return false;
      bool any = false, all = true;
      while (dirent* entry = readdir(tasks)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        std::ifstream in(dir + "/" + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        char state = stat[close + 2];
        all = all && (state == 'T' || state == 't');
        any = true;
      }
      closedir(tasks);
      return any && all;
    }

    pid_t pid_;
  };

 private:
  TestSlapd(const std::string& extraConf, const std::string& env, bool primary) {
    if (geteuid() != 0) {
      error_ = "the LDAP library link must lie in a root-trusted directory";
      return;
    }
    if (access("/usr/sbin/slapd", X_OK) != 0 || access(kSystemLibldap, R_OK) != 0) {
      error_ = "slapd or libldap is not installed";
      return;
    }
    std::string templ = std::string(os::TestProgramCopy::rootTrustedBase()) + "/kqslapd-XXXXXX";
    if (!mkdtemp(templ.data())) {
      error_ = "no private directory";
      return;
    }
    dir_ = templ;
    chmod(dir_.c_str(), 0755);
    owner_ = getpid();
    if (!makeCertificates()) {
      error_ = "openssl failed";
      return;
    }
    port_ = freeLoopbackPort();
    ldapsPort_ = freeLoopbackPort();
    mkdir((dir_ + "/db").c_str(), 0700);
    // The library trusts one CA per process: the shared server's.
    std::string tls = primary ? dir_ : shared().dir();
    write("slapd.conf",
          "include /etc/ldap/schema/core.schema\n"
          "include /etc/ldap/schema/cosine.schema\n"
          "include /etc/ldap/schema/nis.schema\n"
          "include /etc/ldap/schema/inetorgperson.schema\n"
          "include " +
              dir_ +
              "/ad.schema\n"
              "pidfile " +
              dir_ +
              "/slapd.pid\n"
              "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
              "TLSCACertificateFile " +
              tls + "/ca.pem\nTLSCertificateFile " + tls + "/server.pem\nTLSCertificateKeyFile " +
              tls + "/server.key\n" + extraConf + "database mdb\nmaxsize 16777216\nsuffix \"" +
              kSuffix + "\"\nrootdn \"" + kAdminDn + "\"\nrootpw " + kAdminPassword +
              "\ndirectory " + dir_ + "/db\naccess to * by * read\n");
    // Just enough of the directory schema the name mapping "ActiveDirectory"
    // searches (private numbers).
    write("ad.schema",
          "attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch "
          "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
          "attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'userPrincipalName' EQUALITY "
          "caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
          "SINGLE-VALUE )\n"
          "attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'objectCategory' EQUALITY caseIgnoreMatch "
          "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
          "objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP top AUXILIARY MAY ( "
          "sAMAccountName $ userPrincipalName $ objectCategory ) )\n");
    write("data.ldif", ldif());
    if (std::system(("slapadd -f " + dir_ + "/slapd.conf -l " + dir_ + "/data.ldif >" + dir_ +
                     "/slapadd.out 2>&1")
                        .c_str()) != 0) {
      error_ = "slapadd failed: " + readFile(dir_ + "/slapadd.out");
      return;
    }
    std::string listen = url() + "/ ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/";
    if (!shell(env + " slapd -f " + dir_ + "/slapd.conf -h '" + listen + "'")) {
      error_ = "slapd did not start";
      return;
    }
    for (int i = 0; i < 200 && (!portAnswers(port_) || !portAnswers(ldapsPort_)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_ = std::atoi(readFile(dir_ + "/slapd.pid").c_str());
    if (pid_ <= 0 || !portAnswers(port_)) {
      error_ = "slapd did not start";
      return;
    }
    if (!primary) return;
    setenv("LDAPTLS_CACERT", (dir_ + "/ca.pem").c_str(), 1);
    setenv("LDAPTLS_REQCERT", "demand", 1);
    // The library's default server, for stores that name no host.
    setenv("LDAPURI", url().c_str(), 1);
    setenv("LDAPBASE", kSuffix, 1);
    // GSSAPI binds name the service by the address given, not by the name
    // 127.0.0.1 resolves to (the library reads this once per process).
    setenv("LDAPSASL_NOCANON", "on", 1);
    std::string link = dir_ + "/ldaplib";
    if (symlink(kSystemLibldap, link.c_str()) != 0) {
      error_ = "no library link";
      return;
    }
    ldapLibraryPathParam().setParam(link.c_str(), plat::kPriorityPreference);
    // Kept mapped past the binding's own close at exit, so that the leak
    // check still sees the library's global state as reachable.
    dlopen(kSystemLibldap, RTLD_NOW | RTLD_NODELETE);
    std::atexit([] { shared().stop(); });
  }

  std::string adminArguments() const {
    return " -x -H " + url() + " -D " + kAdminDn + " -w " + kAdminPassword + " ";
  }

  void stop() {
    if (getpid() != owner_) return;
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && kill(pid_, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid_ = -1;
    }
    if (!dir_.empty()) plat::rmDirNoThrow(dir_.c_str(), true);
  }

  bool makeCertificates() {
    std::string d = dir_ + "/";
    auto ca = [&](const std::string& name, const std::string& cn) {
      return shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + cn +
                   "' -keyout " + d + name + ".key -out " + d + name + ".pem" +
                   " -addext basicConstraints=critical,CA:true"
                   " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    // `key` is an openssl -newkey argument.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer,
                    const std::string& key, const std::string& ext) {
      write(name + ".ext", ext);
      return shell("openssl req -new -newkey " + key + " -nodes -subj '/CN=" + cn + "' -keyout " +
                   d + name + ".key -out " + d + name + ".csr") &&
             shell("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " +
                   d + issuer + ".key -CAcreateserial -days 30 -sha256 -extfile " + d + name +
                   ".ext -out " + d + name + ".pem") &&
             shell("openssl x509 -in " + d + name + ".pem -outform DER -out " + d + name + ".der");
    };
    std::string user = "basicConstraints=CA:false\nkeyUsage=digitalSignature\n";
    return ca("ca", "KQ Test Root") && ca("rogue", "KQ Rogue Root") &&
           leaf("server", "127.0.0.1", "ca", "rsa:2048",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n") &&
           leaf("alice", "alice", "ca", "rsa:2048", user) &&
           leaf("alice2", "alice second", "ca", "ec -pkeyopt ec_paramgen_curve:P-256", user) &&
           leaf("mallory", "mallory", "rogue", "rsa:2048", user) &&
           shell("openssl x509 -in " + d + "ca.pem -outform DER -out " + d + "ca.der");
  }

  std::string ldif() {
    auto b64 = [&](const std::string& name) { return pemBody(pem(name)); };
    std::string s = std::string("dn: ") + kSuffix +
                    "\nobjectClass: dcObject\nobjectClass: organization\no: kq\ndc: kq\n\n"
                    "dn: ou=people," +
                    kSuffix +
                    "\nobjectClass: organizationalUnit\nou: people\n\n"
                    "dn: cn=KQ Test Root," +
                    kSuffix +
                    "\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: KQ Test Root\n"
                    "cACertificate;binary:: " +
                    b64("ca") + "\n\n";
    // alice: an RSA and an EC certificate under "userCertificate;binary";
    // carol: the same RSA one; mallory: a certificate of a CA
    // nobody trusts, and a value that is no certificate.
    s += person("alice", 10001,
                "userCertificate;binary:: " + b64("alice") +
                    "\nuserCertificate;binary:: " + b64("alice2") + "\n");
    s += person("carol", 10002, "userCertificate;binary:: " + b64("alice") + "\n");
    s += person("mallory", 10003,
                "userCertificate;binary:: " + b64("mallory") +
                    "\nuserCertificate;binary:: " + "bm90IGEgY2VydGlmaWNhdGU=\n");
    return s;
  }

  static std::string person(const std::string& uid, int number, const std::string& certs) {
    std::string n = std::to_string(number);
    return "dn: uid=" + uid + ",ou=people," + kSuffix +
           "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: user\n"
           "cn: " +
           uid + "\nsn: " + uid + "\nuid: " + uid + "\nuidNumber: " + n + "\ngidNumber: " + n +
           "\nhomeDirectory: /home/" + uid + "\nsAMAccountName: " + uid +
           "\nuserPrincipalName: " + uid + "@kq.test\nobjectCategory: person\n" + certs + "\n";
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  std::string dir_;
  std::string error_;
  int port_ = 0;
  int ldapsPort_ = 0;
  pid_t pid_ = -1;
  pid_t owner_ = -1;
};

}  // namespace pubKey::test
