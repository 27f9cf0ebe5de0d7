// The prompt elements of interactive-text authentication: what a verifier
// asks a viewer (edit fields, choices, lists, check boxes, messages), the
// prompt as an ordered list of shared elements, and its wire form. The
// server builds, carries and checks elements; it never shows them.
//
// Wire form of an element list (big-endian; U8 and U32 strings are a u8 or
// u32 length and the bytes, a null text has length 0): u16 count, then per
// element u8 code, U8 id, U32 condition (8192), U32 auxiliary (8192) and
//   1 edit:    U32 label (1024), u8 echo, U32 extraLabel (1024), U32 value (4096)
//   2 choice:  U32 label (1024), u16 n, n U32 choices (1024), u8 allowOther, u32 selected
//   3 list:    U32 label (1024), u16 n, n U32 items (1024), u32 selected
//   4 check:   U32 label (10240), u8 checked
//   5 message: U32 text (10240)
#pragma once

#include <map>
#include <vector>

#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class OutStream;
}

namespace intText {

class UiElement {
 public:
  static constexpr int kEdit = 1;
  static constexpr int kChoice = 2;
  static constexpr int kList = 3;
  static constexpr int kCheck = 4;
  static constexpr int kMessage = 5;

  // Limits of the wire form, in bytes.
  static constexpr int kMaxIdLength = 255;
  static constexpr int kMaxCondition = 8192;
  static constexpr int kMaxLabel = 1024;
  static constexpr int kMaxValue = 4096;
  static constexpr int kMaxLongText = 10240;
  static constexpr int kMaxElements = 256;
  static constexpr int kMaxChoices = 5000;

  explicit UiElement(const char* id) : id(id) {}
  virtual ~UiElement() = default;
  virtual int typeCode() const = 0;
  // A deep copy.
  virtual plat::SharedPtr<UiElement> clone() const = 0;

  // Unique within one prompt; the viewer answers under it (case-sensitive).
  plat::String id;
  // An expression over other elements' ids, for the viewer; may be null.
  plat::String condition;
  // Carried unchanged; may be null.
  plat::String auxiliary;

 protected:
  UiElement(const UiElement&) = default;
  UiElement& operator=(const UiElement&) = default;
};

template <typename T>
class UiElementCRTP : public UiElement {
 public:
  using UiElement::UiElement;
  plat::SharedPtr<UiElement> clone() const override {
    return plat::SharedPtr<UiElement>(new T(static_cast<const T&>(*this)));
  }
};

// A text field; echo false masks what is typed (passwords).
class UiEdit : public UiElementCRTP<UiEdit> {
 public:
  explicit UiEdit(const char* id) : UiElementCRTP(id), value("") {}
  int typeCode() const override { return kEdit; }

  plat::String label;
  bool echo = false;
  plat::String extraLabel;
  // The initial text.
  plat::String value;
};

// One of several choices, or (allowOther) a typed text instead.
class UiChoice : public UiElementCRTP<UiChoice> {
 public:
  UiChoice(const char* id, const std::vector<plat::String>& choices)
      : UiElementCRTP(id), choices(choices) {}
  int typeCode() const override { return kChoice; }

  plat::String label;
  std::vector<plat::String> choices;
  bool allowOther = false;
  // Preselected index; -1 for none.
  int selected = 0;
};

class UiList : public UiElementCRTP<UiList> {
 public:
  UiList(const char* id, const std::vector<plat::String>& items)
      : UiElementCRTP(id), items(items) {}
  int typeCode() const override { return kList; }

  plat::String label;
  std::vector<plat::String> items;
  int selected = 0;
};

class UiCheck : public UiElementCRTP<UiCheck> {
 public:
  UiCheck(const char* id, const char* label) : UiElementCRTP(id), label(label) {}
  static plat::SharedPtr<UiElement> create(const char* id, const char* label) {
    return plat::SharedPtr<UiElement>(new UiCheck(id, label));
  }
  int typeCode() const override { return kCheck; }

  plat::String label;
  bool checked = false;
};

// Shown, never answered.
class UiMessage : public UiElementCRTP<UiMessage> {
 public:
  UiMessage(const char* id, const char* text) : UiElementCRTP(id), text(text) {}
  static plat::SharedPtr<UiElement> create(const char* id, const char* text) {
    return plat::SharedPtr<UiElement>(new UiMessage(id, text));
  }
  int typeCode() const override { return kMessage; }

  plat::String text;
};

using UiElementPtr = plat::SharedPtr<UiElement>;
// A prompt, in the order the viewer shows it.
using ElementList = std::vector<UiElementPtr>;
// A prompt by element id, as kept to check its answer.
using PromptMap = std::map<plat::String, UiElementPtr, plat::StringLess>;
// The viewer's answer: a typed value per element id.
using ResponseMap = kqexpr::ResponseMap;

// The wire form above; texts longer than their limit are cut to it in
// bytes, the id to 255 bytes. Nothing else is checked.
void writeElements(const ElementList& elements, rdr::OutStream& out);

// The elements by id (later duplicates win), sharing the elements.
PromptMap promptMapOf(const ElementList& elements);

}  // namespace intText
