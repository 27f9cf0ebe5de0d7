// The element list's wire form both ways, its limits, the resumable reader
// fed one byte at a time, and the check of answers against a prompt.
#include "libs/intText/UiElement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "libs/intText/CheckResponses.h"
#include "libs/intText/ElementListReader.h"
#include "libs/intText/IntTextWire_test.h"

namespace intText {
namespace {

using test::Wire;

// Checks on the way that the reader consumed exactly the given bytes, so a list with bytes left
// over fails the test.
ElementList readWhole(const std::string& bytes) {
  rdr::MemInStream in(bytes.data(), int(bytes.size()));
  ElementListReader reader;
  reader.read(in);
  EXPECT_EQ(in.nUnread(), 0);
  return reader.takeElements();
}

// Fed one byte at a time: every call before the last byte runs dry.
ElementList readByteByByte(const std::string& bytes) {
  rdr::TrickleInStream in;
  ElementListReader reader;
  for (size_t i = 0; i < bytes.size(); i++) {
    in.feed(bytes.data() + i, 1);
    try {
      reader.read(in);
      // Completing is right only after the last byte: for 10 bytes, at i = 9. A reader that
      // stopped sooner would have missed a field.
      EXPECT_EQ(i + 1, bytes.size()) << "complete early";
      return reader.takeElements();
    } catch (rdr::BlockException&) {
    }
  }
  // Reached only when the reader still wanted more after the last byte.
  ADD_FAILURE() << "never complete";
  return {};
}

std::string written(const ElementList& list) {
  rdr::MemOutStream out;
  writeElements(list, out);
  return test::bytesOf(out);
}

// The error text of reading `bytes`, or "" when it reads.
std::string readError(const std::string& bytes) {
  try {
    readWhole(bytes);
    return "";
  } catch (plat::Exception& e) {
    return e.str();
  }
}

// One element of each kind, with some fields set and others left alone, so that null texts, an
// empty choice and non-default values all travel over the wire. The shared pointers take over the
// raw ones when the list is built.
ElementList allKinds() {
  auto* edit = new UiEdit("user");
  edit->label = plat::String("User name:");
  edit->echo = true;
  edit->extraLabel = plat::String("x");
  edit->value = plat::String("alice");
  edit->condition = plat::String("choice=1");
  auto* choice = new UiChoice("choice", {plat::String("push"), plat::String("code")});
  choice->label = plat::String("Method");
  choice->allowOther = true;
  // No preselection is accepted here only because allowOther is set.
  choice->selected = -1;
  auto* list = new UiList("list", {plat::String("a"), plat::String("b"), plat::String("c")});
  list->selected = 2;
  list->auxiliary = plat::String("aux");
  ElementList l{UiElementPtr(edit), UiElementPtr(choice), UiElementPtr(list),
                UiCheck::create("remember", "Remember me"),
                UiMessage::create("note", "Hello \xC3\xA9")};
  // create returns a pointer to the base class, hence the cast to reach the check box's own field.
  static_cast<UiCheck&>(*l[3]).checked = true;
  return l;
}

// The ASSERT lines return from this helper, so the fields of a wrong kind are not read. They do
// not end the calling test.
void expectAllKinds(const ElementList& l) {
  ASSERT_EQ(l.size(), 5u);
  const auto& edit = static_cast<const UiEdit&>(*l[0]);
  ASSERT_EQ(edit.typeCode(), UiElement::kEdit);
  EXPECT_STREQ(edit.id, "user");
  EXPECT_STREQ(edit.condition, "choice=1");
  // A text that was never set is written with length 0 and comes back null, not empty.
  EXPECT_TRUE(edit.auxiliary.isNull());
  EXPECT_STREQ(edit.label, "User name:");
  EXPECT_TRUE(edit.echo);
  EXPECT_STREQ(edit.extraLabel, "x");
  EXPECT_STREQ(edit.value, "alice");
  const auto& choice = static_cast<const UiChoice&>(*l[1]);
  ASSERT_EQ(choice.typeCode(), UiElement::kChoice);
  ASSERT_EQ(choice.choices.size(), 2u);
  EXPECT_STREQ(choice.choices[1], "code");
  EXPECT_TRUE(choice.allowOther);
  EXPECT_EQ(choice.selected, -1);
  EXPECT_TRUE(choice.condition.isNull());
  const auto& list = static_cast<const UiList&>(*l[2]);
  ASSERT_EQ(list.typeCode(), UiElement::kList);
  EXPECT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.selected, 2);
  // The list's label was left null as well, while its auxiliary below was set; neither may slip
  // into the place of the other.
  EXPECT_TRUE(list.label.isNull());
  EXPECT_STREQ(list.auxiliary, "aux");
  const auto& check = static_cast<const UiCheck&>(*l[3]);
  ASSERT_EQ(check.typeCode(), UiElement::kCheck);
  EXPECT_STREQ(check.label, "Remember me");
  EXPECT_TRUE(check.checked);
  const auto& msg = static_cast<const UiMessage&>(*l[4]);
  ASSERT_EQ(msg.typeCode(), UiElement::kMessage);
  EXPECT_STREQ(msg.text, "Hello \xC3\xA9");
}

// The same bytes are read in one go and piece by piece, and both ways must give the same elements.
TEST(ElementListTest, EveryKindRoundTripsWholeAndByteByByte) {
  std::string bytes = written(allKinds());
  expectAllKinds(readWhole(bytes));
  expectAllKinds(readByteByByte(bytes));
  // The reader is ready for the next list on the same stream.
  std::string two = bytes + bytes;
  rdr::MemInStream in(two.data(), int(two.size()));
  ElementListReader reader;
  reader.read(in);
  // Taking the elements makes room for the second list, which starts right where the first ended.
  reader.takeElements();
  reader.read(in);
  expectAllKinds(reader.takeElements());
  // After the last list nothing half read may be left in the reader.
  EXPECT_TRUE(reader.idle());
}

TEST(ElementListTest, EditWireFormAndEmptyList) {
  UiElementPtr edit(new UiEdit("p"));
  // An untouched edit takes 26 bytes: 2 for the count, 1 for the code, 2 for the id, 4 each for
  // the empty condition and auxiliary, then 4 + 1 + 4 + 4 for label, echo, extra label and value.
  EXPECT_EQ(written({edit}), Wire().u16(1).head(1, "p").str32("").u8(0).str32("").str32("").bytes);
  EXPECT_EQ(written({}), std::string(2, '\0'));
  EXPECT_TRUE(readWhole(std::string(2, '\0')).empty());
  // An edit's empty initial value stays empty, not null.
  ElementList back = readWhole(written({edit->clone()}));
  // Length 0 reads as null for other texts, but the value of an edit has to stay a non-null empty
  // text, as its constructor sets it. The clone is written here, so copying must keep that too.
  EXPECT_FALSE(static_cast<const UiEdit&>(*back[0]).value.isNull());
}

// Each text is longer than its limit: 300 bytes of id become 255, 2000 of label 1024, 5000 of
// value 4096, 20000 of message text 10240 and 9000 of condition 8192.
TEST(ElementListTest, WriterCutsTextsToTheirLimits) {
  auto* edit = new UiEdit(std::string(300, 'i').c_str());
  edit->label = plat::String(std::string(2000, 'l').c_str());
  edit->value = plat::String(std::string(5000, 'v').c_str());
  auto msg = UiMessage::create("m", std::string(20000, 't').c_str());
  msg->condition = plat::String(std::string(9000, 'c').c_str());
  // Reading back also guards the writer: the reader refuses a text over its limit, so a missing
  // cut would show up as an exception here.
  ElementList l = readWhole(written({UiElementPtr(edit), msg}));
  EXPECT_EQ(l[0]->id.length(), 255);
  EXPECT_EQ(static_cast<const UiEdit&>(*l[0]).label.length(), 1024);
  EXPECT_EQ(static_cast<const UiEdit&>(*l[0]).value.length(), 4096);
  EXPECT_EQ(static_cast<const UiMessage&>(*l[1]).text.length(), 10240);
  EXPECT_EQ(l[1]->condition.length(), 8192);
}

TEST(ElementListTest, Limits) {
  // The ids m0, m1 and so on differ, so that only the number of elements can be at fault and not a
  // duplicate id.
  auto many = [](int n) {
    Wire w;
    w.u16(n);
    for (int i = 0; i < n; i++) w.message("m" + std::to_string(i));
    return w.bytes;
  };
  // Puts the count of 1 in front of a single element.
  auto one = [](const Wire& element) { return Wire().u16(1).bytes + element.bytes; };
  const std::string tooLong = "String exceeds maximum length";
  // Most limits are tried at the last value allowed and at the first one refused, such as 256 and
  // 257 elements. A selected value of 0xFFFFFFFF means none and passes only for a choice with
  // other allowed. With two choices the value 2 is already past the end. Several refused inputs
  // stop right after the faulty field; they still give the expected error and not a lack of data,
  // because the reader checks a field before it asks for the next one.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"256 elements", many(256), ""},
      {"257 elements", many(257), "Protocol error: too many elements"},
      {"5000 choices", one(Wire().items(2, "c", 5000, false, 4999)), ""},
      {"5001 choices", one(Wire().items(2, "c", 5001, false, 0)),
       "Protocol error: too many choices"},
      {"5000 items", one(Wire().items(3, "l", 5000, false, 0)), ""},
      {"5001 items", one(Wire().items(3, "l", 5001, false, 0)), "Protocol error: too many choices"},
      {"other, no choices, none selected", one(Wire().items(2, "c", 0, true, 0xFFFFFFFF)), ""},
      {"no choices", one(Wire().items(2, "c", 0, false, 0xFFFFFFFF)), "Protocol error: no choices"},
      {"none selected without other", one(Wire().items(2, "c", 2, false, 0xFFFFFFFF)),
       "Protocol error: invalid choice"},
      {"choice selected past the end", one(Wire().items(2, "c", 2, true, 2)),
       "Protocol error: invalid choice"},
      {"empty list", one(Wire().items(3, "l", 0, false, 0)), "Protocol error: no choices"},
      {"list selected none", one(Wire().items(3, "l", 2, false, 0xFFFFFFFF)),
       "Protocol error: invalid choice"},
      {"empty item", one(Wire().head(3, "l").str32("").u16(1).str32("").u32(0)),
       "Protocol error: invalid choice"},
      {"id with a digit first", one(Wire().message("1a")), "Protocol error: invalid id"},
      {"id with a hyphen", one(Wire().message("a-b")), "Protocol error: invalid id"},
      {"empty id", one(Wire().message("")), "Protocol error: invalid id"},
      {"letters, digits, underscores", one(Wire().message("a_1B")), ""},
      {"duplicate id", Wire().u16(2).message("a").edit("a").bytes,
       "Protocol error: duplicate id 'a'"},
      {"ids differ in case", Wire().u16(2).message("a").edit("A").bytes, ""},
      {"code 6", one(Wire().head(6, "x")), "Protocol error: unexpected interactive element code 6"},
      {"code 0", one(Wire().head(0, "x")), "Protocol error: unexpected interactive element code 0"},
      {"condition 8192",
       one(Wire().u8(5).str8("m").str32(std::string(8192, 'c')).str32("").str32("")), ""},
      {"condition 8193", one(Wire().u8(5).str8("m").str32(std::string(8193, 'c'))), tooLong},
      {"auxiliary 8193", one(Wire().u8(5).str8("m").str32("").str32(std::string(8193, 'a'))),
       tooLong},
      {"edit label 1025", one(Wire().head(1, "e").str32(std::string(1025, 'l'))), tooLong},
      {"edit value 4096",
       one(Wire().head(1, "e").str32("").u8(1).str32("").str32(std::string(4096, 'v'))), ""},
      {"edit value 4097",
       one(Wire().head(1, "e").str32("").u8(1).str32("").str32(std::string(4097, 'v'))), tooLong},
      {"choice item 1025", one(Wire().head(2, "c").str32("").u16(1).str32(std::string(1025, 'i'))),
       tooLong},
      {"check label 10240", one(Wire().head(4, "k").str32(std::string(10240, 'k')).u8(1)), ""},
      {"check label 10241", one(Wire().head(4, "k").str32(std::string(10241, 'k'))), tooLong},
      {"message 10241", one(Wire().message("m", std::string(10241, 't'))), tooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readError(c.bytes), c.error) << c.what;
    // An accepted input is also fed in pieces, since a limit must not behave differently when the
    // bytes arrive slowly.
    if (c.error.empty()) {
      ElementList l = readByteByByte(c.bytes);
      EXPECT_EQ(l.size(), readWhole(c.bytes).size()) << c.what;
    }
  }
}

