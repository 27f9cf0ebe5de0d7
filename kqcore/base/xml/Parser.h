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
