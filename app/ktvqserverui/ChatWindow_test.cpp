// The chat window on a private Xvfb, fed by the server's messages on the
// channel "Ui": it opens showing the newest line and follows new lines,
// except while the user has scrolled up to read.
#include "app/ktvqserverui/ChatWindow.h"

#include <string>

#include "app/ktvqserverui/GtkTest_test.h"

namespace ui {
namespace {

using test::iterateUntil;

class ChatWindowTest : public test::GtkTest {
 protected:
  void conn(bool joined, int n) {
    rdr::FramedOutStream& os = server_.writeMsg("ChatConn");
    os.writeU8(joined);
    os.writeString8(("viewer" + std::to_string(n)).c_str());
    os.writeString8(("127.0.0.1::" + std::to_string(40000 + n)).c_str());
    os.endMsg(true);
  }
  void line(const char* text) {
    rdr::FramedOutStream& os = server_.writeMsg("ChatMsg");
    os.writeString8("viewer");
    os.writeString8("127.0.0.1::41000");
    os.writeString32(text);
    os.endMsg(true);
  }
  static bool atEnd(GtkAdjustment* a) {
    return gtk_adjustment_get_value(a) + gtk_adjustment_get_page_size(a) >=
           gtk_adjustment_get_upper(a) - 1;
  }
  static bool pastTheFold(GtkAdjustment* a) {
    return gtk_adjustment_get_upper(a) > gtk_adjustment_get_page_size(a) + 1;
  }
  // Waits for the transcript to grow by a line, then for GTK to settle.
  static bool grows(GtkAdjustment* a, double upper) {
    bool grew = iterateUntil([&] { return gtk_adjustment_get_upper(a) > upper; });
    test::settle();
    return grew;
  }
};

TEST_F(ChatWindowTest, ShowsTheNewestLineUnlessTheUserScrolledUp) {
  ChatWindow chat(&ui_, "");
  GtkAdjustment* scroll = chat.scrolling();
  rdr::FramedOutStream& os = server_.writeMsg("ChatUi");
  os.writeU8(1);
  os.endMsg(true);
  // Every earlier viewer joined and left before this one writes.
  for (int n = 0; n < 30; n++) conn(true, n), conn(false, n);
  line("hello from the viewer");
  ASSERT_TRUE(iterateUntil([&] {
    return gtk_widget_get_mapped(chat.window()) && pastTheFold(scroll) && atEnd(scroll);
  })) << gtk_adjustment_get_value(scroll)
      << " of " << gtk_adjustment_get_upper(scroll);

  // Scrolled up to read (once the scroll to the last line is over): a new
  // line leaves the view where it is.
  test::settle();
  gtk_adjustment_set_value(scroll, 0);
  double upper = gtk_adjustment_get_upper(scroll);
  line("while the user reads");
  ASSERT_TRUE(grows(scroll, upper));
  EXPECT_EQ(gtk_adjustment_get_value(scroll), 0);

  // Back at the bottom, it follows again.
  gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
  upper = gtk_adjustment_get_upper(scroll);
  line("and another");
  ASSERT_TRUE(grows(scroll, upper));
  EXPECT_TRUE(iterateUntil([&] { return atEnd(scroll); }))
      << gtk_adjustment_get_value(scroll) << " of " << gtk_adjustment_get_upper(scroll);
}

}  // namespace
}  // namespace ui
