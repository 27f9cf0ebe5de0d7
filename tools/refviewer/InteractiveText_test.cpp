// The viewer's reading of prompts, its report lines and its answers, from
// bytes written by hand.
#include "tools/refviewer/InteractiveText.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// Builds wire messages by hand. Every method appends to b and returns the object, so a message
// reads as one chain, and numbers go out big-endian.
struct Bytes {
  std::string b;
  Bytes& u8(int v) {
    b += char(v);
    return *this;
  }
  // The high byte goes first, so 0x1234 becomes 12 34. u32 relies on this by sending its upper
  // half before its lower one.
  Bytes& u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
  Bytes& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
  // The length prefix is a single byte, so a string given here must stay under 256 bytes; s32 is
  // the form for longer ones.
  Bytes& s8(const std::string& s) {
    u8(int(s.size()));
    b += s;
    return *this;
  }
  Bytes& s32(const std::string& s) {
    u32(uint32_t(s.size()));
    b += s;
    return *this;
  }
  // The start shared by all element kinds: code, id, condition, then an auxiliary text that is
  // left empty here.
  Bytes& head(int code, const std::string& id, const std::string& cond = "") {
    return u8(code).s8(id).s32(cond).s32("");
  }
};

// A prompt message: user (edit), a choice, a list, a check, a message.
std::string promptMsg() {
  Bytes p;
  // Sub-type 0 marks a prompt. The count must match the number of head() calls below, since
  // nothing else tells the reader where the elements end.
  p.u8(0).u16(5);
  p.head(1, "user").s32("Name\n").u8(1).s32("").s32("bob");
  // The last two fields are the "other" flag and the selected index. 0xFFFFFFFF is read as a
  // signed number, which is why the report shows "selected -1".
  p.head(2, "how", "x=1").s32("How").u16(2).s32("a").s32("b").u8(1).u32(0xFFFFFFFF);
  p.head(3, "pick").s32("").u16(1).s32("only").u32(0);
  p.head(4, "keep").s32("Keep \"me\"").u8(1);
  p.head(5, "note").s32("Hi");
  // The prompt's own condition and its multiline flag follow the last element.
  p.s32("all").u8(1);
  return p.b;
}

std::optional<std::string> handle(InteractiveTextClient& c, const std::string& msg) {
  rdr::MemInStream in(msg.data(), int(msg.size()));
  return c.handleMessage(in);
}

// Runs one message with the report going to a memory stream and returns the text written; the
// answer comes back through the pointer.
std::string report(InteractiveTextClient& c, const std::string& msg,
                   std::optional<std::string>* answer) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  c.setReport(f);
  *answer = handle(c, msg);
  // buf and len are only final once the stream is closed, so this comes before the copy. The
  // buffer belongs to the caller and is released with free.
  fclose(f);
  std::string r(buf, len);
  free(buf);
  // The client still holds the closed stream at this point and must not write to it in a later
  // handle().
  c.setReport(nullptr);
  return r;
}

// The expected form of a text answer: id, type byte 3, u16 length, the text, then pad zero bytes.
// In these tests text and padding add up to 32, as with "alice" (5 + 27) and "b" (1 + 31).
std::string text(const std::string& id, const std::string& t, int pad) {
  return Bytes().s8(id).u8(3).u16(int(t.size())).b + t + std::string(size_t(pad), '\0');
}

