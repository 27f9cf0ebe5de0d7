// The feature offers method 2 exactly while it is enabled, bound to the
// manager that the back ends fill.
#include "libs/intText/svr/SFeatureInteractiveTextVerifier.h"

#include <gtest/gtest.h>

#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "libs/intText/FakeVerifier_test.h"
#include "libs/intText/SAuthInteractiveText.h"
#include "libs/score/SFeatureManager.h"

namespace intText {
namespace {

TEST(SFeatureInteractiveTextVerifierTest, OffersMethodTwoWhileEnabled) {
  score::SFeatureManager mgr;
  auto* feature = new SFeatureInteractiveTextVerifier(&mgr);
  EXPECT_STREQ(feature->getName(), "InteractiveTextVerifier");
  kqauth::SAuthFactoryMgr* auth = mgr.getAuthMgr();
  EXPECT_FALSE(auth->getFactory(kqauth::kAuthInteractiveText));
  mgr.setAllEnabled(true);
  kqauth::SAuthFactory* factory = auth->getFactory(kqauth::kAuthInteractiveText);
  ASSERT_TRUE(factory);

  // The method it makes goes to the feature's manager.
  InteractiveTextVerifierMgr::VerifierPtr v(new test::FakeVerifier);
  feature->verifierMgr().registerVerifier("Fake", v, true);
  test::FakeConn conn;
  std::unique_ptr<kqauth::SAuth> method =
      factory->create(kqauth::kAuthInteractiveText, &conn, 0, nullptr);
  method->start();
  EXPECT_EQ(feature->verifierMgr().dialogueCount(), 1u);
  method.reset();
  EXPECT_EQ(static_cast<test::FakeVerifier&>(*v).calls,
            (std::vector<std::string>{"fake begin", "fake end"}));

  feature->setEnabled(false);
  EXPECT_FALSE(auth->getFactory(kqauth::kAuthInteractiveText));
  feature->setEnabled(true);
  EXPECT_TRUE(auth->getFactory(kqauth::kAuthInteractiveText));
}

}  // namespace
}  // namespace intText
