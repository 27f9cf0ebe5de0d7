// Test keys made by the real openssl command at test time (never stored):
// PEM private keys, self-signed certificates of them, and the subject key
// identifier that openssl computes for each certificate.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kqcore/base/plat/FileTestDir.h"

namespace pubKey::test {

// "rsa:2048", "rsa:1024", "P-256", "P-384", "P-521".
inline std::string genpkeyArgs(const std::string& kind) {
  if (kind.rfind("rsa:", 0) == 0)
    return "-algorithm RSA -pkeyopt rsa_keygen_bits:" + kind.substr(4);
  return "-algorithm EC -pkeyopt ec_paramgen_curve:" + kind;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TestKeys {
 public:
  // <dir>/<name>.key (0600) and <dir>/<name>.pem; false when openssl failed.
  bool make(const std::string& name, const std::string& kind) {
    std::string key = dir_ / (name + ".key"), cert = dir_ / (name + ".pem");
    std::string cmd = "openssl genpkey " + genpkeyArgs(kind) + " -out " + key +
                      " 2>/dev/null && openssl req -x509 -new -key " + key + " -subj /CN=" + name +
                      " -days 2 -out " + cert + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 && chmod(key.c_str(), 0600) == 0;
  }
  std::string keyPath(const std::string& name) const { return dir_ / (name + ".key"); }
  std::string certPem(const std::string& name) const { return readText(dir_ / (name + ".pem")); }
  // The subject key identifier openssl put in the certificate, as lower-case
  // hex without colons.
  std::string subjectKeyId(const std::string& name) const {
    std::string cmd = "openssl x509 -in " + (dir_ / (name + ".pem")) +
                      " -noout -ext subjectKeyIdentifier 2>/dev/null | tail -1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    std::string hex;
    for (char c : out)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
    return hex;
  }
  const plat::FileTestDir& dir() const { return dir_; }

 private:
  plat::FileTestDir dir_;
};

}  // namespace pubKey::test
