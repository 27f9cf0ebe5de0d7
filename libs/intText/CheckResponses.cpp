/*
 * Checks a set of responses against its prompt in two passes. The first walks the prompt's
 * elements, looks each id up among the responses and compares the value's type, and for an index
 * its range, with what the element's code allows. The second walks the responses to catch ids the
 * prompt does not hold. Nothing is modified, and a normal return means the two fit.
 */
#include "libs/intText/CheckResponses.h"

#include "kqcore/base/plat/Exception.h"

namespace intText {

namespace {

// A null value gives 0, so the caller can compare types without dereferencing it.
int typeOf(const kqexpr::ExpressionPtr& value) {
  return value ? value->typeId() : 0;
}

// Dereferences value, so callers compare its type first. With three choices, 0 to 2 pass while -1
// and 3 throw.
void checkIndex(const kqexpr::ExpressionPtr& value, size_t count) {
  int i = value->asNum();
  if (i < 0 || size_t(i) >= count) throw plat::ProtocolError("response value out of bounds");
}

}  // namespace

void checkResponses(const PromptMap& prompt, const ResponseMap& responses) {
  using kqexpr::ExpressionType;
  for (const auto& [id, element] : prompt) {
    auto r = responses.find(id);
    int code = element->typeCode();
    if (code == UiElement::kMessage) {
      if (r != responses.end())
        throw plat::ProtocolError("unexpected response for '%s'", id.c_str());
      continue;
    }
    if (r == responses.end()) throw plat::ProtocolError("missing response for '%s'", id.c_str());
    int type = typeOf(r->second);
    switch (code) {
      case UiElement::kEdit:
        if (type != ExpressionType::kStr) throw plat::ProtocolError("wrong response type");
        break;
      case UiElement::kChoice: {
        const auto& choice = static_cast<const UiChoice&>(*element);
        // A number picks a choice by index; a string is an answer outside the choices and needs
        // allowOther.
        if (type == ExpressionType::kNum)
          checkIndex(r->second, choice.choices.size());
        else if (type != ExpressionType::kStr || !choice.allowOther)
          throw plat::ProtocolError("wrong response type");
        break;
      }
      case UiElement::kList:
        if (type != ExpressionType::kNum) throw plat::ProtocolError("wrong response type");
        checkIndex(r->second, static_cast<const UiList&>(*element).items.size());
        break;
      case UiElement::kCheck:
        if (type != ExpressionType::kBool) throw plat::ProtocolError("wrong response type");
        break;
      default:
        throw plat::ProtocolError("wrong response type");
    }
  }
  for (const auto& [id, value] : responses)
    if (!prompt.count(id)) throw plat::ProtocolError("unexpected response '%s'", id.c_str());
}

}  // namespace intText
