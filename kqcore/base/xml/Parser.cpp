/*
 * Turns XML text into a tree of counted ElementRecords and implements the Element handle, its
 * basic accessors and the Escaper. Element::parse creates a nameless document record and runs a
 * Parser on it; parseElement pulls tokens from next() and recurses once per child element. The
 * recursion shares the read position, the start of text not yet stored and an end tag still
 * looking for its element. Content goes into separate arrays per kind, while the order array
 * records how they interleave. Afterwards parse drops a needless document record, applies the
 * wanted root name and works out the line and column.
 */
#include "kqcore/base/xml/Parser.h"

#include <cstring>
#include <memory>
#include <utility>

#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {

// RawSection::open and close point at these arrays, and addPendingText recognises a comment by
// comparing the address of kCommentOpen, not its characters.
const char kCdataOpen[] = "<![CDATA[";
const char kCdataClose[] = "]]>";
const char kDoctypeOpen[] = "<!DOCTYPE";
const char kDoctypeClose[] = ">";
const char kDoctypeSubsetClose[] = "]>";
const char kCommentOpen[] = "<!--";
const char kCommentClose[] = "-->";
const char kPreOpen[] = "<PRE>";
const char kPreClose[] = "</PRE>";

namespace {

// Indexed by ParseCode, so a new code needs its text at the same position: entry 21 belongs to
// kNestingTooDeep.
const char* const kCodeTexts[] = {
    "No error",
    "Warning: Unmatched end tag",
    "Warning: No XML tag found",
    "Error: No XML data",
    "Error: Missing start tag name",
    "Error: Missing end tag name",
    "Error: Unmatched end tag",
    "Error: Unmatched clear tag end",
    "Error: Unexpected token found",
    "Error: No elements found",
    "Error: File not found",
    "Error: First Tag not found",
    "Error: Unknown character entity",
    "Error: Character code above 255 is forbidden in MultiByte char mode.",
    "Error: unable to convert between WideChar and MultiByte chars",
    "Error: unable to open file for writing",
    "Error: cannot write into file",
    "Warning: Base64-string length is not a multiple of 4",
    "Error: Base64-string contains an illegal character",
    "Warning: Base64-string is truncated",
    "Error: Base64 decode output buffer is too small",
    "Error: Nesting too deep",
};

struct Marker {
  const char* open;
  const char* close;
};
// The position in this table becomes Token::marker, and kDoctypeMarker must stay the index of the
// DOCTYPE row. The opening markers are compared with case, so "<pre>" is an ordinary tag.
const Marker kMarkers[] = {
    {kCdataOpen, kCdataClose},
    {kDoctypeOpen, kDoctypeClose},
    {kCommentOpen, kCommentClose},
    {kPreOpen, kPreClose},
};
constexpr int kDoctypeMarker = 1;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads n bytes from both sides without looking for a NUL, so the caller must know that many
// exist.
bool equalNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Character length by the lead byte; continuation bytes are not checked, but
// a step never passes a NUL.
const char* nextChar(const char* p) {
  // Bytes that cannot lead a sequence count as one character. The lead E2 asks for three bytes,
  // but if a NUL follows the second, the step is just two.
  auto c = static_cast<unsigned char>(*p);
  if (!c) return p;
  int n = c < 0xC2 || c >= 0xF5 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  const char* q = p + 1;
  for (int i = 1; i < n && *q; i++) q++;
  return q;
}

enum class Tok {
  End,
  Quoted,
  ShortClose,
  Equals,
  TagClose,
  Raw,
  DeclOpen,
  EndTagOpen,
  TagOpen,
  Word
};

// Points into the source text and is not NUL-terminated; len must be used. A Quoted token includes
// both quotes, and marker is -1 except for Raw.
struct Token {
  Tok type;
  const char* start;
  int len;
  int marker;
};

// Where parseElement stands: before an attribute name, after one, after its "=", or behind the
// tag's ">".
enum class State { AttrName, AfterAttrName, AttrValue, Content };

class Parser {
 public:
  // Pending text starts at the beginning, so characters before the first tag become a text of the
  // document record.
  explicit Parser(const char* text) : pos_(text), pendingText_(text) {}

