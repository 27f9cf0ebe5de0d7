// Bootstrap configurations: any bytes are a configuration or a Bootstrap
// error, unsigned or signed (checked against a trust manager without
// certificates, so the certificate text is read and refused).
#include <memory>

#include "fuzz/FuzzInput.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/BootstrapConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<ssl::SslTrustManager> trust =
      ssl::SslTrustManager::create(std::make_unique<ssl::SslCertLookupCustom>());
  plat::MBuf<unsigned char> bytes(data, int(size));
  fuzz::refusalIsFine([&] { hosted::BootstrapConfig(bytes, nullptr, nullptr, false); });
  fuzz::refusalIsFine(
      [&] { hosted::BootstrapConfig(bytes, trust.get(), "https://localhost/b", true); });
  return 0;
}
