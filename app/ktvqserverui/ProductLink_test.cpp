// The status window's product link fed by "productUri" on the channel "Ui":
// a web address is shown, anything else hides the link.
#include "app/ktvqserverui/ProductLink.h"

#include <string>
#include <vector>

#include "app/ktvqserverui/GtkTest_test.h"

namespace ui {
namespace {

TEST(ProductLinkAddress, OnlyWebAddressesAreShowable) {
  const struct {
    const char* uri;
    bool showable;
  } cases[] = {
      {"https://www.korvane.com", true},
      {"http://portal.example.test/docs/", true},
      {"", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://upper.test", false},
      {"https://space .test", false},
      {"https://tab\t.test", false},
      {"https://\xc3\xa9.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductLink::showable(c.uri), c.showable) << c.uri;
}

class ProductLinkTest : public test::GtkTest {};

// The steps share one link, so each starts from what the last one left: the file address has to
// clear the web address before it, and the next http address has to bring the link back.
TEST_F(ProductLinkTest, TheServersAddressIsShownAndReplaced) {
  ProductLink link(&ui_);
  EXPECT_EQ(link.shown(), "");
  const std::vector<std::pair<std::string, std::string>> steps{
      {"https://www.korvane.com", "https://www.korvane.com"},
      {"https://enterprise.example.test/", "https://enterprise.example.test/"},
      {"file:///etc/passwd", ""},
      {"http://back.example.test", "http://back.example.test"},
      {"", ""},
  };
  for (const auto& [sent, shown] : steps) {
    SCOPED_TRACE(sent);
    rdr::FramedOutStream& os = server_.writeMsg("productUri");
    os.writeString8(sent.c_str());
    os.endMsg(true);
    // The message reaches the link through the main loop, so the result is polled for rather than
    // read at once.
    EXPECT_TRUE(test::iterateUntil([&] { return link.shown() == shown; })) << link.shown();
  }
}

// The window program itself takes the server's message.
TEST(ProductLinkProgramTest, TheWindowProgramShowsTheServersAddress) {
  test::Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  test::UiProcess ui(x.name(), {});
  ui.server().sendString8("productUri", "https://enterprise.example.test/");
  // The window belongs to another process, so its log is what shows that the address arrived.
  EXPECT_TRUE(ui.logged("Product address https://enterprise.example.test/")) << ui.log();
  ui.server().close();
}

}  // namespace
}  // namespace ui
