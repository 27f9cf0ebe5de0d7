// Element look-ups by index, name, attribute, path and order position.
#include <cstring>

#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {

namespace {

// Order index of item i of one kind; i at or above the count: the last.
int positionOfKind(const ElementRecord* r, int kind, int i, int count) {
  // The count must be tested before the clamp below, which would otherwise turn i into -1.
  if (!r || i < 0 || count == 0) return -1;
  if (i >= count) i = count - 1;
  // Rebuilds the value stored in the order array and searches for it: text 2 is 2 * 4 + 2 = 10.
  // The scan is linear in the size of the element's content.
  int entry = i * 4 + kind;
  for (size_t k = 0; k < r->order.size(); k++)
    if (r->order[k] == entry) return int(k);
  return -1;
}

}  // namespace

int Element::itemCount() const noexcept {
  return childCount() + attributeCount() + textCount() + rawSectionCount();
}

const char* Element::attributeNameAt(int i) const noexcept {
  const Attribute* a = attributeAt(i);
  return a ? a->name.get() : nullptr;
}

const char* Element::attributeValueAt(int i) const noexcept {
  const Attribute* a = attributeAt(i);
  return a ? a->value.get() : nullptr;
}

Item Element::itemAt(int i) const noexcept {
  Item item;
  if (!rec_ || i < 0) return item;
  if (i < attributeCount()) {
    item.kind = Item::kAttribute;
    item.attribute = &rec_->attributes[size_t(i)];
    return item;
  }
  // Past the attributes, i continues into the order array: with 2 attributes, i = 3 reads
  // order[1]. If that entry is 10, the index is 10 >> 2 = 2 and the kind is 10 & 3 = 2, so the
  // item is text 2.
  size_t k = size_t(i - attributeCount());
  if (k >= rec_->order.size()) return item;
  size_t index = size_t(rec_->order[k] >> 2);
  switch (rec_->order[k] & 3) {
    case kOrderChild:
      item.kind = Item::kChild;
      item.child = rec_->children[index];
      break;
    case kOrderText:
      item.kind = Item::kText;
      item.text = rec_->texts[index];
      break;
    case kOrderRaw:
      item.kind = Item::kRawSection;
      item.rawSection = &rec_->rawSections[index];
      break;
    // The value 1 is not an order kind, so such an entry leaves the item as kNothing.
    default:
      break;
  }
  return item;
}

Element Element::nthChild(const char* name, int j) const noexcept {
  Element last;
  int seen = 0;
  for (int i = 0; i < childCount(); i++) {
    const Element& c = rec_->children[size_t(i)];
    if (!nameEquals(c.name(), name)) continue;
    // A negative j skips the counting, so the loop runs to the end and last holds the final match.
    // For j >= 0 the value in last is discarded.
    if (j >= 0 && seen++ == j) return c;
    last = c;
  }
  return j < 0 ? last : Element();
}

const char* Element::nthAttribute(const char* name, int j) const noexcept {
  if (j < 0) return nullptr;
  for (int i = 0; i < attributeCount(); i++) {
    const Attribute& a = rec_->attributes[size_t(i)];
    // The decrement runs just on a name match because && stops before it otherwise. With j = 1 the
    // first match lowers j to 0 and the second one is returned.
    if (nameEquals(a.name, name) && j-- == 0) return a.value;
  }
  return nullptr;
}

// Tells an attribute without a value from a missing one, which nthAttribute answers with null in
// both cases.
bool Element::hasAttribute(const char* name) const noexcept {
  for (int i = 0; i < attributeCount(); i++)
    if (nameEquals(rec_->attributes[size_t(i)].name, name)) return true;
  return false;
}

Element Element::findChildWithAttribute(const char* tag, const char* attrName,
                                        const char* attrValue, int* position) const noexcept {
  int n = childCount();
  for (int i = position && *position > 0 ? *position : 0; i < n; i++) {
    const Element& c = rec_->children[size_t(i)];
    if (!nameEquals(c.name(), tag)) continue;
    // Attribute names may repeat, so a wrong value does not rule the child out: a later attribute
    // of the same name can still match. When no child matches, *position keeps its value.
    for (const Attribute& a : c.rec_->attributes) {
      if (!nameEquals(a.name, attrName)) continue;
      if (attrValue && !nameEquals(a.value, attrValue)) continue;
      if (position) *position = i + 1;
      return c;
    }
  }
  return {};
}

// Walks down one segment at a time, holding a counted handle to the current element. For "a//b" it
// finds a, skips the empty segment and then looks for b below a. A missing segment without
// createMissing makes e empty, which ends the loop.
Element Element::childByPath(const char* path, bool createMissing, char separator) {
  Element e = *this;
  for (const char* p = path; p && *p && !e.isNull();) {
    const char* end = std::strchr(p, separator);
    if (!end) end = p + std::strlen(p);
    if (end > p) {
      plat::String segment = plat::strDup(p, int(end - p));
      Element next = e.findChild(segment);
      if (next.isNull() && createMissing) next = e.addChild(std::move(segment));
      e = std::move(next);
    }
    // Steps over the separator, but stays on the terminating NUL so that the loop ends.
    p = *end ? end + 1 : end;
  }
  return e;
}

int Element::positionOfText(int i) const noexcept {
  return positionOfKind(rec_, kOrderText, i, textCount());
}

int Element::positionOfRawSection(int i) const noexcept {
  return positionOfKind(rec_, kOrderRaw, i, rawSectionCount());
}

int Element::positionOfChild(int i) const noexcept {
  return positionOfKind(rec_, kOrderChild, i, childCount());
}

// Expects a pointer obtained from this element, such as by textAt; an equal text stored elsewhere
// is not found.
int Element::positionOfText(const char* text) const noexcept {
  if (!text) return positionOfText(0);
  for (int i = 0; i < textCount(); i++)
    if (rec_->texts[size_t(i)].get() == text) return positionOfText(i);
  return -1;
}

int Element::positionOfRawSection(const char* value) const noexcept {
  if (!value) return positionOfRawSection(0);
  for (int i = 0; i < rawSectionCount(); i++)
    if (rec_->rawSections[size_t(i)].value.get() == value) return positionOfRawSection(i);
  return -1;
}

// Matches the section itself or one sharing its value pointer. The null test keeps sections
// without a value from matching each other.
int Element::positionOfRawSection(const RawSection& raw) const noexcept {
  for (int i = 0; i < rawSectionCount(); i++)
    if (&rec_->rawSections[size_t(i)] == &raw ||
        (raw.value.get() && rec_->rawSections[size_t(i)].value.get() == raw.value.get()))
      return positionOfRawSection(i);
  return -1;
}

// Compares records, so a different handle to the same child is found too.
int Element::positionOfChild(const Element& child) const noexcept {
  if (child.isNull()) return -1;
  for (int i = 0; i < childCount(); i++)
    if (rec_->children[size_t(i)].rec_ == child.rec_) return positionOfChild(i);
  return -1;
}

int Element::positionOfNamedChild(const char* name, int j) const noexcept {
  if (!name) return positionOfChild(j);
  if (j < 0) return -1;
  // Unlike the null-name case, a j beyond the matches gives -1 instead of the last child.
  for (int i = 0; i < childCount(); i++)
    if (nameEquals(rec_->children[size_t(i)].name(), name) && j-- == 0) return positionOfChild(i);
  return -1;
}

}  // namespace xml
