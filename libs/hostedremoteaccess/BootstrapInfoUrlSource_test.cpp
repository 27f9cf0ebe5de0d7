/*
 * Runs the URL source against a fake bootstrap server and checks which addresses reach its owner.
 * package() builds the local configuration that points at the server, and serveNodes() sets the
 * node list the server answers with, so it has to run before the first fetch. Owner refuses each
 * address as it arrives, which drives the source through the whole list until it reports failure.
 */
#include "libs/hostedremoteaccess/BootstrapInfoUrlSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/http/HttpTestServer_test.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/FakeCloud_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"

namespace hostedremoteaccess {
namespace {

namespace ht = hosted::test;

const char* const kPath = "/bootstrap/1.2/configuration";
const char* const kKey = "enterprise/directory-uris";

struct Owner : CapsUrlSourceCallback {
  void bootstrapInfoReady(const char* url) override {
    urls.push_back(url);
    // Each address fails, so the next is asked for with that error.
    source->fetch(&refused, 0);
  }
  void bootstrapInfoFailed(const hosted::HostedException& e) override {
    failed = true;
    code = e.code();
  }
  // Set after the factory has made the source, because the source needs its owner first. It must
  // be set before the event loop delivers an address.
  CapsUrlSource* source = nullptr;
  hosted::HostedException refused{hosted::HostedException::kApplication, "Refused", nullptr};
  std::vector<std::string> urls;
  bool failed = false;
  std::string code;
};

class BootstrapInfoUrlSourceTest : public ht::FakeCloudSuite<BootstrapInfoUrlSourceTest> {
 public:
  static std::vector<std::string> serves() { return {"https"}; }

 protected:
  // The package's unsigned configuration names the fake's bootstrap server;
  // the server's signed ones list the directory's nodes.
  plat::MBuf<unsigned char> package() const {
    ht::Recipe builtIn;
    builtIn.sign = false;
    builtIn.chain = "";
    builtIn.discoveryUri = "";
    builtIn.bootstrapUris = {fake->url(0, kPath)};
    builtIn.configCount = 2;
    return ht::packageOf(
        {{"vendorCfg.Certificates", ht::certificatesSection({ht::Pki::instance().pem("ca")})},
         {"vendorCfg.BootstrapConfig", ht::makeConfig(builtIn)}});
  }
  void serveNodes(const std::string& list) {
    ht::Recipe served;
    served.bootstrapUris = {fake->url(0, kPath)};
    served.configCount = 2;
    // The test reads this value back through maxBackoffSecs(), which shows that the served
    // configuration was used.
    served.maxBackoffSecs = 240;
    served.parameters = {{kKey, list}};
    std::string bytes = ht::makeConfig(served);
    // The configuration is raw bytes and the answer is JSON text, so the body travels as base64.
    std::string answer =
        "{\"status\": 200, \"content_type\": \"application/octet-stream\", " +
        std::string("\"body_b64\": \"") +
        plat::base64Encode(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()))
            .c_str() +
        "\"}";
    ASSERT_TRUE(fake->bootstrapSet(0, kPath, "{\"0\": " + answer + ", \"1\": " + answer + "}"));
  }

  httptest::ScopedProxyConfig direct;
  io::FdSelectManager loop;
  plat::FileTestDir dir;
  os::PersistentStoreFile store{dir.path().c_str()};
};

// The directory's nodes come from the bootstrap server's configuration, one
// at a time; a node the request already tried is passed over, and once none
// is left the request's own last error is what it hears.
TEST_F(BootstrapInfoUrlSourceTest, NodesComeFromTheConfigurationUntriedAndOnce) {
  serveNodes("https://d1.test/;https://d2.test/;https://d3.test/");
  plat::SharedPtr<hosted::HostedContext> context(
      new hosted::HostedContext("server@x", package(), &store, nullptr, nullptr, nullptr));
  hosted::HostedClient client(context, nullptr);
  BootstrapInfoUrlSourceFactory factory(*context, client);
  Owner owner;
  // Declared after the context, client and owner so that it is destroyed before them; it owns none
  // of them.
  std::unique_ptr<CapsUrlSource> source = factory.create(kKey, &owner);
  owner.source = source.get();
  // Of the three nodes, d1 is handed out and refused, d2 is passed over because of this mark, and
  // d3 is handed out and refused. Nothing is left then, so the owner hears "Refused", the code of
  // its own error.
  source->addTried("https://d2.test/");
  source->fetch(nullptr, 0);
  EXPECT_TRUE(owner.urls.empty()) << "never inside fetch";
  // Waits for the failure and not for an address, since the failure comes after the last address.
  ASSERT_TRUE(iotest::runUntil(
      loop, [&] { return owner.failed; }, 30000));
  EXPECT_EQ(owner.urls, (std::vector<std::string>{"https://d1.test/", "https://d3.test/"}));
  EXPECT_EQ(owner.code, "Refused");
  EXPECT_EQ(source->maxBackoffSecs(), 240);
  // Moving from node to node must go through the list already loaded, not load it again.
  EXPECT_EQ(fake->log().size(), 1u) << "one configuration fetched";
}

}  // namespace
}  // namespace hostedremoteaccess
