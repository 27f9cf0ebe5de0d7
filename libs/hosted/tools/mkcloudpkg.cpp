// ktvqmkcloudpkg: writes the cloud configuration package that the build
// compiles into the program, with the cloud client's own package and BED
// writers.
//
//   ktvqmkcloudpkg -out FILE [-certificates PEM] [-bootstrap URI]...
//                  [-discovery URI] [-configcount N] [-maxage SECS]
//                  [-maxbackoff SECS] [-website URI] [-portal URI]
//
// Without certificates and servers the package is inert: it names no vendor
// certificate and no bootstrap server, and the cloud is unavailable. There is
// deliberately no input for a client certificate or key: a key built into
// the program would be shared by every installation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/PackageReader.h"
#include "libs/hosted/PackageWriter.h"

namespace {

struct Options {
  const char* out = nullptr;
  const char* certificates = nullptr;
  std::vector<const char*> bootstrapUris;
  const char* discoveryUri = "";
  int64_t configCount = 24;
  int64_t maxAgeSecs = 345600;
  int64_t maxBackoffSecs = 3600;
  const char* website = nullptr;
  const char* portal = nullptr;
};

int usage() {
  std::fprintf(stderr,
               "usage: ktvqmkcloudpkg -out FILE [-certificates PEM] [-bootstrap URI]...\n"
               "       [-discovery URI] [-configcount N] [-maxage SECS] [-maxbackoff SECS]\n"
               "       [-website URI] [-portal URI]\n");
  return 2;
}

std::string readFile(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) throw plat::Exception(0, "Cannot open %s", path);
  std::string data;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw plat::Exception(0, "Cannot read %s", path);
  return data;
}

// The PEM text of one certificate, from its DER bytes.
std::string toPem(const ssl::SslCertificate& cert) {
  ssl::DerBytes der = cert.derCertificate();
  plat::String b64 = plat::base64Encode(int(der.size()), der.data());
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < b64.length(); i += 64)
    pem.append(b64.c_str() + i, b64.length() - i < 64 ? size_t(b64.length() - i) : 64).append("\n");
  return pem + "-----END CERTIFICATE-----\n";
}

// The "certificates" map: every certificate of the bundle, each of which
// must parse.
plat::MBuf<unsigned char> certificatesSection(const char* path) {
  auto* list = new hosted::BedSeq;
  hosted::BedMap top;
  top.set("certificates", hosted::BedPtr(list));
  if (path) {
    std::string bundle = readFile(path);
    size_t blocks = 0;
    for (size_t at = 0; (at = bundle.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
         at++)
      blocks++;
    ssl::SslCertChain certs = ssl::readPemCertificates(int(bundle.size()), bundle.c_str());
    if (certs.size() != blocks)
      throw plat::Exception(0, "%s: %d of %d certificates do not parse", path,
                            int(blocks - certs.size()), int(blocks));
    if (certs.empty()) throw plat::Exception(0, "%s holds no certificate", path);
    for (const ssl::SslCertificatePtr& cert : certs) {
      auto* entry = new hosted::BedMap;
      entry->setString("tvq/PEM-certificate", toPem(*cert).c_str());
      list->append(entry);
    }
  }
  return hosted::encodeBed(top);
}

plat::MBuf<unsigned char> bootstrapSection(const Options& o) {
  auto* data = new hosted::BedMap;
  hosted::BedMap top;
  top.set("any/signed-data", hosted::BedPtr(data));
  auto* params = new hosted::BedSeq;
  data->set("any/parameters", hosted::BedPtr(params));
  auto param = [&](const char* name, const char* value) {
    if (!value) return;
    auto* p = new hosted::BedMap;
    p->setString("any/name", name);
    p->setString("any/value", value);
    params->append(p);
  };
  param("enterprise/website-uri", o.website);
  param("enterprise/portal-uri", o.portal);
  // Valid from the start of 1970: a built-in configuration is never early.
  data->setTime("any/valid-from", plat::kUnixEpochTime);
  auto* uris = new hosted::BedSeq;
  data->set("btp/bootstrap-uris", hosted::BedPtr(uris));
  for (const char* u : o.bootstrapUris) uris->append(new hosted::BedString(u));
  data->setInt("btp/config-count", o.configCount);
  data->setString("btp/initial-discovery-uri", o.discoveryUri);
  data->setInt("btp/max-age-secs", o.maxAgeSecs);
  data->setInt("btp/max-backoff-secs", o.maxBackoffSecs);
  return hosted::encodeBed(top);
}

bool number(const char* text, int64_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (!std::strcmp(a, "-out"))
      o.out = v;
    else if (!std::strcmp(a, "-certificates"))
      o.certificates = *v ? v : nullptr;
    else if (!std::strcmp(a, "-bootstrap"))
      o.bootstrapUris.push_back(v);
    else if (!std::strcmp(a, "-discovery"))
      o.discoveryUri = v;
    else if (!std::strcmp(a, "-configcount") && number(v, o.configCount)) {
    } else if (!std::strcmp(a, "-maxage") && number(v, o.maxAgeSecs)) {
    } else if (!std::strcmp(a, "-maxbackoff") && number(v, o.maxBackoffSecs)) {
    } else if (!std::strcmp(a, "-website"))
      o.website = v;
    else if (!std::strcmp(a, "-portal"))
      o.portal = v;
    else
      return usage();
  }
  if (!o.out) return usage();
  bool servers = !o.bootstrapUris.empty() || *o.discoveryUri;
  if (servers != (o.certificates != nullptr)) {
    std::fprintf(stderr,
                 "ktvqmkcloudpkg: a cloud needs both vendor certificates and a bootstrap or "
                 "Discovery URI (neither makes the inert package)\n");
    return 1;
  }
  try {
    hosted::PackageWriter package;
    plat::MBuf<unsigned char> certs = certificatesSection(o.certificates);
    package.set("vendorCfg.Certificates", certs.length(), certs.data());
    plat::MBuf<unsigned char> bootstrap = bootstrapSection(o);
    // The checks the program makes when it reads the configuration.
    hosted::BootstrapConfig check(bootstrap, nullptr, nullptr, false);
    package.set("vendorCfg.BootstrapConfig", bootstrap.length(), bootstrap.data());
    rdr::MemOutStream out;
    package.write(out);

    std::string tmp = std::string(o.out) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw plat::Exception(0, "Cannot create %s", tmp.c_str());
    bool ok = std::fwrite(out.data(), 1, size_t(out.length()), f) == size_t(out.length());
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), o.out) != 0) {
      std::remove(tmp.c_str());
      throw plat::Exception(0, "Cannot write %s", o.out);
    }
  } catch (plat::Exception& e) {
    std::fprintf(stderr, "ktvqmkcloudpkg: %s\n", e.str());
    return 1;
  }
  return 0;
}
