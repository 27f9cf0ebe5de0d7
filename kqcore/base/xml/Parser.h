// A small forgiving XML reader: a whole text in memory becomes a tree of
// reference-counted element records. Tag names match ignoring ASCII case, an
// end tag may close several open elements, a missing end tag at the end of
// the text is only a warning, and a top-level declaration ("<?xml ...?>")
// takes the rest of the document as its children.
//
//   xml::ParseStatus st;
//   xml::Element root = xml::Element::parse(text, "config", &st);
//   if (st.code) log("XML error %i:%i %s", st.line, st.column, xml::errorText(st.code));
//
// Nothing here locks: a tree is used by one thread at a time.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace xml {

// Status codes; 1 and 2 are warnings (the tree is still returned).
enum ParseCode {
  kNoError = 0,
  kWarnUnmatchedEndTag = 1,
  kWarnNoTagFound = 2,
  kNoXmlData = 3,
  kMissingStartTagName = 4,
  kMissingEndTagName = 5,
  kUnmatchedEndTag = 6,
  kUnmatchedClearTagEnd = 7,
  kUnexpectedToken = 8,
  kNoElements = 9,
  kFileNotFound = 10,
  kFirstTagNotFound = 11,
  kUnknownCharEntity = 12,
  kCharCodeAbove255 = 13,
  kCharConversion = 14,
  kCannotOpenForWriting = 15,
  kCannotWriteFile = 16,
  kBase64DataSizeNotMultipleOf4 = 17,
  kBase64BadChar = 18,
  kBase64Truncated = 19,
  kBase64BufferTooSmall = 20,
  // Elements nested deeper than kMaxDepth: refused instead of exhausting the
  // stack on hostile input.
  kNestingTooDeep = 21,
};

// Deepest element nesting the parser accepts.
constexpr int kMaxDepth = 256;

struct ParseStatus {
  int code = 0;
  int line = 0;
  int column = 0;
};

// The text of a code; "Unknown" outside the table.
const char* errorText(int code);

struct Attribute {
  plat::String name;
  plat::String value;  // null when the attribute had no "=" value
};

// The fixed marker texts that RawSection::open and close point to. A
// DOCTYPE with an internal subset ends with kDoctypeSubsetClose.
extern const char kCdataOpen[];
extern const char kCdataClose[];
extern const char kDoctypeOpen[];
extern const char kDoctypeClose[];
extern const char kDoctypeSubsetClose[];
extern const char kCommentOpen[];
extern const char kCommentClose[];
extern const char kPreOpen[];
extern const char kPreClose[];

// CDATA, comment, DOCTYPE or PRE block kept verbatim: the bytes between the
// markers.
struct RawSection {
  plat::String value;
  const char* open = nullptr;
  const char* close = nullptr;
};

// Kinds in the order array: entry = index in its own array * 4 + kind.
enum OrderKind { kOrderChild = 0, kOrderText = 2, kOrderRaw = 3 };

class Element;
struct ElementRecord;
struct Item;

