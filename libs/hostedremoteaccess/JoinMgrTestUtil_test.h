// A join manager's owner for tests: a cloud context from a test package that
// trusts the fake cloud, and fixed directory addresses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/hosted/BootstrapTestUtil_test.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"
#include "libs/hostedremoteaccess/JoinMgr.h"

namespace hostedremoteaccess::test {

// A package trusting the fake cloud's CA, its built-in configuration
// allowing retries up to `maxBackoffSecs`.
inline plat::MBuf<unsigned char> fakeCloudPackage(int maxBackoffSecs) {
  hosted::test::Recipe r;
  r.sign = false;
  r.chain = "";
  r.maxBackoffSecs = maxBackoffSecs;
  return hosted::test::packageOf(
      {{"vendorCfg.Certificates",
        hosted::test::certificatesSection({hosted::test::FakeCloudPki::instance().pem("ca")})},
       {"vendorCfg.BootstrapConfig", hosted::test::makeConfig(r)}});
}

class Owner : public JoinMgrOwner {
 public:
  explicit Owner(const plat::StringMap& lists) : lists_(lists) {}
  // The directory at the addresses of `directoryList` ("URL;URL...").
  explicit Owner(const std::string& directoryList) {
    lists_[plat::String(CapsClient::keyName(CapsClient::kDirectoryKey))] =
        plat::String(directoryList.c_str());
  }
  plat::SharedPtr<hosted::HostedContext> loadCloudContext() override {
    if (!failWith.empty()) throw plat::Exception(failWith.c_str());
    return plat::SharedPtr<hosted::HostedContext>(
        new hosted::HostedContext(nullptr, package, nullptr, nullptr, nullptr, nullptr));
  }
  std::unique_ptr<CapsUrlSourceFactory> makeUrlSources(
      const plat::SharedPtr<hosted::HostedContext>& context,
      hosted::HostedClient& client) override {
    EXPECT_EQ(client.context().get(), context.get());
    return std::make_unique<CapsUrlListFactory>(lists_, 28800);
  }
  plat::String readUpdateId() override { return plat::String("upd"); }
  void refreshCloudStatus() override { refreshes++; }

  plat::MBuf<unsigned char> package = fakeCloudPackage(900);
  std::string failWith;
  int refreshes = 0;

 private:
  plat::StringMap lists_;
};

}  // namespace hostedremoteaccess::test