// Changes the original after cloning. If the copy shared its vector of choices, it would show
// "changed" too.
TEST(ElementListTest, CloneIsDeep) {
  ElementList l = allKinds();
  UiElementPtr copy = l[1]->clone();
  static_cast<UiChoice&>(*l[1]).choices[0] = plat::String("changed");
  EXPECT_STREQ(static_cast<const UiChoice&>(*copy).choices[0], "push");
  // Compares the pointers, since equal content alone would not prove that there are two objects.
  EXPECT_NE(copy.get(), l[1].get());
}

TEST(ResponseListTest, PaddingAndByteByByte) {
  // A text is filled up to a multiple of 32 bytes, and at least one block is written: length 0
  // takes 32 bytes of padding, 1 takes 31, 32 takes none, and 33 takes 31 to reach 64. The length
  // 4096 is exactly 128 blocks.
  struct Case {
    int length;
    int padding;
  } cases[] = {{0, 32}, {1, 31}, {32, 0}, {33, 31}, {4096, 0}};
  for (const Case& c : cases) {
    std::string text(size_t(c.length), 'x');
    ResponseMap map;
    map[plat::String("a")] = kqexpr::ExpressionPtr(new kqexpr::ExpressionStr(text.c_str()));
    map[plat::String("b")] = kqexpr::ExpressionBool::sharedTrue();
    map[plat::String("c")] = kqexpr::ExpressionPtr(new kqexpr::ExpressionNum(-7));
    rdr::MemOutStream out;
    kqexpr::writeResponseList(map, out);
    std::string bytes = test::bytesOf(out);
    // The number -7 travels as the unsigned 0xFFFFFFF9. For a text of one byte the whole list is
    // 50 bytes: 2 for the count, 3 for id and type, 2 for the text length, 32 for the text with
    // its padding, 4 for the bool and 7 for the number.
    std::string expected = Wire().u16(3).rText("a", text).rBool("b", 1).rNum("c", 0xFFFFFFF9).bytes;
    EXPECT_EQ(bytes, expected) << c.length;
    // After the type byte: u16 length, the text, the padding.
    EXPECT_EQ(expected.size(), 2 + 3 + 2 + size_t(c.length + c.padding) + 4 + 7) << c.length;

    rdr::TrickleInStream in;
    kqexpr::ResponseReaderState state;
    size_t blocked = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
      in.feed(bytes.data() + i, 1);
      try {
        // The limit equals the number of responses sent, so it is just met.
        kqexpr::readResponseList(state, in, 3);
      } catch (rdr::BlockException&) {
        blocked++;
      }
    }
    // With the 50 bytes of a one-byte text, 49 calls block and the last one completes. The padding
    // has to be waited for like any other byte.
    EXPECT_EQ(blocked, bytes.size() - 1) << c.length;
    // The state shows -1 once no response is outstanding.
    EXPECT_EQ(state.pending(), -1);
    ASSERT_EQ(state.responses().size(), 3u);
    EXPECT_EQ(static_cast<const kqexpr::ExpressionStr&>(*state.get("a")).text(), text);
    // The sign has to survive the way through the unsigned form.
    EXPECT_EQ(state.get("c")->asNum(), -7);
  }
}