// Counted handle to an element record; a default handle is the empty element.
// Copying counts, dropping uncounts; a child handle keeps its record alive
// after the parent is gone (it is then detached).
class Element {
 public:
  Element() noexcept = default;
  Element(const Element& other) noexcept;
  Element(Element&& other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
  Element& operator=(const Element& other) noexcept;
  Element& operator=(Element&& other) noexcept;
  ~Element();

  // Parses a NUL-terminated text. `root` (null or empty: any) picks the
  // element of that name (ignoring case) among the top element or its
  // children. `status` (may be null) receives the code and, for errors and
  // warnings, the line and column (1-based).
  static Element parse(const char* text, const char* root = nullptr, ParseStatus* status = nullptr);

  bool isNull() const noexcept { return !rec_; }
  // Null for the empty element and the nameless document record.
  const char* name() const noexcept;
  bool isDeclaration() const noexcept;
  // The parent, or the empty element.
  Element parent() const noexcept;

  int childCount() const noexcept;
  int textCount() const noexcept;
  int rawSectionCount() const noexcept;
  int attributeCount() const noexcept;

  // Child i in document order, or the empty element.
  Element childAt(int i) const noexcept;
  // First child at or after *position (0 when null) named `name` (ignoring
  // ASCII case); *position becomes its index + 1.
  Element findChild(const char* name, int* position = nullptr) const noexcept;
  int countChildren(const char* name) const noexcept;
  // Value of the first attribute at or after *position named `name`
  // (ignoring case); *position becomes its index + 1. Null when there is
  // none or it has no value.
  const char* attribute(const char* name, int* position = nullptr) const noexcept;

  // Text i, or null.
  const char* textAt(int i) const noexcept;
  // Raw section i, or null.
  const RawSection* rawSectionAt(int i) const noexcept;
  // Attribute i, or null.
  const Attribute* attributeAt(int i) const noexcept;

  // ---- Look-ups (Lookup.cpp); all answer the empty values on the empty
  // element. ----

  // The empty element.
  static Element empty() noexcept { return {}; }
  // Children + attributes + texts + raw sections.
  int itemCount() const noexcept;
  // Name / value of attribute i, or null.
  const char* attributeNameAt(int i) const noexcept;
  const char* attributeValueAt(int i) const noexcept;
  // Attributes first (kind 1), then the content in document order; kind 4
  // past the end.
  Item itemAt(int i) const noexcept;
  // The (j+1)-th child named `name` (ignoring case); j < 0: the last one.
  Element nthChild(const char* name, int j) const noexcept;
  // The value of the (j+1)-th attribute named `name`, or null.
  const char* nthAttribute(const char* name, int j) const noexcept;
  bool hasAttribute(const char* name) const noexcept;
  // The first child at or after *position named `tag` that has an attribute
  // `attrName` and, when `attrValue` is given, that value (all ignoring case);
  // *position becomes its index + 1.
  Element findChildWithAttribute(const char* tag, const char* attrName, const char* attrValue,
                                 int* position = nullptr) const noexcept;
  // Follows the segments of `path` split at `separator` (empty segments are
  // skipped), each the first child of that name. With createMissing a missing
  // child is appended; otherwise the result is the empty element. A null or
  // empty path gives this element.
  Element childByPath(const char* path, bool createMissing = false, char separator = '/');

  // Order-array index of text (raw section, child) i; an i at or above the
  // count means the last one; -1 when there is none.
  int positionOfText(int i) const noexcept;
  int positionOfRawSection(int i) const noexcept;
  int positionOfChild(int i) const noexcept;
  // Order-array index of that very item (compared by address; a null pointer
  // means item 0), or -1.
  int positionOfText(const char* text) const noexcept;
  int positionOfRawSection(const char* value) const noexcept;
  int positionOfRawSection(const RawSection& raw) const noexcept;
  int positionOfChild(const Element& child) const noexcept;
  // Order index of the (j+1)-th child named `name`; a null name counts every
  // child, and then j at or above the count means the last one. -1 for none.
  int positionOfNamedChild(const char* name, int j) const noexcept;

  // ---- Building and changing (Edit.cpp). Each text-storing operation has a
  // copying form (const char*) and an owning form (plat::String&&). On the
  // empty element nothing happens and the empty value is returned. `position`
  // is an order-array index: the new item goes before the item now there;
  // -1 or out of range appends. ----

  // A new record without parent; a null name makes a nameless record.
  static Element createTop(const char* name, bool isDeclaration = false);
  static Element createTop(plat::String&& name, bool isDeclaration = false);
  const char* setName(const char* name);
  const char* setName(plat::String&& name);
  Element addChild(const char* name, bool isDeclaration = false, int position = -1);
  Element addChild(plat::String&& name, bool isDeclaration = false, int position = -1);
  // Makes `child` a child of this element at `position`, taking it from its
  // current parent. The children of a nameless record are moved one after the
  // other instead. Refuses (empty result) to move an element into itself or
  // into one of its descendants. Returns the element moved (for a nameless
  // record the last child moved).
  Element moveChild(const Element& child, int position = -1);
  // A null name adds nothing (null result).
  Attribute* addAttribute(const char* name, const char* value);
  Attribute* addAttribute(plat::String&& name, plat::String&& value);
  // A null text adds nothing.
  const char* addText(const char* text, int position = -1);
  const char* addText(plat::String&& text, int position = -1);
  // Null markers mean kCdataOpen / kCdataClose. The markers are not copied:
  // they must outlive the tree (normally the marker constants above).
  RawSection* addRawSection(const char* value, const char* open = nullptr,
                            const char* close = nullptr, int position = -1);
  RawSection* addRawSection(plat::String&& value, const char* open = nullptr,
                            const char* close = nullptr, int position = -1);
  // Attribute `index`: new value, and new name when given. An index outside
  // the attributes adds one when a name is given.
  Attribute* updateAttribute(const char* value, const char* newName, int index);
  Attribute* updateAttribute(plat::String&& value, plat::String&& newName, int index);
  // The first attribute named `oldName` (ignoring case); when there is none,
  // one is added with the new name, else the old one.
  Attribute* updateAttribute(const char* value, const char* newName, const char* oldName);
  Attribute* updateAttribute(plat::String&& value, plat::String&& newName, const char* oldName);
  // By the old attribute's name; without an old attribute adds `attr`.
  Attribute* updateAttribute(const Attribute& attr, const Attribute* old);
  // Text `index`, or appended when there is no such text.
  const char* updateText(const char* text, int index);
  const char* updateText(plat::String&& text, int index);
  // That text (by address; null: text 0), or appended when not found.
  const char* updateText(const char* text, const char* old);
  const char* updateText(plat::String&& text, const char* old);
  // The value of that raw section (markers kept); when it does not exist a
  // CDATA section is appended.
  RawSection* updateRawSection(const char* value, int index);
  RawSection* updateRawSection(plat::String&& value, int index);
  RawSection* updateRawSection(const char* value, const char* oldValue);
  RawSection* updateRawSection(plat::String&& value, const char* oldValue);
  RawSection* updateRawSection(const char* value, const RawSection& old);
  RawSection* updateRawSection(plat::String&& value, const RawSection& old);
  void removeAttribute(int index);
  // The first attribute of that name (ignoring case).
  void removeAttribute(const char* name);
  void removeAttribute(const Attribute& attr);
  // By address, with its order entry.
  void removeText(const char* text);
  // By value address (null: the first).
  void removeRawSection(const char* value);
  void removeRawSection(const RawSection& raw);
  // Detaches this element and empties its record at once: every other handle
  // to it then sees an empty nameless record.
  void removeSubtree();
  // A new tree with copies of everything, without parent.
  Element deepCopy() const;

  // ---- Text and files (Writer.cpp, XmlFile.cpp); the settings are those of
  // Settings.h. ----

  // The element and its subtree as a new text (release with xml::freeText),
  // with tabs and line feeds when `formatted` and the trim-texts setting is
  // on. Null (and *length 0) for the empty element.
  char* toText(bool formatted, int* length = nullptr) const;
  // 0, kCannotOpenForWriting or kCannotWriteFile. Writes a byte-order mark
  // with the UTF-8 setting and an XML header unless the element starts with
  // a declaration; `encoding` names the header's encoding for the single-byte
  // and multi-byte settings (null: "ISO-8859-1").
  int writeFile(const char* path, const char* encoding = nullptr, bool formatted = true) const;
  // Reads and parses a whole file; kFileNotFound or kNoXmlData (line and
  // column 0) when there is nothing to parse.
  static Element parseFile(const char* path, const char* root = nullptr,
                           ParseStatus* status = nullptr);
  // parseFile after setting the encoding from the file's first bytes; on any
  // non-zero status prints a report on standard output and exits with 255.
  static Element openFileOrExit(const char* path, const char* root = nullptr);

  // The record itself, for the other operations on the tree.
  ElementRecord* record() const noexcept { return rec_; }
  // Takes over the creator's reference of a new record.
  static Element adopt(ElementRecord* rec) noexcept {
    Element e;
    e.rec_ = rec;
    return e;
  }

 private:
  ElementRecord* rec_ = nullptr;
};

// One element. The parent holds one counted reference to each child; the
// parent pointer is not counted.
struct ElementRecord {
  plat::String name;  // as written; null for the document record
  bool isDeclaration = false;
  ElementRecord* parent = nullptr;
  std::vector<Element> children;
  std::vector<plat::String> texts;  // entity-decoded
  std::vector<RawSection> rawSections;
  std::vector<Attribute> attributes;  // document order; names may repeat
  std::vector<int> order;             // see OrderKind
  int refCount = 1;

