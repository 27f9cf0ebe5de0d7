/*
 * Turns a prompt into the bytes sent to the viewer and into the map its answer is checked against.
 * Each element starts with the same head of code, id, condition and auxiliary, and then has fields
 * of its own kind. Both functions only read the list; the map shares its elements.
 */
#include "libs/intText/UiElement.h"

#include "kqcore/base/rdr/OutStream.h"

namespace intText {

namespace {

void writeTexts(const std::vector<plat::String>& texts, rdr::OutStream& out) {
  out.writeU16(uint16_t(texts.size()));
  for (const plat::String& t : texts) out.writeString32(t, UiElement::kMaxLabel);
}

}  // namespace

void writeElements(const ElementList& elements, rdr::OutStream& out) {
  out.writeU16(uint16_t(elements.size()));
  for (const UiElementPtr& e : elements) {
    out.writeU8(uint8_t(e->typeCode()));
    out.writeString8(e->id);
    out.writeString32(e->condition, UiElement::kMaxCondition);
    out.writeString32(e->auxiliary, UiElement::kMaxCondition);
    // The casts below are unchecked, so a class must return the code that belongs to its own
    // fields.
    switch (e->typeCode()) {
      case UiElement::kEdit: {
        const auto& edit = static_cast<const UiEdit&>(*e);
        out.writeString32(edit.label, UiElement::kMaxLabel);
        out.writeU8(edit.echo ? 1 : 0);
        out.writeString32(edit.extraLabel, UiElement::kMaxLabel);
        out.writeString32(edit.value, UiElement::kMaxValue);
        break;
      }
      case UiElement::kChoice: {
        const auto& choice = static_cast<const UiChoice&>(*e);
        out.writeString32(choice.label, UiElement::kMaxLabel);
        writeTexts(choice.choices, out);
        out.writeU8(choice.allowOther ? 1 : 0);
        // A selected index of -1 (none) goes out as 0xFFFFFFFF.
        out.writeU32(uint32_t(choice.selected));
        break;
      }
      case UiElement::kList: {
        const auto& list = static_cast<const UiList&>(*e);
        out.writeString32(list.label, UiElement::kMaxLabel);
        writeTexts(list.items, out);
        out.writeU32(uint32_t(list.selected));
        break;
      }
      case UiElement::kCheck: {
        const auto& check = static_cast<const UiCheck&>(*e);
        out.writeString32(check.label, UiElement::kMaxLongText);
        out.writeU8(check.checked ? 1 : 0);
        break;
      }
      case UiElement::kMessage:
        out.writeString32(static_cast<const UiMessage&>(*e).text, UiElement::kMaxLongText);
        break;
    }
  }
}

PromptMap promptMapOf(const ElementList& elements) {
  PromptMap map;
  // insert would keep the first element of a repeated id; insert_or_assign lets the last one win.
  for (const UiElementPtr& e : elements) map.insert_or_assign(e->id, e);
  return map;
}

}  // namespace intText
