// The one-time-code texts: ordered, in every language, with the same
// arguments; the prompt names the viewer in each.
#include "app/ktvqserverui/VessinUiMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocTestSupport.h"
#include "kqcore/base/loc/Localize.h"

namespace ui {
namespace {

TEST(VessinUiMessagesTest, CatalogueIsOrderedCompleteAndConsistent) {
  int count = 0;
  const loc::CatalogueText* texts = vessinUiMessages(&count);
  loc::test::expectConsistentCatalogue(texts, count, "ui_vessin_");
  for (int i = 0; i < count; i++) {
    if (std::string(texts[i].key) != "ui_vessin_query_prompt_fmt") continue;
    for (const char* t : {texts[i].de, texts[i].en, texts[i].es, texts[i].fr, texts[i].pt}) {
      plat::DString s = loc::formatWith(t, "Vic");
      EXPECT_NE(std::string(s.c_str()).find("Vic"), std::string::npos) << t;
    }
  }
}

}  // namespace
}  // namespace ui
