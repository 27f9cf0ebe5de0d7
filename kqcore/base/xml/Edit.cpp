// Building and changing element trees in memory.
#include <utility>

#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {

namespace {

size_t kindCount(const ElementRecord* r, int kind) {
  return kind == kOrderChild  ? r->children.size()
         : kind == kOrderText ? r->texts.size()
                              : r->rawSections.size();
}

// Makes room for a new item of `kind` before the order entry at `position`
// (-1 or out of range: at the end) and returns the index it must take in its
// own array: that of the first later item of its kind, or the next index.
size_t insertOrder(ElementRecord* r, int kind, int position) {
  size_t n = r->order.size();
  size_t index = kindCount(r, kind);
  if (position < 0 || size_t(position) >= n) {
    // An entry holds index * 4 + kind: the low two bits give the kind and the rest the index, so
    // item 2 of a kind is stored as 8 + kind.
    r->order.push_back(int(index) * 4 + kind);
    return index;
  }
  // Items of a kind appear in the order list with rising indexes, so the first one found from
  // position on has the index to take over. With c0 t0 c1 and a child for position 1, the scan
  // passes t0 and stops at c1: the new child gets index 1 and the result is c0 c1 t0 c2.
  for (size_t k = size_t(position); k < n; k++) {
    if ((r->order[k] & 3) == kind) {
      index = size_t(r->order[k] >> 2);
      break;
    }
  }
  // Adding 4 raises an index by one and leaves the kind bits alone. This comes before the insert,
  // or the new entry would be raised as well.
  for (int& v : r->order)
    if ((v & 3) == kind && size_t(v >> 2) >= index) v += 4;
  r->order.insert(r->order.begin() + position, int(index) * 4 + kind);
  return index;
}

// Drops the order entry of item `index` of `kind`; later items of that kind
// move down by one.
void eraseOrder(ElementRecord* r, int kind, size_t index) {
  int entry = int(index) * 4 + kind;
  for (size_t k = 0; k < r->order.size(); k++) {
    if (r->order[k] == entry) {
      r->order.erase(r->order.begin() + long(k));
      break;
    }
  }
  // Closes the gap in the numbers: when item 1 of 0, 1, 2 goes, entry 2 becomes 1, as in the array
  // after its own erase.
  for (int& v : r->order)
    if ((v & 3) == kind && size_t(v >> 2) > index) v -= 4;
}

// Compares addresses, not characters: a pointer obtained from this element's own texts is found,
// while an equal string elsewhere gives -1.
int findText(const ElementRecord* r, const char* text) {
  for (size_t i = 0; i < r->texts.size(); i++)
    if (r->texts[i].get() == text) return int(i);
  return -1;
}

// A section matches by its own address or by the address of its value text; a null raw or value
// switches that test off.
int findRaw(const ElementRecord* r, const RawSection* raw, const char* value) {
  for (size_t i = 0; i < r->rawSections.size(); i++) {
    const RawSection& s = r->rawSections[i];
    if (&s == raw || (value && s.value.get() == value)) return int(i);
  }
  return -1;
}

// Copies depth first, giving each copied child the new record as its parent, so no parent pointer
// leads back into the source tree.
Element copyTree(const ElementRecord* src, ElementRecord* parent) {
  Element copy = Element::adopt(new ElementRecord);
  ElementRecord* r = copy.record();
  r->name = src->name;
  r->isDeclaration = src->isDeclaration;
  r->parent = parent;
  r->children.reserve(src->children.size());
  for (const Element& c : src->children) r->children.push_back(copyTree(c.record(), r));
  r->texts = src->texts;
  r->rawSections = src->rawSections;
  r->attributes = src->attributes;
  // The entries hold indexes, not pointers, and the arrays were copied in the same sequence, so
  // they fit the copy unchanged.
  r->order = src->order;
  return copy;
}

}  // namespace

// A null name stays null through copyText and gives a nameless record, which moveChild treats as a
// mere list of children.
Element Element::createTop(const char* name, bool isDeclaration) {
  return createTop(copyText(name), isDeclaration);
}

Element Element::createTop(plat::String&& name, bool isDeclaration) {
  Element e = adopt(new ElementRecord);
  e.rec_->name = std::move(name);
  e.rec_->isDeclaration = isDeclaration;
  return e;
}

const char* Element::setName(const char* name) {
  return setName(copyText(name));
}

const char* Element::setName(plat::String&& name) {
  if (!rec_) return nullptr;
  rec_->name = std::move(name);
  return rec_->name;
}

Element Element::addChild(const char* name, bool isDeclaration, int position) {
  return addChild(copyText(name), isDeclaration, position);
}

Element Element::addChild(plat::String&& name, bool isDeclaration, int position) {
  if (!rec_) return {};
  Element child = createTop(std::move(name), isDeclaration);
  child.rec_->parent = rec_;
  // The order entry and the array slot must change together: insertOrder has already renumbered
  // the later children when the new one goes in at index.
  size_t index = insertOrder(rec_, kOrderChild, position);
  rec_->children.insert(rec_->children.begin() + long(index), child);
  return child;
}

