// Test helpers for what a server loads and is given to join a cloud team:
// a cloud package whose bootstrap server is node 0 of a fake cloud, serving
// signed configurations that list the fake directory's nodes, and join
// tokens of the directory's form.
#pragma once

#include <string>

#include "kqcore/base/plat/Base64.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"

namespace hostedremoteaccess::test {

inline constexpr const char* kBootstrapPath = "/bootstrap/1.2/configuration";

inline std::string base64Of(const std::string& bytes, bool url) {
  return plat::base64Encode(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            url)
      .c_str();
}

// The package's built-in configuration names node 0 as the bootstrap
// server; nothing is signed there, the CA is the fake's.
inline std::string cloudPackage(hosted::test::FakeCloud& fake) {
  hosted::test::Recipe builtIn;
  builtIn.sign = false;
  builtIn.chain = "";
  builtIn.discoveryUri = "";
  builtIn.bootstrapUris = {fake.url(0, kBootstrapPath)};
  builtIn.configCount = 2;
  plat::MBuf<unsigned char> bytes = hosted::test::packageOf(
      {{"vendorCfg.Certificates",
        hosted::test::certificatesSection({hosted::test::Pki::instance().pem("ca")})},
       {"vendorCfg.BootstrapConfig", hosted::test::makeConfig(builtIn)}});
  return std::string(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.length()));
}

// Node 0 answers the bootstrap fetches with configurations listing
// `directoryList` (";"-separated) as the directory's nodes, and
// `discoveryUri` (when given) as the initial Discovery address.
inline bool serveDirectoryList(hosted::test::FakeCloud& fake, const std::string& directoryList,
                               const std::string& discoveryUri = "") {
  hosted::test::Recipe served;
  if (!discoveryUri.empty()) served.discoveryUri = discoveryUri;
  served.bootstrapUris = {fake.url(0, kBootstrapPath)};
  served.configCount = 2;
  served.parameters = {{"enterprise/directory-uris", directoryList}};
  std::string answer = R"({"status": 200, "content_type": "application/octet-stream", )"
                       R"("body_b64": ")" +
                       base64Of(hosted::test::makeConfig(served), false) + "\"}";
  return fake.bootstrapSet(0, kBootstrapPath, "{\"0\": " + answer + ", \"1\": " + answer + "}");
}

// A token naming `team`, unsigned (the fake does not check), expiring at
// `expires` (Unix seconds).
inline std::string joinToken(const std::string& team, long long expires) {
  return base64Of(R"({"alg":"RS256","typ":"JWT"})", true) + "." +
         base64Of(R"({"sub":")" + team + R"(","exp":)" + std::to_string(expires) + "}", true) +
         "." + base64Of("not checked here", true);
}

}  // namespace hostedremoteaccess::test