TEST(ResponseListTest, CountLimitAndTextLimit) {
  std::string three = Wire().u16(3).rBool("a", 1).rBool("b", 0).rBool("c", 1).bytes;
  kqexpr::ResponseReaderState state;
  rdr::MemInStream in(three.data(), int(three.size()));
  try {
    // Three responses against a limit of two.
    kqexpr::readResponseList(state, in, 2);
    ADD_FAILURE();
  } catch (plat::ProtocolError& e) {
    EXPECT_STREQ(e.str(), "Protocol error: too many responses");
  }
  // Announces a text of 4097 bytes but sends none of it. The length alone must be refused; a
  // reader that waited for the text first would run out of data instead. The same state is used
  // again after the refused count above.
  std::string big = Wire().u16(1).str8("t").u8(3).u16(4097).bytes;
  rdr::MemInStream in2(big.data(), int(big.size()));
  EXPECT_THROW(kqexpr::readResponseList(state, in2, 5), rdr::StringTooLongException);
}

// A prompt of every kind that takes an answer, and a message.
PromptMap checkPrompt() {
  // The valid answers follow from this prompt: c takes 0 or 1, o takes 0 or a text of the viewer's
  // own, l takes 0 to 2, k a bool and user a text. The message m must not be answered.
  auto* choice = new UiChoice("c", {plat::String("x"), plat::String("y")});
  auto* other = new UiChoice("o", {plat::String("x")});
  other->allowOther = true;
  return promptMapOf(
      {UiElementPtr(new UiEdit("user")), UiElementPtr(choice), UiElementPtr(other),
       UiElementPtr(new UiList("l", {plat::String("1"), plat::String("2"), plat::String("3")})),
       UiCheck::create("k", "ok"), UiMessage::create("m", "hi")});
}