  // Parses the content of `e` (in the tag when `inTag`); true when the
  // element was closed, false at an error or at the end of the text.
  bool parseElement(ElementRecord* e, bool inTag, int depth);

  int code() const noexcept { return code_; }
  const char* pos() const noexcept { return pos_; }
  const char* unmatchedPos() const noexcept { return unmatchedPos_; }

 private:
  Token next();
  // Leaves pos_ alone, since parse reports the error at that place.
  bool fail(int code) {
    code_ = code;
    return false;
  }
  bool finish(ElementRecord* e);
  // True for a declaration that is not directly below the document record. In
  // "<?xml?><a><?b?></a>" the record xml stays open and receives a, while b closes at its ">".
  bool closesOnTagClose(const ElementRecord* e) const {
    return e->isDeclaration && e->parent && e->parent->parent;
  }
  static bool matchesEndTag(const ElementRecord* e, const char* endName);
  static void addAttribute(ElementRecord* e, const char* name, int len);
  bool addPendingText(ElementRecord* e, const char* end);
  bool readRawSection(ElementRecord* e, int marker);
  bool decode(const char* text, int len, plat::String& out);

  const char* pos_;
  // Start of character data not yet stored, or null once it has been stored. It is shared by the
  // recursion levels, so text behind a child's end goes to the element that continues.
  const char* pendingText_;
  int code_ = kNoError;
  const char* unmatchedPos_ = nullptr;
  // An end tag that did not match the element it was read in; a non-zero pendingEndLen_ means it
  // is still looking for the element it closes.
  const char* pendingEnd_ = nullptr;
  int pendingEndLen_ = 0;
};

Token Parser::next() {
  while (isSpace(*pos_)) pos_++;
  Token t{Tok::End, pos_, 0, -1};
  char c = *pos_;
  // The position stays on the NUL, so further calls keep returning End.
  if (!c) return t;
  auto single = [&](Tok type, int len) {
    t.type = type;
    t.len = len;
    pos_ += len;
    return t;
  };
  // A quoted run ends at its own quote character. Stopping at "<" keeps a stray quote in character
  // data from swallowing the tags after it.
  if (c == '"' || c == '\'') {
    const char* p = pos_ + 1;
    while (*p && *p != c && *p != '<') p = nextChar(p);
    if (*p == c) return single(Tok::Quoted, int(p + 1 - pos_));
    // Unterminated: read again from the quote as a word.
  } else if (c == '/' && pos_[1] == '>') {
    return single(Tok::ShortClose, 2);
  } else if (c == '=') {
    return single(Tok::Equals, 1);
  } else if (c == '>') {
    return single(Tok::TagClose, 1);
  } else if (c == '<') {
    // The markers must be tried before the plain "<", which would otherwise take "<!--" for a
    // start tag.
    for (int i = 0; i < int(std::size(kMarkers)); i++) {
      size_t n = std::strlen(kMarkers[i].open);
      if (std::strncmp(pos_, kMarkers[i].open, n) == 0) {
        t.marker = i;
        return single(Tok::Raw, int(n));
      }
    }
    if (pos_[1] == '?') return single(Tok::DeclOpen, 2);
    if (pos_[1] == '/') return single(Tok::EndTagOpen, 2);
    return single(Tok::TagOpen, 1);
  }
  // The first character is known not to end a word, so the token has at least one byte and the
  // parser advances.
  const char* p = pos_;
  while (*p && !isSpace(*p) && *p != '<' && *p != '=' && *p != '>' && !(*p == '/' && p[1] == '>'))
    p = nextChar(p);
  t.type = Tok::Word;
  t.len = int(p - pos_);
  pos_ = isSpace(*p) ? p + 1 : p;
  return t;
}

// Gives back spare vector capacity once the element is complete, and returns true so that callers
// can end with it.
bool Parser::finish(ElementRecord* e) {
  e->children.shrink_to_fit();
  e->texts.shrink_to_fit();
  e->rawSections.shrink_to_fit();
  e->attributes.shrink_to_fit();
  e->order.shrink_to_fit();
  return true;
}

// endName points into the source text, where no NUL follows the name, so nameMatches does the
// comparison; its result 0 counts as a match.
bool Parser::matchesEndTag(const ElementRecord* e, const char* endName) {
  return nameMatches(e->name, endName) == 0;
}

void Parser::addAttribute(ElementRecord* e, const char* name, int len) {
  // A lone "?" before ">" arrives here shortened to length 0 and is dropped. Attributes added here
  // keep a null value.
  if (len <= 0) return;
  Attribute a;
  a.name = plat::strDup(name, len);
  e->attributes.push_back(std::move(a));
}

// A state machine for one element, with a recursive call for each child. A false result from a
// child is passed straight up, which ends the whole parse.
bool Parser::parseElement(ElementRecord* e, bool inTag, int depth) {
  State state = inTag ? State::AttrName : State::Content;
  const char* attrName = nullptr;
  int attrLen = 0;
  for (;;) {
    Token t = next();
    switch (state) {
      case State::AfterAttrName:
        // The "?" of "?>" never becomes an attribute.
        if (e->isDeclaration && attrLen > 0 && attrName[attrLen - 1] == '?') attrLen--;
        // Another word shows that the previous name has no value: in <a b c="1">, b is stored when
        // c is read, and c then waits for its "=".
        if (t.type == Tok::Word) {
          addAttribute(e, attrName, attrLen);
          attrName = t.start;
          attrLen = t.len;
          continue;
        }
        if (t.type == Tok::Equals) {
          state = State::AttrValue;
          continue;
        }
        if (t.type != Tok::TagClose && t.type != Tok::ShortClose) return fail(kUnexpectedToken);
        addAttribute(e, attrName, attrLen);
        [[fallthrough]];
      case State::AttrName:
        if (t.type == Tok::Word) {
          attrName = t.start;
          attrLen = t.len;
          state = State::AfterAttrName;
          continue;
        }
        if (t.type == Tok::TagClose || t.type == Tok::ShortClose) {
          // Text starts behind the ">". After "/>" the element is finished, and its parent picks
          // up this pointer.
          pendingText_ = pos_;
          if (t.type == Tok::ShortClose || closesOnTagClose(e)) return finish(e);
          state = State::Content;
          continue;
        }
        return fail(kUnexpectedToken);

      case State::AttrValue: {
        const char* v = t.start;
        int len = t.len;
        // The quotes are cut off here: "ab" has length 4 and becomes the 2 bytes between them.
        if (t.type == Tok::Quoted) {
          v++;
          len -= 2;
        } else if (t.type == Tok::Word) {
          // In an unquoted value such as <?x a=1?> the word is "1?", so the closing "?" is
          // removed.
          if (e->isDeclaration && v[len - 1] == '?') len--;
        } else {
          return fail(kUnexpectedToken);
        }
        Attribute a;
        a.name = plat::strDup(attrName, attrLen);
        if (!decode(v, len, a.value)) return false;
        e->attributes.push_back(std::move(a));
        state = State::AttrName;
        continue;
      }

      case State::Content:
        switch (t.type) {
          case Tok::TagOpen:
          case Tok::DeclOpen: {
            if (!addPendingText(e, t.start)) return false;
            Token name = next();
            if (name.type != Tok::Word) return fail(kMissingStartTagName);
            // The document record has depth 0, so 256 nested elements are accepted and the 257th
            // is refused.
            if (depth >= kMaxDepth) return fail(kNestingTooDeep);
            auto* child = new ElementRecord;
            child->name = plat::strDup(name.start, name.len);
            child->isDeclaration = t.type == Tok::DeclOpen;
            child->parent = e;
            // The entry uses the size before the push, which is the new child's index: the second
            // child gets 1 * 4 + 0 = 4. Linking the child before parsing it lets the tree own the
            // record even if parsing fails.
            e->order.push_back(int(e->children.size()) * 4 + kOrderChild);
            e->children.push_back(Element::adopt(child));
            if (!parseElement(child, true, depth + 1)) return false;
            // The child was ended by a tag of another name. In <a><b><c></a> the tag is met in c,
            // b finishes without a match and a clears it. If it reaches the nameless document
            // record this way, it is an error.
            if (pendingEndLen_) {
              if (matchesEndTag(e, pendingEnd_)) {
                pendingEndLen_ = 0;
                return finish(e);
              }
              if (e->name.isNull()) return fail(kUnmatchedEndTag);
              return finish(e);
            }
            continue;
          }
          case Tok::EndTagOpen: {
            if (!addPendingText(e, t.start)) return false;
            Token name = next();
            if (name.type != Tok::Word) return fail(kMissingEndTagName);
            // White space before the ">" is allowed, because next() skips it.
            if (next().type != Tok::TagClose) return fail(kMissingEndTagName);
            pendingText_ = pos_;
            if (!matchesEndTag(e, name.start)) {
              // The parent decides whether this tag closes it.
              code_ = kWarnUnmatchedEndTag;
              unmatchedPos_ = pos_;
              pendingEnd_ = name.start;
              pendingEndLen_ = name.len;
            }
            return finish(e);
          }
          case Tok::Raw:
            if (!addPendingText(e, t.start)) return false;
            if (!readRawSection(e, t.marker)) return false;
            pendingText_ = pos_;
            continue;
          case Tok::End:
            // Input may end inside a declaration or the document record. Elsewhere the end tag is
            // missing, and the innermost open element records the warning, since its parents
            // return at once.
            if (!e->isDeclaration && e->parent) {
              code_ = kWarnUnmatchedEndTag;
              unmatchedPos_ = pos_;
            }
            // Done after setting the warning, so a bad entity in the last text replaces it with
            // the error code.
            addPendingText(e, pos_);
            return false;
          default:
            // Character data, collected by the pending text.
            continue;
        }
    }
  }
}

// Stores the text from pendingText_ up to end, with white space trimmed on both sides. Text of
// nothing but white space leaves no entry.
bool Parser::addPendingText(ElementRecord* e, const char* end) {
  if (!pendingText_) return true;
  const char* s = pendingText_;
  while (s < end && isSpace(*s)) s++;
  while (end > s && isSpace(end[-1])) end--;
  if (s == end) return true;
  plat::String text;
  if (!decode(s, int(end - s), text)) return false;
  pendingText_ = nullptr;
  size_t n = e->order.size();
  // For "a<!--c-->b" the order array holds 2 (text 0) and 3 (raw section 0) when "b" arrives. The
  // comment goes away and text 0 becomes "ab"; spaces beside the comment have already been
  // trimmed.
  if (n >= 2 && (e->order[n - 1] & 3) == kOrderRaw && (e->order[n - 2] & 3) == kOrderText &&
      e->rawSections[size_t(e->order[n - 1] >> 2)].open == kCommentOpen) {
    // A comment splitting a text is dropped and the two parts joined.
    e->rawSections.erase(e->rawSections.begin() + (e->order[n - 1] >> 2));
    e->order.pop_back();
    plat::String& prev = e->texts[size_t(e->order[n - 2] >> 2)];
    int a = prev.length();
    int b = text.length();
    auto* joined = new char[size_t(a + b + 1)];
    std::memcpy(joined, prev.get(), size_t(a));
    // The extra byte copies the terminating NUL. Both parts must be copied before reset replaces
    // the old text.
    std::memcpy(joined + a, text.get(), size_t(b) + 1);
    prev.reset(joined);
    return true;
  }
  e->order.push_back(int(e->texts.size()) * 4 + kOrderText);
  e->texts.push_back(std::move(text));
  return true;
}

bool Parser::readRawSection(ElementRecord* e, int marker) {
  const char* close = kMarkers[marker].close;
  // If "<" comes before the first ">", the DOCTYPE has an internal subset whose declarations
  // contain ">" themselves, so the search has to be for "]>".
  if (marker == kDoctypeMarker) {
    const char* p = pos_;
    while (*p && *p != '>' && *p != '<') p++;
    if (*p == '<') close = kDoctypeSubsetClose;
  }
  const char* end = std::strstr(pos_, close);
  if (!end) return fail(kUnmatchedClearTagEnd);
  const char* start = pos_;
  pos_ = end + std::strlen(close);
  // An empty block is consumed but leaves no raw section.
  if (end == start) return true;
  RawSection r;
  r.value = plat::strDup(start, int(end - start));
  r.open = kMarkers[marker].open;
  r.close = close;
  e->order.push_back(int(e->rawSections.size()) * 4 + kOrderRaw);
  e->rawSections.push_back(std::move(r));
  return true;
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

// Resolves references in len bytes of text. On failure it sets the code and leaves out untouched;
// on success out takes over the new buffer.
bool Parser::decode(const char* text, int len, plat::String& out) {
  struct Entity {
    const char* text;
    int len;
    char ch;
  };
  static const Entity kEntities[] = {
      {"&amp;", 5, '&'},  {"&lt;", 4, '<'},    {"&gt;", 4, '>'},
      {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
  };
  // The decoded text is never longer than the source: the shortest reference
  // giving two UTF-8 bytes ("&#128;") takes six.
  std::unique_ptr<char[]> buf(new char[size_t(len) + 1]);
  char* o = buf.get();
  const char* p = text;
  const char* end = text + len;
  while (p < end) {
    if (*p != '&') {
      const char* q = nextChar(p);
      // A sequence cut off by the end of the range, or a NUL inside it, takes the remaining bytes
      // as they are, so p still advances and stays within end.
      if (q > end || q == p) q = end;
      while (p < q) *o++ = *p++;
      continue;
    }
    int rest = int(end - p);
    bool named = false;
    for (const Entity& ent : kEntities) {
      if (rest >= ent.len && equalNoCase(p, ent.text, size_t(ent.len))) {
        *o++ = ent.ch;
        p += ent.len;
        named = true;
        break;
      }
    }
    if (named) continue;
    // An & that begins neither a named entity of the table nor a "&#" is an error, so a bare & is
    // refused.
    if (rest < 2 || p[1] != '#') return fail(kUnknownCharEntity);
    const char* q = p + 2;
    int base = 10;
    if (q < end && (*q == 'x' || *q == 'X')) {
      base = 16;
      q++;
    }
    unsigned value = 0;
    int digits = 0;
    for (; q < end && *q && *q != ';'; q++, digits++) {
      int d = digitValue(*q, base);
      if (d < 0) return fail(kUnknownCharEntity);
      // The value stops growing at 256 or more, so long digit strings cannot overflow, yet their
      // digits are still checked. "&#x41;" gives 4 * 16 + 1 = 65, and "&#3000;" stays at 300.
      if (value < 256) value = value * unsigned(base) + unsigned(d);
    }
    // A reference to NUL would cut the text short.
    if (q >= end || *q != ';' || !digits || !value) return fail(kUnknownCharEntity);
    // Tested after the syntax, so a malformed reference reports kUnknownCharEntity even when its
    // number is large.
    if (value > 255) return fail(kCharCodeAbove255);
    // Texts are UTF-8: the character, not the raw byte.
    if (value < 0x80) {
      *o++ = char(value);
    } else {
      plat::utf8Encode(int(value), &o);
    }
    p = q + 1;
  }
  *o = '\0';
  out.reset(buf.release());
  return true;
}

void computeLineColumn(const char* text, const char* pos, ParseStatus* status) {
  int line = 1;
  int column = 1;
  for (const char* p = text; p < pos && *p; p = nextChar(p)) {
    if (*p == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  status->line = line;
  status->column = column;
}

}  // namespace

const char* errorText(int code) {
  if (code < 0 || code >= int(std::size(kCodeTexts))) return "Unknown";
  return kCodeTexts[code];
}

// ---- Element ----

Element::Element(const Element& other) noexcept : rec_(other.rec_) {
  if (rec_) rec_->refCount++;
}

Element& Element::operator=(const Element& other) noexcept {
  // Counting the new record first keeps it alive when both handles share it or when it hangs below
  // the old one. The old record goes last, because its deletion may destroy other itself.
  if (other.rec_) other.rec_->refCount++;
  ElementRecord* old = rec_;
  rec_ = other.rec_;
  if (old && --old->refCount == 0) delete old;
  return *this;
}

Element& Element::operator=(Element&& other) noexcept {
  // Without this test a self-move would null the handle and lose its reference.
  if (this != &other) {
    ElementRecord* old = rec_;
    rec_ = other.rec_;
    other.rec_ = nullptr;
    if (old && --old->refCount == 0) delete old;
  }
  return *this;
}

Element::~Element() {
  if (rec_ && --rec_->refCount == 0) delete rec_;
}

ElementRecord::~ElementRecord() {
  // The parent pointer is not counted, so children kept alive by other handles must not go on
  // pointing to this record.
  for (Element& c : children)
    if (c.record()) c.record()->parent = nullptr;
  children.clear();
}

void ElementRecord::detach() noexcept {
  ElementRecord* p = parent;
  if (!p) return;
  parent = nullptr;
  int index = -1;
  for (size_t i = 0; i < p->children.size(); i++)
    if (p->children[i].record() == this) index = int(i);
  if (index < 0) return;
  // The entry must go before the renumbering. When child 1 (entry 4) is removed, child 2 changes
  // from 8 to 4 and would otherwise be confused with it.
  for (size_t i = 0; i < p->order.size(); i++) {
    if (p->order[i] == index * 4 + kOrderChild) {
      p->order.erase(p->order.begin() + long(i));
      break;
    }
  }
  for (int& v : p->order)
    if ((v & 3) == kOrderChild && (v >> 2) > index) v -= 4;
  // Drops the parent's reference, so it comes after the work on the arrays.
  p->children.erase(p->children.begin() + index);
}

Element Element::parse(const char* text, const char* root, ParseStatus* status) {
  if (!text) {
    if (status) *status = {kNoElements, 0, 0};
    return {};
  }
  Element result = adopt(new ElementRecord);
  Parser parser(text);
  // The result is not needed: false is also the normal outcome at the end of the text, and
  // parser.code() tells the cases apart.
  parser.parseElement(result.rec_, false, 0);
  int code = parser.code();
  ElementRecord* doc = result.rec_;
  // Replaces no error or the unmatched-tag warning; a real error keeps its code.
  if (doc->children.empty() && code <= kWarnUnmatchedEndTag) code = kWarnNoTagFound;
  const char* errorPos = code == kWarnUnmatchedEndTag ? parser.unmatchedPos() : parser.pos();

  if (doc->children.size() == 1 && doc->texts.empty() && doc->rawSections.empty() &&
      doc->attributes.empty()) {
    // Dropping the document record detaches its only child.
    Element child = doc->children[0];
    // The extra handle child keeps the record alive while the document record is deleted. The
    // returned element then has no parent.
    result = std::move(child);
  }
  // Codes above 2 are errors and discard the whole tree; the two warnings keep it.
  if (code > kWarnNoTagFound) result = Element();

  if (!result.isNull() && root && *root && !nameEquals(result.name(), root)) {
    // Searches one level below the top. The element found is returned as a parentless tree, unless
    // another handle holds the old top.
    Element found = result.findChild(root);
    if (found.isNull()) {
      if (status) *status = {kFirstTagNotFound, 0, 0};
      return {};
    }
    result = std::move(found);
  }

  if (status) {
    status->code = code;
    if (code == kNoElements || code == kFirstTagNotFound) {
      status->line = status->column = 0;
    } else if (code != kNoError) {
      computeLineColumn(text, errorPos, status);
    }
  }
  return result;
}

const char* Element::name() const noexcept {
  return rec_ ? rec_->name.get() : nullptr;
}

bool Element::isDeclaration() const noexcept {
  return rec_ && rec_->isDeclaration;
}

Element Element::parent() const noexcept {
  if (!rec_ || !rec_->parent) return {};
  // adopt does not count, so the reference for the new handle is added first.
  rec_->parent->refCount++;
  return adopt(rec_->parent);
}

int Element::childCount() const noexcept {
  return rec_ ? int(rec_->children.size()) : 0;
}
int Element::textCount() const noexcept {
  return rec_ ? int(rec_->texts.size()) : 0;
}
int Element::rawSectionCount() const noexcept {
  return rec_ ? int(rec_->rawSections.size()) : 0;
}
int Element::attributeCount() const noexcept {
  return rec_ ? int(rec_->attributes.size()) : 0;
}

Element Element::childAt(int i) const noexcept {
  if (i < 0 || i >= childCount()) return {};
  return rec_->children[size_t(i)];
}

// Passing the same position again continues the search: for children x, y, x the name x sets it to
// 1 and then 3. Without a match it stays unchanged.
Element Element::findChild(const char* name, int* position) const noexcept {
  int n = childCount();
  for (int i = position && *position > 0 ? *position : 0; i < n; i++) {
    const Element& c = rec_->children[size_t(i)];
    if (nameEquals(c.name(), name)) {
      if (position) *position = i + 1;
      return c;
    }
  }
  return {};
}

int Element::countChildren(const char* name) const noexcept {
  int count = 0;
  for (int i = 0; i < childCount(); i++)
    if (nameEquals(rec_->children[size_t(i)].name(), name)) count++;
  return count;
}

const char* Element::attribute(const char* name, int* position) const noexcept {
  int n = attributeCount();
  for (int i = position && *position > 0 ? *position : 0; i < n; i++) {
    const Attribute& a = rec_->attributes[size_t(i)];
    if (nameEquals(a.name, name)) {
      // Advances even when the value is null, which lets a caller tell a valueless attribute from
      // a missing one.
      if (position) *position = i + 1;
      return a.value;
    }
  }
  return nullptr;
}

const char* Element::textAt(int i) const noexcept {
  return i >= 0 && i < textCount() ? rec_->texts[size_t(i)].get() : nullptr;
}

// The pointer leads into a vector, so adding or removing raw sections can invalidate it;
// attributeAt has the same limit for attributes.
const RawSection* Element::rawSectionAt(int i) const noexcept {
  return i >= 0 && i < rawSectionCount() ? &rec_->rawSections[size_t(i)] : nullptr;
}

const Attribute* Element::attributeAt(int i) const noexcept {
  return i >= 0 && i < attributeCount() ? &rec_->attributes[size_t(i)] : nullptr;
}

// ---- Escaper ----

const char* Escaper::escape(const char* text) {
  // Declared outside the block because text may point into it until the copy loop is done.
  plat::String repaired;
  if (text && !plat::isValidUtf8(text)) {
    repaired = plat::fixUtf8(text);
    text = repaired.get();
  }
  int len = escapedLength(text);
  // The buffer is reused when the text and its NUL fit. "a<b" needs 1 + 4 + 1 = 6 characters, so a
  // size of 6 is one too small and 7 are allocated. escapedLength must agree with the entities
  // written below.
  if (size_ <= len) {
    release();
    data_ = new char[size_t(len) + 1];
    size_ = len + 1;
  }
  char* o = data_;
  auto put = [&o](const char* s) {
    while (*s) *o++ = *s++;
  };
  for (const char* p = text; p && *p; p++) {
    switch (*p) {
      case '&':
        put("&amp;");
        break;
      case '<':
        put("&lt;");
        break;
      case '>':
        put("&gt;");
        break;
      case '"':
        put("&quot;");
        break;
      case '\'':
        put("&apos;");
        break;
      // Bytes of multi-byte UTF-8 characters are above 7F and match no case, so they are copied
      // unchanged.
      default:
        *o++ = *p;
    }
  }
  *o = '\0';
  return data_;
}

void Escaper::release() noexcept {
  delete[] data_;
  data_ = nullptr;
  // The size must return to 0 with the pointer, or the next escape would write through null.
  size_ = 0;
}

}  // namespace xml
