// Test helper: a Kerberos realm of its own. A private directory (below
// /run, so that a library link placed there passes the trusted-path check)
// holds the configuration, the database and the keytabs; `krb5kdc` serves
// the realm on a free loopback port and is stopped by its pid. The
// process's KRB5_CONFIG points at the realm while the object lives.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Dir.h"

namespace sso::test {

inline bool shell(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string hostName() {
  char name[257] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// Where the loader finds the platform's GSSAPI library; empty when it
// cannot.
inline std::string platformGssLibrary() {
  void* h = dlopen("libgssapi_krb5.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (!h) return {};
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  dlclose(h);
  return path;
}

inline int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool portAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class TestKdc {
 public:
  static constexpr const char* kRealm = "KQSSO.TEST";

  TestKdc() {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0 || access("/usr/sbin/kdb5_util", X_OK) != 0) {
      error_ = "krb5kdc is not installed";
      return;
    }
    std::string templ = "/run/kqsso-kdc-XXXXXX";
    if (!mkdtemp(templ.data())) {
      error_ = "no private directory";
      return;
    }
    dir_ = templ;
    // Readable by the test accounts that run servers and viewers.
    chmod(dir_.c_str(), 0755);
    port_ = freeLoopbackPort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    write("krb5.conf", "[libdefaults]\n default_realm = " + std::string(kRealm) +
                           "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                           " rdns = false\n dns_canonicalize_hostname = false\n"
                           " udp_preference_limit = 1\n forwardable = true\n"
                           " default_ccache_name = FILE:" +
                           dir_ + "/default-ccache\n[realms]\n " + kRealm +
                           " = {\n  kdc = " + listen + "\n }\n");
    write("kdc.conf", "[kdcdefaults]\n kdc_listen = " + listen + "\n kdc_tcp_listen = " + listen +
                          "\n[realms]\n " + kRealm + " = {\n  database_name = " + dir_ +
                          "/principal\n  key_stash_file = " + dir_ + "/stash\n  acl_file = " +
                          dir_ + "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + dir_ + "/kdc.log\n");
    write("kadm5.acl", "");
    setenv("KRB5_CONFIG", conf().c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    if (!shell(env() + "kdb5_util -r " + kRealm + " create -s -P kqsso-master")) {
      error_ = "kdb5_util create failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", kRealm, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !portAnswers(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!portAnswers(port_)) error_ = "krb5kdc did not start";
  }

  ~TestKdc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) plat::rmDirNoThrow(dir_.c_str(), true);
    unsetenv("KRB5_KDC_PROFILE");
    unsetenv("KRB5_CONFIG");
  }
  TestKdc(const TestKdc&) = delete;
  TestKdc& operator=(const TestKdc&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string conf() const { return dir_ + "/krb5.conf"; }
  // The variables every Kerberos program of the realm needs, as a shell
  // prefix.
  std::string env() const {
    return "KRB5_CONFIG=" + conf() + " KRB5_KDC_PROFILE=" + dir_ + "/kdc.conf ";
  }
  // The service principal of this host, as the server names it.
  static std::string servicePrincipal() { return "HOST/" + hostName(); }

  // A principal with a random key, its key written to `keytab`.
  bool addPrincipal(const std::string& name, const std::string& keytab) {
    return shell(env() + "kadmin.local -r " + kRealm + " -q 'addprinc -randkey " + name + "'") &&
           shell(env() + "kadmin.local -r " + kRealm + " -q 'ktadd -k " + keytab + " " + name +
                 "'");
  }
  // A forwardable ticket for `name` from its keytab into `ccache`.
  bool kinit(const std::string& name, const std::string& keytab, const std::string& ccache) {
    return shell(env() + "kinit -f -k -t " + keytab + " -c " + ccache + " " + name);
  }
  // A link to the platform's library in the private directory.
  std::string libraryLink() {
    std::string lib = platformGssLibrary();
    std::string link = dir_ + "/ssolib";
    if (lib.empty()) return {};
    unlink(link.c_str());
    return symlink(lib.c_str(), link.c_str()) == 0 ? link : std::string();
  }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  std::string dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sso::test

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/sso/unix/GssApi.h"

namespace sso::test {

// A setting for the length of a scope.
class ScopedSetting {
 public:
  ScopedSetting(plat::ConfigParameter& p, const std::string& value) : p_(p) {
    p_.setParam(value.c_str(), plat::kPriorityPreference);
  }
  ~ScopedSetting() { p_.unsetParam(plat::kPriorityPreference, true); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  plat::ConfigParameter& p_;
};

// The viewer's side for the tests: a context that initiates to a Kerberos
// principal name with the process's default credentials (KRB5CCNAME).
class Initiator {
 public:
  Initiator(GssApi& api, const std::string& target, gss::OM_uint32 flags)
      : api_(api), flags_(flags) {
    gss::BufferDesc name{target.size(), const_cast<char*>(target.data())};
    gss::OidDesc type{sizeof gss::kKrb5PrincipalNameOid,
                      const_cast<unsigned char*>(gss::kKrb5PrincipalNameOid)};
    gss::OM_uint32 minor = 0;
    api_.checkStatus(api_.gss_import_name(&minor, &name, &type, &target_), minor, "import_name");
  }
  ~Initiator() {
    gss::OM_uint32 minor = 0;
    if (ctx_) api_.gss_delete_sec_context(&minor, &ctx_, nullptr);
    if (target_) api_.gss_release_name(&minor, &target_);
  }
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  // The next token for the acceptor's `reply` (empty at first); true once
  // the initiator's side is complete.
  bool step(const std::vector<uint8_t>& reply, std::vector<uint8_t>& token) {
    gss::BufferDesc in{reply.size(), const_cast<uint8_t*>(reply.data())};
    gss::BufferDesc out{0, nullptr};
    gss::OidDesc mech{sizeof gss::kKrb5MechOid, const_cast<unsigned char*>(gss::kKrb5MechOid)};
    gss::OM_uint32 minor = 0, retFlags = 0;
    gss::OM_uint32 major =
        api_.gss_init_sec_context(&minor, nullptr, &ctx_, target_, &mech, flags_, 0, nullptr,
                                  reply.empty() ? nullptr : &in, nullptr, &out, &retFlags, nullptr);
    token.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    if (out.value) api_.gss_release_buffer(&minor, &out);
    return api_.checkStatus(major, minor, "init_sec_context") == 0;
  }

 private:
  GssApi& api_;
  gss::OM_uint32 flags_;
  gss::Name target_ = nullptr;
  gss::Ctx ctx_ = nullptr;
};

}  // namespace sso::test