  ElementRecord() = default;
  ElementRecord(const ElementRecord&) = delete;
  ElementRecord& operator=(const ElementRecord&) = delete;
  // Clears the children's parent pointers and drops their references.
  ~ElementRecord();

  // Removes this record from its parent's children and order arrays (later
  // child entries renumbered) and drops the parent's reference. The caller
  // must hold its own reference.
  void detach() noexcept;
};

// What Element::itemAt finds at an index; only the member of its kind is
// set. The pointers point into the record and stay valid until it changes.
struct Item {
  enum Kind { kChild = 0, kAttribute = 1, kText = 2, kRawSection = 3, kNothing = 4 };
  int kind = kNothing;
  Element child;
  const Attribute* attribute = nullptr;
  const char* text = nullptr;
  const RawSection* rawSection = nullptr;
};

// Reusable buffer for XML character data: & < > " ' become entities.
class Escaper {
 public:
  Escaper() noexcept = default;
  Escaper(const Escaper&) = delete;
  Escaper& operator=(const Escaper&) = delete;
  ~Escaper() { release(); }

  // The escaped text (invalid UTF-8 repaired first; null gives ""), valid
  // until the next call or release().
  const char* escape(const char* text);
  void release() noexcept;
  int size() const noexcept { return size_; }

 private:
  char* data_ = nullptr;
  int size_ = 0;
};

}  // namespace xml