TEST(CheckResponsesTest, Table) {
  using kqexpr::ExpressionPtr;
  auto text = [](const char* t) { return ExpressionPtr(new kqexpr::ExpressionStr(t)); };
  auto num = [](int n) { return ExpressionPtr(new kqexpr::ExpressionNum(n)); };
  // Builds a complete, valid answer in which each index is the highest one allowed: 1 for c, 0 for
  // o and 2 for l. A case changes one thing in it, so the error can only come from that change.
  auto good = [&] {
    ResponseMap r;
    r[plat::String("user")] = text("alice");
    r[plat::String("c")] = num(1);
    r[plat::String("o")] = num(0);
    r[plat::String("l")] = num(2);
    r[plat::String("k")] = kqexpr::ExpressionBool::sharedFalse();
    return r;
  };
  // The cases past the end add one to those highest indexes, giving 2 for c and 3 for l. A text is
  // right for the choice o and wrong for c, which does not allow other. Answering "User" instead
  // of "user" leaves one id missing and one unexpected, and the missing one is reported first.
  struct Case {
    const char* what;
    std::function<void(ResponseMap&)> change;
    const char* error;
  } cases[] = {
      {"all answered", [](ResponseMap&) {}, ""},
      {"choice by a text with other", [&](ResponseMap& r) { r[plat::String("o")] = text("z"); },
       ""},
      {"message answered",
       [](ResponseMap& r) { r[plat::String("m")] = kqexpr::ExpressionBool::sharedTrue(); },
       "Protocol error: unexpected response for 'm'"},
      {"edit missing", [](ResponseMap& r) { r.erase(plat::String("user")); },
       "Protocol error: missing response for 'user'"},
      {"id in another case",
       [&](ResponseMap& r) {
         r.erase(plat::String("user"));
         r[plat::String("User")] = text("alice");
       },
       "Protocol error: missing response for 'user'"},
      {"edit by a number", [&](ResponseMap& r) { r[plat::String("user")] = num(1); },
       "Protocol error: wrong response type"},
      {"choice past the end", [&](ResponseMap& r) { r[plat::String("c")] = num(2); },
       "Protocol error: response value out of bounds"},
      {"choice negative", [&](ResponseMap& r) { r[plat::String("c")] = num(-1); },
       "Protocol error: response value out of bounds"},
      {"choice by a text without other", [&](ResponseMap& r) { r[plat::String("c")] = text("x"); },
       "Protocol error: wrong response type"},
      {"choice by a bool",
       [](ResponseMap& r) { r[plat::String("c")] = kqexpr::ExpressionBool::sharedTrue(); },
       "Protocol error: wrong response type"},
      {"list by a text", [&](ResponseMap& r) { r[plat::String("l")] = text("1"); },
       "Protocol error: wrong response type"},
      {"list past the end", [&](ResponseMap& r) { r[plat::String("l")] = num(3); },
       "Protocol error: response value out of bounds"},
      {"check by a number", [&](ResponseMap& r) { r[plat::String("k")] = num(1); },
       "Protocol error: wrong response type"},
      {"never asked", [&](ResponseMap& r) { r[plat::String("zz")] = text("x"); },
       "Protocol error: unexpected response 'zz'"},
  };
  PromptMap prompt = checkPrompt();
  for (const Case& c : cases) {
    // Each case starts from a new answer, so a change does not carry over into the next one.
    ResponseMap r = good();
    c.change(r);
    // Stays empty when nothing is thrown, which is what the accepted cases expect. Only a
    // ProtocolError is caught; an exception of another type fails the test.
    std::string error;
    try {
      checkResponses(prompt, r);
    } catch (plat::ProtocolError& e) {
      error = e.str();
    }
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A prompt of only messages takes the empty answer.
  EXPECT_NO_THROW(checkResponses(promptMapOf({UiMessage::create("m", "hi")}), ResponseMap()));
}

}  // namespace
}  // namespace intText