Element Element::moveChild(const Element& child, int position) {
  if (!rec_ || child.isNull()) return {};
  ElementRecord* c = child.rec_;
  // A record that is this element or one of its ancestors would end up
  // holding itself.
  for (const ElementRecord* p = rec_; p; p = p->parent)
    if (p == c) return {};

  if (c->name.isNull()) {
    // Works on a copy of the list, because each move takes a child out of c->children.
    std::vector<Element> kids = c->children;
    Element last;
    for (const Element& k : kids) {
      Element moved = moveChild(k, position);
      if (moved.isNull()) continue;
      last = moved;
      // The next child goes right behind the one just moved, which keeps their sequence: from
      // position 1, the first lands at 1 and the second at 2. The place is looked up because a
      // position past the end is cut to the end. A negative position appends each child in turn.
      if (position >= 0) position = positionOfChild(moved) + 1;
    }
    return last;
  }

  // Holds the record while detach takes it off its old parent, whose list may have had the last
  // reference; child may even refer to that list entry.
  Element keep = child;
  if (c->parent == rec_ && position >= 0) {
    // Positions behind the element close up when it leaves its place.
    int current = positionOfChild(child);
    // Moving a from a, b, c to position 2 means before c: with a gone, c stands at 1, so 2 becomes
    // 1 and the result is b, a, c.
    if (current >= 0 && current < position) position--;
  }
  // The element leaves its old place before insertOrder runs, so that within one parent the
  // indexes are worked out without it. The new parent is set after detach, which clears the old
  // one.
  c->detach();
  size_t index = insertOrder(rec_, kOrderChild, position);
  c->parent = rec_;
  rec_->children.insert(rec_->children.begin() + long(index), keep);
  return keep;
}

Attribute* Element::addAttribute(const char* name, const char* value) {
  return addAttribute(copyText(name), copyText(value));
}

Attribute* Element::addAttribute(plat::String&& name, plat::String&& value) {
  if (!rec_ || name.isNull()) return nullptr;
  Attribute a;
  a.name = std::move(name);
  a.value = std::move(value);
  // Attributes have no entry in the order list, and names are not checked for duplicates. The
  // pointer returned leads into the attribute list, so a later add or removal may leave it stale.
  rec_->attributes.push_back(std::move(a));
  return &rec_->attributes.back();
}

const char* Element::addText(const char* text, int position) {
  return addText(copyText(text), position);
}

const char* Element::addText(plat::String&& text, int position) {
  if (!rec_ || text.isNull()) return nullptr;
  size_t index = insertOrder(rec_, kOrderText, position);
  rec_->texts.insert(rec_->texts.begin() + long(index), std::move(text));
  return rec_->texts[index];
}

RawSection* Element::addRawSection(const char* value, const char* open, const char* close,
                                   int position) {
  return addRawSection(copyText(value), open, close, position);
}

RawSection* Element::addRawSection(plat::String&& value, const char* open, const char* close,
                                   int position) {
  if (!rec_ || value.isNull()) return nullptr;
  RawSection r;
  r.value = std::move(value);
  r.open = open ? open : kCdataOpen;
  r.close = close ? close : kCdataClose;
  size_t index = insertOrder(rec_, kOrderRaw, position);
  rec_->rawSections.insert(rec_->rawSections.begin() + long(index), std::move(r));
  return &rec_->rawSections[index];
}

Attribute* Element::updateAttribute(const char* value, const char* newName, int index) {
  return updateAttribute(copyText(value), copyText(newName), index);
}

Attribute* Element::updateAttribute(plat::String&& value, plat::String&& newName, int index) {
  if (!rec_) return nullptr;
  // An index outside the list turns the update into an add, which needs a name.
  if (index < 0 || index >= attributeCount()) {
    return newName.isNull() ? nullptr : addAttribute(std::move(newName), std::move(value));
  }
  Attribute& a = rec_->attributes[size_t(index)];
  a.value = std::move(value);
  // The value is replaced even by null, the name only by a real one.
  if (!newName.isNull()) a.name = std::move(newName);
  return &a;
}

Attribute* Element::updateAttribute(const char* value, const char* newName, const char* oldName) {
  return updateAttribute(copyText(value), copyText(newName), oldName);
}

Attribute* Element::updateAttribute(plat::String&& value, plat::String&& newName,
                                    const char* oldName) {
  if (!rec_) return nullptr;
  // The first attribute that nameEquals accepts is updated. Without a match a new one is added,
  // under oldName if no new name is given.
  for (size_t i = 0; i < rec_->attributes.size(); i++)
    if (nameEquals(rec_->attributes[i].name, oldName))
      return updateAttribute(std::move(value), std::move(newName), int(i));
  if (newName.isNull()) newName = copyText(oldName);
  return addAttribute(std::move(newName), std::move(value));
}

