/*
 * Makes the HTTP clients that cloud requests go through and picks one by URL. The https client
 * gets a factory that reads the trust manager and the client identity from the shared request
 * context whenever a connector is created; the plain client gets no factory. The pool of bootstrap
 * requests is made on first use and refers back to this client.
 */
#include "libs/hosted/HostedClient.h"

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "kqcore/libs/ssl/SslConnFactory.h"
#include "kqcore/libs/ssl/SslConnector.h"
#include "kqcore/libs/ssl/SslPrivateKey.h"
#include "kqcore/libs/ssl/SslVerifier.h"
#include "libs/hosted/BootstrapClient.h"

namespace hosted {

namespace {

// A TLS connector per new connection: only chains ending in the vendor
// certificates pass, never the system's trusted ones.
class HostedSslFactory : public http::SslConnectorFactory {
 public:
  explicit HostedSslFactory(plat::SharedPtr<HostedRequestContext> context)
      : context_(std::move(context)) {}

  io::IoConnector* createConnector(io::IoConnector* underlying, const char* host) override {
    // Owns `underlying` from the first line on, so that the throws below free it; release() hands
    // it to the SslConnector at the end.
    std::unique_ptr<io::IoConnector> keep(underlying);
    ssl::SslTrustManager* trust = context_->vendorTrustManager();
    if (!trust) throw plat::Exception("No vendor certificates to verify the cloud server");
    std::unique_ptr<ssl::SslClientCredentials> identity;
    const plat::MBuf<unsigned char>& cert = context_->tlsClientCertificate();
    const plat::MBuf<unsigned char>& key = context_->tlsClientKey();
    // The identity needs both PEM texts. With either one empty, the connector gets a null
    // identity.
    if (cert.length() > 0 && key.length() > 0) {
      identity.reset(new ssl::SslClientCredentials);
      plat::String certText =
          plat::strDup(reinterpret_cast<const char*>(cert.data()), cert.length());
      identity->cert = ssl::SslCertificate::fromPem(certText);
      // A SecureString, since this text is the private key. create() gets no password, so a null
      // result is reported as a protected key.
      plat::SecureString keyText(
          plat::strDup(reinterpret_cast<const char*>(key.data()), key.length()));
      identity->key = ssl::SslPrivateKey::create(keyText, nullptr);
      if (!identity->key) throw plat::Exception("The cloud client key is protected by a password");
    }
    return new ssl::SslConnector(keep.release(), &ssl::SslPublicHttpsVerifier::instance(), trust,
                                 host, std::move(identity));
  }

 private:
  plat::SharedPtr<HostedRequestContext> context_;
};

}  // namespace

// The factory is given the member context_, not the parameter, which has been moved from by then.
// This relies on context_ being declared before http_ in the class.
HostedClient::HostedClient(plat::SharedPtr<HostedRequestContext> context,
                           HostedFormatCallback* format)
    : context_(std::move(context)),
      http_(ssl::makeHttpClient(new HostedSslFactory(context_))),
      plainHttp_(ssl::makeHttpClient(nullptr)),
      format_(format) {}

// Defined here and not in the header, where HttpClient and BootstrapClient are only declared: the
// unique_ptr members need the complete types to delete them.
HostedClient::~HostedClient() = default;

BootstrapClient& HostedClient::bootstrapClient(HostedContext& context) {
  if (!bootstrap_) bootstrap_.reset(new BootstrapClient(*this, context));
  return *bootstrap_;
}

http::HttpClient& HostedClient::httpClientFor(const char* url) const {
  return plat::strStartsWithNoCase(url, "http:") ? *plainHttp_ : *http_;
}

}  // namespace hosted
