// Helpers of the bootstrap tests: the fixture certificates made by
// test/bootstrap-pki.sh once per build and copied for each test program, and configurations built
// from a recipe, signed by openssl over the encoded "any/signed-data" span.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/PackageWriter.h"

namespace hosted::test {

inline const char* const kScript = HOSTED_TEST_DIR "/bootstrap-pki.sh";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture's certificates, in a directory of the test program's own
// removed at exit: copied from the build's one set (HOSTED_TEST_PKI_CACHE),
// which the first program to need it makes under a lock, since making its
// seven RSA keys costs a program two seconds of CPU; made by the script
// itself without that.
class Pki {
 public:
  static Pki& instance() {
    static Pki pki;
    return pki;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return root_.path() + "/pki/" + name; }
  std::string pem(const std::string& name) const { return readFile(path(name + ".pem")); }
  // RSA-PSS/SHA-256 signature of `data` with the named key, by openssl.
  std::string sign(const std::string& keyName, const void* data, int length) const {
    std::string in = root_ / "tosign", out = root_ / "signature";
    std::ofstream(in, std::ios::binary).write(static_cast<const char*>(data), length);
    std::string cmd = std::string("sh '") + kScript + "' sign '" + path(keyName + ".key") + "' '" +
                      in + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return readFile(out);
  }
  std::unique_ptr<ssl::SslTrustManager> trust() const {
    std::unique_ptr<ssl::SslCertLookupCustom> lookup(new ssl::SslCertLookupCustom);
    lookup->addCertificate(ssl::SslCertificate::fromPem(pem("ca").c_str()));
    return ssl::SslTrustManager::create(std::move(lookup));
  }

 private:
  Pki() {
    ok_ = root_.ok() && std::system("command -v openssl > /dev/null") == 0 &&
          (copied() || make(path("")));
  }
  bool make(const std::string& dir) const {
    std::string cmd = std::string("sh '") + kScript + "' make '" + dir + "' > '" +
                      (root_ / "make.log") + "' 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  bool copied() const {
#ifdef HOSTED_TEST_PKI_CACHE
    const std::string cache = HOSTED_TEST_PKI_CACHE;
    int lock = ::open((cache + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool ok = ::flock(lock, LOCK_EX) == 0 &&
              (::access((cache + "/done").c_str(), F_OK) == 0 || make(cache)) &&
              ::mkdir(path("").c_str(), 0700) == 0 &&
              std::system(("cp -R '" + cache + "/.' '" + path("") + "'").c_str()) == 0;
    ::close(lock);
    return ok;
#else
    return false;
#endif
  }
  plat::FileTestDir root_;
  bool ok_ = false;
};

// The wall clock stopped where it stood, moved by hand, for one scope.
class TestWallClock {
 public:
  TestWallClock() {
    now() = plat::getTime();
    plat::setWallClock(&read);
  }
  ~TestWallClock() { plat::setWallClock(nullptr); }
  TestWallClock(const TestWallClock&) = delete;
  TestWallClock& operator=(const TestWallClock&) = delete;
  static plat::Time& now() {
    static plat::Time t = 0;
    return t;
  }

 private:
  static plat::Time read() { return now(); }
};

// What goes into one configuration; each field may be changed by a row.
struct Recipe {
  std::string signer = "signer";
  std::string chain = "signer inter";  // the certificates parameter
  std::string algorithm = "tvq/rsapss-sha256";
  int64_t configCount = 24;
  std::string discoveryUri = "https://dsy.test/discovery";
  std::vector<std::string> bootstrapUris = {"https://b1.test/bootstrap/1.2/configuration",
                                            "http://b2.test:8080/x"};
  int64_t maxBackoffSecs = 300;
  plat::Time validFrom = plat::getTime() - plat::kTimeUnitsPerSec;
  bool sign = true;
  bool emptySignature = false;
  bool cutSignature = false;
  std::string entryBefore;  // an unsigned entry in front of the signed part
  std::vector<std::pair<std::string, std::string>> parameters;  // more named texts
  std::function<void(std::string&)> tamper;
};

inline BedPtr signedData(const Recipe& s) {
  auto* m = new BedMap;
  BedPtr v(m);
  auto* params = new BedSeq;
  m->set("any/parameters", BedPtr(params));
  auto param = [&](const char* name, const std::string& value) {
    auto* p = new BedMap;
    params->append(p);
    p->setString("any/name", name);
    p->setString("any/value", value.c_str());
  };
  std::string pems;
  std::istringstream names(s.chain);
  for (std::string n; names >> n;) pems += Pki::instance().pem(n);
  param("certificates", pems);
  param("algorithm", s.algorithm);
  param("enterprise/portal-uri", "https://portal.test/");
  param("enterprise/portal-uri", "https://portal2.test/");
  for (const auto& [name, value] : s.parameters) param(name.c_str(), value);
  m->setTime("any/valid-from", s.validFrom);
  auto* uris = new BedSeq;
  m->set("btp/bootstrap-uris", BedPtr(uris));
  for (const std::string& u : s.bootstrapUris) uris->append(new BedString(u.c_str()));
  m->setInt("btp/config-count", s.configCount);
  m->setString("btp/initial-discovery-uri", s.discoveryUri.c_str());
  m->setInt("btp/max-age-secs", 345600);
  m->setInt("btp/max-backoff-secs", s.maxBackoffSecs);
  return v;
}

inline std::string toString(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

// The configuration's bytes: the signed part encoded, its span cut out and
// signed by openssl, the signature added after it.
inline std::string makeConfig(const Recipe& s) {
  BedMap top;
  if (!s.entryBefore.empty()) top.setString(s.entryBefore.c_str(), "https://evil.test/");
  top.set("any/signed-data", signedData(s));
  std::string bytes = toString(encodeBed(top));
  std::string sig;
  if (s.sign) {
    rdr::Bytes span = findRawBedValue(int(bytes.size()), bytes.data(), "any/signed-data");
    sig = Pki::instance().sign(s.signer, span.data, span.length);
    EXPECT_FALSE(sig.empty());
    if (s.cutSignature) sig.pop_back();
  }
  if (s.sign || s.emptySignature) {
    top.set("any/signed-data-signature", BedPtr(new BedOpaque(sig.data(), int(sig.size()))));
    bytes = toString(encodeBed(top));
  }
  if (s.tamper) s.tamper(bytes);
  return bytes;
}

inline plat::MBuf<unsigned char> toBuf(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

// The "vendorCfg.Certificates" section: one map per PEM text.
inline std::string certificatesSection(const std::vector<std::string>& pems) {
  BedMap top;
  auto* list = new BedSeq;
  top.set("certificates", BedPtr(list));
  for (const std::string& pem : pems) {
    auto* entry = new BedMap;
    entry->setString("tvq/PEM-certificate", pem.c_str());
    list->append(entry);
  }
  return toString(encodeBed(top));
}

using Sections = std::map<std::string, std::string>;

inline plat::MBuf<unsigned char> packageOf(const Sections& sections) {
  PackageWriter writer;
  for (const auto& [name, data] : sections) writer.set(name.c_str(), int(data.size()), data.data());
  rdr::MemOutStream out;
  writer.write(out);
  plat::MBuf<unsigned char> bytes;
  out.takeBuffer(bytes);
  return bytes;
}

// A vendor package trusting the fixture CA, with an unsigned built-in
// configuration.
inline Sections vendorSections() {
  Recipe r;
  r.sign = false;
  return {{"vendorCfg.Certificates", certificatesSection({Pki::instance().pem("ca")})},
          {"vendorCfg.BootstrapConfig", makeConfig(r)}};
}

}  // namespace hosted::test
