// Element::toText: the element tree back into XML text.
#include <cstring>
#include <string>

#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/Settings.h"

namespace xml {

namespace {

// Appends one element tree to a string by recursion: element writes the tags and content walks the
// children, which calls element again. Without formatting, indent and newline add nothing, so both
// layouts share the same code.
class Writer {
 public:
  // Formatting puts tabs and line breaks around texts, and a later parse removes them only if
  // texts are trimmed.
  explicit Writer(bool formatted) : formatted_(formatted && parserSettings().trimTexts) {}

  void element(const ElementRecord* e, int level);
  std::string& out() { return out_; }

 private:
  void indent(int level) {
    if (formatted_) out_.append(size_t(level), '\t');
  }
  void newline() {
    if (formatted_) out_ += '\n';
  }
  void escaped(const char* text);
  void attributes(const ElementRecord* e);
  void content(const ElementRecord* e, int childLevel, int level);

  bool formatted_;
  std::string out_;
};

void Writer::escaped(const char* text) {
  for (const char* p = text; p && *p;) {
    switch (*p) {
      case '&':
        out_ += "&amp;";
        break;
      case '<':
        out_ += "&lt;";
        break;
      case '>':
        out_ += "&gt;";
        break;
      case '"':
        out_ += "&quot;";
        break;
      case '\'':
        out_ += "&apos;";
        break;
      default: {
        // A multi-byte character goes as a whole; a NUL inside ends it.
        int n = characterLength(static_cast<unsigned char>(*p));
        int k = 0;
        while (k < n && p[k]) k++;
        out_.append(p, size_t(k));
        p += k;
        // Skips the p++ below, since p has already moved past the whole character.
        continue;
      }
    }
    p++;
  }
}

void Writer::attributes(const ElementRecord* e) {
  for (const Attribute& a : e->attributes) {
    if (a.name.empty()) continue;
    out_ += ' ';
    out_ += a.name.get();
    // A null value writes the bare name, while an empty one still writes a pair of quotes.
    if (a.value.isNull()) continue;
    out_ += "=\"";
    escaped(a.value);
    out_ += '"';
  }
}

// Follows the order list, so texts, children and raw sections come out interleaved as stored.
// Child elements use childLevel, texts and raw sections level + 1; the two differ for nodes whose
// children are not indented.
void Writer::content(const ElementRecord* e, int childLevel, int level) {
  for (int entry : e->order) {
    size_t index = size_t(entry >> 2);
    switch (entry & 3) {
      case kOrderChild:
        element(e->children[index].record(), childLevel);
        break;
      case kOrderText: {
        const plat::String& t = e->texts[index];
        // An empty text would otherwise leave a line of bare tabs in formatted output.
        if (t.empty()) break;
        indent(level + 1);
        escaped(t);
        newline();
        break;
      }
      case kOrderRaw: {
        const RawSection& r = e->rawSections[index];
        indent(level + 1);
        // Raw sections are copied unescaped, as escaping would turn the <b> inside a CDATA section
        // into different content.
        if (r.open) out_ += r.open;
        if (!r.value.isNull()) out_ += r.value.get();
        if (r.close) out_ += r.close;
        newline();
        break;
      }
      default:
        break;
    }
  }
}

void Writer::element(const ElementRecord* e, int level) {
  if (e->name.isNull()) {
    content(e, level, level);
    return;
  }
  // A declaration has no end tag; what it holds is written after it at the same level.
  if (e->isDeclaration) {
    indent(level);
    out_ += "<?";
    out_ += e->name.get();
    attributes(e);
    out_ += "?>";
    newline();
    content(e, level, level);
    return;
  }
  indent(level);
  out_ += '<';
  out_ += e->name.get();
  attributes(e);
  if (e->order.empty()) {
    out_ += "/>";
    newline();
    return;
  }
  // A lone text stays on the line of its tags, as in <a>t</a>, instead of spreading over three
  // lines.
  if (e->order.size() == 1 && (e->order[0] & 3) == kOrderText) {
    out_ += '>';
    escaped(e->texts[size_t(e->order[0] >> 2)]);
    out_ += "</";
    out_ += e->name.get();
    out_ += '>';
    newline();
    return;
  }
  out_ += '>';
  newline();
  content(e, level + 1, level);
  indent(level);
  out_ += "</";
  out_ += e->name.get();
  out_ += '>';
  newline();
}

}  // namespace

char* Element::toText(bool formatted, int* length) const {
  if (length) *length = 0;
  if (!rec_) return nullptr;
  Writer w(formatted);
  w.element(rec_, 0);
  std::string& s = w.out();
  // The caller owns this array and frees it with freeText, which uses the matching delete[]. The
  // reported length leaves out the NUL.
  auto* text = new char[s.size() + 1];
  std::memcpy(text, s.c_str(), s.size() + 1);
  if (length) *length = int(s.size());
  return text;
}

}  // namespace xml