Attribute* Element::updateAttribute(const Attribute& attr, const Attribute* old) {
  // Copies first: either attribute may live in this very record.
  plat::String name = attr.name;
  plat::String value = attr.value;
  if (!old) return addAttribute(std::move(name), std::move(value));
  // old is looked up by its name, not by its address, so of several equal names the first is
  // changed.
  plat::String oldName = old->name;
  return updateAttribute(std::move(value), std::move(name), oldName.get());
}

const char* Element::updateText(const char* text, int index) {
  return updateText(copyText(text), index);
}

const char* Element::updateText(plat::String&& text, int index) {
  if (!rec_ || text.isNull()) return nullptr;
  // The -1 of a failed findText ends up here too, so an unknown old text appends a new one.
  if (index < 0 || index >= textCount()) return addText(std::move(text));
  // Replacing in place keeps the index, so the order list needs no change.
  rec_->texts[size_t(index)] = std::move(text);
  return rec_->texts[size_t(index)];
}

const char* Element::updateText(const char* text, const char* old) {
  return updateText(copyText(text), old);
}

const char* Element::updateText(plat::String&& text, const char* old) {
  if (!rec_) return nullptr;
  return updateText(std::move(text), old ? findText(rec_, old) : 0);
}

RawSection* Element::updateRawSection(const char* value, int index) {
  return updateRawSection(copyText(value), index);
}

RawSection* Element::updateRawSection(plat::String&& value, int index) {
  if (!rec_ || value.isNull()) return nullptr;
  if (index < 0 || index >= rawSectionCount()) return addRawSection(std::move(value));
  RawSection& r = rec_->rawSections[size_t(index)];
  r.value = std::move(value);
  return &r;
}

RawSection* Element::updateRawSection(const char* value, const char* oldValue) {
  return updateRawSection(copyText(value), oldValue);
}

RawSection* Element::updateRawSection(plat::String&& value, const char* oldValue) {
  if (!rec_) return nullptr;
  // Null selects the first section; if there is none, index 0 is out of range and the value is
  // added.
  return updateRawSection(std::move(value), oldValue ? findRaw(rec_, nullptr, oldValue) : 0);
}

RawSection* Element::updateRawSection(const char* value, const RawSection& old) {
  return updateRawSection(copyText(value), old);
}

RawSection* Element::updateRawSection(plat::String&& value, const RawSection& old) {
  if (!rec_) return nullptr;
  return updateRawSection(std::move(value), findRaw(rec_, &old, old.value.get()));
}

void Element::removeAttribute(int index) {
  if (index < 0 || index >= attributeCount()) return;
  rec_->attributes.erase(rec_->attributes.begin() + index);
}

void Element::removeAttribute(const char* name) {
  for (int i = 0; i < attributeCount(); i++) {
    if (nameEquals(rec_->attributes[size_t(i)].name, name)) {
      removeAttribute(i);
      return;
    }
  }
}

// Looks for this very attribute first, which tells duplicates apart; one that lives elsewhere
// removes the first of the same name.
void Element::removeAttribute(const Attribute& attr) {
  for (int i = 0; i < attributeCount(); i++) {
    if (&rec_->attributes[size_t(i)] == &attr) {
      removeAttribute(i);
      return;
    }
  }
  plat::String name = attr.name;
  removeAttribute(name.get());
}

void Element::removeText(const char* text) {
  if (!rec_) return;
  int i = findText(rec_, text);
  if (i < 0) return;
  rec_->texts.erase(rec_->texts.begin() + i);
  // Works from the index, since the erased item may have taken the characters behind text with it.
  eraseOrder(rec_, kOrderText, size_t(i));
}

void Element::removeRawSection(const char* value) {
  if (!rec_) return;
  int i = value ? findRaw(rec_, nullptr, value) : (rawSectionCount() ? 0 : -1);
  if (i < 0) return;
  rec_->rawSections.erase(rec_->rawSections.begin() + i);
  eraseOrder(rec_, kOrderRaw, size_t(i));
}

void Element::removeRawSection(const RawSection& raw) {
  if (!rec_) return;
  int i = findRaw(rec_, &raw, raw.value.get());
  if (i < 0) return;
  rec_->rawSections.erase(rec_->rawSections.begin() + i);
  eraseOrder(rec_, kOrderRaw, size_t(i));
}

void Element::removeSubtree() {
  if (!rec_) return;
  // Keeps the record alive through the detach, which drops the parent's reference; this handle may
  // itself be the parent's list entry.
  Element keep = *this;
  rec_->detach();
  // A child held by another handle outlives its place here, so its parent pointer is cut before
  // the list lets go of it.
  for (Element& c : rec_->children)
    if (c.rec_) c.rec_->parent = nullptr;
  rec_->children.clear();
  rec_->texts.clear();
  rec_->rawSections.clear();
  rec_->attributes.clear();
  rec_->order.clear();
  // Other handles to this record find it empty and nameless from here on.
  rec_->name.reset();
  rec_->isDeclaration = false;
}

Element Element::deepCopy() const {
  return rec_ ? copyTree(rec_, nullptr) : Element();
}

}  // namespace xml