TEST(InteractiveTextClientTest, ReportsAPromptAndAnswersFromThePool) {
  InteractiveTextClient c;
  // Covers the types the elements choose: "how=b" goes as text because b is no number, "pick=0" as
  // a number, "keep=1" as a bool. The second answer for user waits for a later round.
  for (const char* a : {"user=alice", "how=b", "pick=0", "keep=1", "user:t=again"})
    ASSERT_TRUE(c.addAnswer(a)) << a;
  EXPECT_TRUE(c.active());
  std::optional<std::string> answer;
  EXPECT_EQ(report(c, promptMsg(), &answer),
            "itprompt 1 elements 5 multiline 1 condition \"all\"\n"
            "itelement 1 edit user label \"Name\\x0A\" echo 1 extra \"\" value \"bob\" condition "
            "\"\" aux \"\"\n"
            "itelement 1 choice how label \"How\" items \"a\",\"b\" other 1 selected -1 condition "
            "\"x=1\" aux \"\"\n"
            "itelement 1 list pick label \"\" items \"only\" selected 0 condition \"\" aux \"\"\n"
            "itelement 1 check keep label \"Keep \\\"me\\\"\" checked 1 condition \"\" aux \"\"\n"
            "itelement 1 message note text \"Hi\" condition \"\" aux \"\"\n"
            "itanswer 1 user:t how:t pick:n keep:b\n");
  ASSERT_TRUE(answer);
  // Four responses for five elements: the message element "note" has no answer and is left out.
  EXPECT_EQ(*answer, Bytes().u16(4).b + text("user", "alice", 27) + text("how", "b", 31) +
                         Bytes().s8("pick").u8(2).u32(0).s8("keep").u8(1).u8(1).b);
  // The next round takes the pool's next answer for the same id.
  answer =
      handle(c, Bytes().u8(0).u16(1).head(1, "user").s32("").u8(0).s32("").s32("").s32("").u8(0).b);
  EXPECT_EQ(*answer, Bytes().u16(1).b + text("user", "again", 27));
  // A third round finds nothing left and answers nothing.
  answer =
      handle(c, Bytes().u8(0).u16(1).head(1, "user").s32("").u8(0).s32("").s32("").s32("").u8(0).b);
  EXPECT_EQ(*answer, Bytes().u16(0).b);
  // Sub-type 1 by itself is the completion. It yields no answer and does not count as a round, so
  // rounds() stays at 3.
  EXPECT_EQ(report(c, std::string(1, '\1'), &answer), "itcomplete\n");
  EXPECT_FALSE(answer);
  EXPECT_EQ(c.rounds(), 3);
}

TEST(InteractiveTextClientTest, ScriptLinesGoAsTheyStand) {
  char path[] = "/tmp/itscriptXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // %20 becomes a blank. The prompt has no element zz, yet its answer is sent, with -1 as
  // 0xFFFFFFFF. The second line, "-", sends a count of zero.
  std::string lines = "user=a%20b zz:n=-1\n-\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  close(fd);
  InteractiveTextClient c;
  std::string error;
  ASSERT_TRUE(c.loadScript(path, &error)) << error;
  EXPECT_EQ(*handle(c, promptMsg()),
            Bytes().u16(2).b + text("user", "a b", 29) + Bytes().s8("zz").u8(2).u32(0xFFFFFFFF).b);
  EXPECT_EQ(*handle(c, promptMsg()), Bytes().u16(0).b);

  std::string bad = "ok=1 =2\n";
  fd = open(path, O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, bad.data(), bad.size()), ssize_t(bad.size()));
  close(fd);
  InteractiveTextClient d;
  EXPECT_FALSE(d.loadScript(path, &error));
  EXPECT_NE(error.find(":1: bad answer \"=2\""), std::string::npos) << error;
  unlink(path);
  EXPECT_FALSE(d.loadScript(path, &error));
}

TEST(InteractiveTextClientTest, BadAnswersAndPrompts) {
  InteractiveTextClient c;
  // In order: empty id, no equals sign, unknown type letter, a number type with a value that is
  // not one, and an empty id before a type.
  for (const char* a : {"=x", "noequals", "a:q=1", "a:n=x", ":t=1"})
    EXPECT_FALSE(c.addAnswer(a)) << a;
  EXPECT_FALSE(c.active());
  // An unknown sub-type, an unknown element code and a text of 10241 bytes are each refused with
  // an exception.
  EXPECT_THROW(handle(c, Bytes().u8(7).b), ViewerError);
  EXPECT_THROW(handle(c, Bytes().u8(0).u16(1).head(9, "x").b), ViewerError);
  EXPECT_THROW(handle(c, Bytes().u8(0).u16(1).head(5, "x").s32(std::string(10241, 't')).b),
               ViewerError);
}

}  // namespace
}  // namespace refviewer
