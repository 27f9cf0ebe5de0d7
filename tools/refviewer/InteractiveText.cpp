/*
 * Answers a server's interactive text prompts without a user. For each prompt message,
 * handleMessage reads the elements, reports them as text lines, picks answers and returns the
 * encoded response, which writeAnswer then puts on the stream. Scripted rounds are used up first,
 * one per prompt; after that, answers come from a pool matched by element id. The round counter
 * ties the reported prompt lines to the answer line.
 */
#include "tools/refviewer/InteractiveText.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

constexpr int kPrompt = 0;
constexpr int kComplete = 1;

// readBytes copies only when the bytes are not all in the window.
std::string takeBytes(rdr::InStream& in, int n) {
  std::string s(size_t(n), '\0');
  if (n) {
    const uint8_t* p = in.readBytes(s.data(), n);
    // A pointer to somewhere else means the bytes are still in the stream's own buffer and have to
    // be copied out.
    if (p != reinterpret_cast<const uint8_t*>(s.data()))
      s.assign(reinterpret_cast<const char*>(p), size_t(n));
  }
  return s;
}

std::string text32(rdr::InStream& in, uint32_t limit, const char* what) {
  uint32_t len = in.readU32();
  // Checked before the string is allocated, so a huge length from the wire costs no memory and the
  // cast to int stays in range.
  if (len > limit) protocolError("%s of %u bytes in a prompt", what, unsigned(len));
  return takeBytes(in, int(len));
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as control characters. As it is they pass unchanged, while a newline becomes \x0A.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      q += hex;
    } else {
      q += char(c);
    }
  }
  return q + "\"";
}

bool isNumber(const std::string& s) {
  // Needed because strtol leaves end at the terminator for an empty string, which would otherwise
  // pass as a number.
  if (s.empty()) return false;
  char* end = nullptr;
  strtol(s.c_str(), &end, 10);
  return *end == '\0';
}

// Turns %XX into one byte, so "a%20b" gives "a b"; script answers need this because they are split
// at whitespace. ok is written only on failure, so the caller must set it to true first.
std::string unescape(const std::string& s, bool* ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie within the string, so a value ending in "%4" is refused.
    if (i + 2 >= s.size()) {
      *ok = false;
      return out;
    }
    char hex[3] = {s[i + 1], s[i + 2], 0};
    char* end = nullptr;
    long v = strtol(hex, &end, 16);
    if (*end != '\0') {
      *ok = false;
      return out;
    }
    out += char(v);
    i += 2;
  }
  return out;
}

// "ID=VALUE" or "ID:T=VALUE".
bool parseAnswer(const std::string& form, bool escaped, ItAnswer* a) {
  // The first '=' splits the form, so the value may contain more of them: "x:t=a=b" has id x, type
  // t and value "a=b". An id cannot contain a colon, since what follows the first one must be
  // exactly b, n or t.
  size_t eq = form.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  std::string key = form.substr(0, eq);
  a->type = 0;
  size_t colon = key.find(':');
  if (colon != std::string::npos) {
    std::string t = key.substr(colon + 1);
    if (t != "b" && t != "n" && t != "t") return false;
    a->type = t[0];
    key.resize(colon);
  }
  if (key.empty()) return false;
  a->id = key;
  bool ok = true;
  a->value = escaped ? unescape(form.substr(eq + 1), &ok) : form.substr(eq + 1);
  if (a->type == 'n' && !isNumber(a->value)) return false;
  return ok;
}

// The pointer refers into the prompt and lasts no longer than its elements. Null is a normal
// result, as a script may name an id the prompt lacks.
const ItElement* findElement(const ItPrompt& p, const std::string& id) {
  for (const ItElement& e : p.elements)
    if (e.id == id) return &e;
  return nullptr;
}

// A type given in the answer wins. Otherwise the element decides, and for a choice (code 2) the
// value does too: "3" goes as a number, "blue" as text.
char typeFor(const ItAnswer& a, const ItElement* e) {
  if (a.type) return a.type;
  if (!e) return 't';
  switch (e->code) {
    case 2:
      return isNumber(a.value) ? 'n' : 't';
    case 3:
      return 'n';
    case 4:
      return 'b';
    default:
      return 't';
  }
}

}  // namespace

ItPrompt readItPrompt(rdr::InStream& in) {
  ItPrompt p;
  int count = in.readU16();
  for (int i = 0; i < count; i++) {
    ItElement e;
    e.code = in.readU8();
    e.id = takeBytes(in, in.readU8());
    e.condition = text32(in, 8192, "condition");
    e.auxiliary = text32(in, 8192, "auxiliary text");
    switch (e.code) {
      case 1:
        e.label = text32(in, 1024, "label");
        e.echo = in.readU8() != 0;
        e.extraLabel = text32(in, 1024, "extra label");
        e.value = text32(in, 4096, "value");
        break;
      case 2:
      case 3: {
        e.label = text32(in, 1024, "label");
        int n = in.readU16();
        for (int k = 0; k < n; k++) e.items.push_back(text32(in, 1024, "item"));
        // Only a choice has this byte, and it sits before the selection; reading it for a list
        // would shift everything after it.
        if (e.code == 2) e.allowOther = in.readU8() != 0;
        // The cast makes the index signed: 0xFFFFFFFF reads as -1.
        e.selected = int32_t(in.readU32());
        break;
      }
      case 4:
        e.label = text32(in, 10240, "label");
        e.checked = in.readU8() != 0;
        break;
      case 5:
        e.text = text32(in, 10240, "message");
        break;
      default:
        // The layout of an unknown code is not known, so it cannot be skipped. Stopping here also
        // keeps codes within 1 to 5, which describeItPrompt relies on to index its names.
        protocolError("prompt element code %d", e.code);
    }
    p.elements.push_back(std::move(e));
  }
  p.condition = text32(in, 8192, "prompt condition");
  p.multiline = in.readU8() != 0;
  return p;
}

std::string describeItPrompt(const ItPrompt& p, int round) {
  std::ostringstream o;
  o << "itprompt " << round << " elements " << p.elements.size() << " multiline "
    << (p.multiline ? 1 : 0) << " condition " << quoted(p.condition) << "\n";
  static const char* const kNames[] = {"?", "edit", "choice", "list", "check", "message"};
  for (const ItElement& e : p.elements) {
    o << "itelement " << round << ' ' << kNames[e.code] << ' ' << e.id;
    switch (e.code) {
      case 1:
        o << " label " << quoted(e.label) << " echo " << (e.echo ? 1 : 0) << " extra "
          << quoted(e.extraLabel) << " value " << quoted(e.value);
        break;
      case 2:
      case 3: {
        o << " label " << quoted(e.label) << " items ";
        for (size_t k = 0; k < e.items.size(); k++) o << (k ? "," : "") << quoted(e.items[k]);
        if (e.code == 2) o << " other " << (e.allowOther ? 1 : 0);
        o << " selected " << e.selected;
        break;
      }
      case 4:
        o << " label " << quoted(e.label) << " checked " << (e.checked ? 1 : 0);
        break;
      case 5:
        o << " text " << quoted(e.text);
        break;
    }
    o << " condition " << quoted(e.condition) << " aux " << quoted(e.auxiliary) << "\n";
  }
  return o.str();
}

bool InteractiveTextClient::addAnswer(const std::string& form) {
  ItAnswer a;
  // Values given this way are taken literally, so a '%' needs no escaping, unlike in a script.
  if (!parseAnswer(form, false, &a)) return false;
  pool_.push_back(std::move(a));
  return true;
}

// Each line is one round, in order. A blank line still counts, as a round without answers, and "-"
// makes such a round visible. Rounds are appended to those already loaded, and the ones before a
// bad line stay when it fails.
bool InteractiveTextClient::loadScript(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(f, line)) {
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<ItAnswer> round;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word == "-") continue;
      ItAnswer a;
      if (!parseAnswer(word, true, &a)) {
        *error = path + ":" + std::to_string(number) + ": bad answer \"" + word + "\"";
        return false;
      }
      round.push_back(std::move(a));
    }
    script_.push_back(std::move(round));
  }
  return true;
}

std::vector<ItAnswer> InteractiveTextClient::answersFor(const ItPrompt& prompt) {
  // A scripted round is returned as written, without comparing its ids with the prompt.
  if (scriptNext_ < script_.size()) return script_[scriptNext_++];
  std::vector<ItAnswer> round;
  for (const ItElement& e : prompt.elements) {
    if (e.code == 5) continue;
    for (ItAnswer& a : pool_) {
      if (a.used || a.id != e.id) continue;
      // Marked on the pool entry before copying, so it is spent for later prompts too. Two pool
      // answers for the same id therefore serve two successive prompts.
      a.used = true;
      round.push_back(a);
      break;
    }
  }
  return round;
}

void InteractiveTextClient::report(const std::string& lines) {
  if (!report_) return;
  fputs(lines.c_str(), report_);
  fflush(report_);
}

std::optional<std::string> InteractiveTextClient::handleMessage(rdr::InStream& in) {
  int sub = in.readU8();
  if (sub == kComplete) {
    report("itcomplete\n");
    return std::nullopt;
  }
  if (sub != kPrompt) protocolError("interactive message of sub-type %d", sub);
  ItPrompt prompt = readItPrompt(in);
  // Counted after the prompt was read whole, so a malformed one does not use up a number.
  round_++;
  report(describeItPrompt(prompt, round_));
  std::vector<ItAnswer> answers = answersFor(prompt);

  // The response list, written here from the wire form.
  std::string body;
  auto u8 = [&](int v) { body += char(v); };
  auto u16 = [&](int v) {
    u8(v >> 8);
    u8(v & 0xFF);
  };
  u16(int(answers.size()));
  std::string sentLine = "itanswer " + std::to_string(round_);
  for (const ItAnswer& a : answers) {
    char type = typeFor(a, findElement(prompt, a.id));
    u8(int(a.id.size()));
    body += a.id;
    sentLine += " " + a.id + ":" + type;
    if (type == 'b') {
      u8(1);
      // Just "1" and "true" tick the box; anything else, "yes" included, sends 0.
      u8(a.value == "1" || a.value == "true" ? 1 : 0);
    } else if (type == 'n') {
      u8(2);
      // A negative number wraps to its two's complement form: "-1" goes out as 0xFFFFFFFF.
      uint32_t v = uint32_t(strtol(a.value.c_str(), nullptr, 10));
      u16(int(v >> 16));
      u16(int(v & 0xFFFF));
    } else {
      u8(3);
      u16(int(a.value.size()));
      body += a.value;
      // Text is zero-padded to a multiple of 32 bytes, with at least one block, while the length
      // before it is the real one. "hello" sends length 5 and 27 zeros, an empty value 32 zeros,
      // and 33 bytes fill 64.
      size_t padded = ((a.value.empty() ? 1 : a.value.size()) + 31) / 32 * 32;
      body += std::string(padded - a.value.size(), '\0');
    }
  }
  report(sentLine + "\n");
  return body;
}

// With a positive chunk_ the body goes out in pieces with a flush between them: 10 bytes at 4 are
// written as 4, 4 and 2. The last piece is not flushed here, which leaves that to the caller.
void InteractiveTextClient::writeAnswer(const std::string& body, rdr::OutStream& out) const {
  size_t step = chunk_ > 0 ? size_t(chunk_) : body.size();
  for (size_t at = 0; at < body.size(); at += step) {
    size_t n = std::min(step, body.size() - at);
    out.writeBytes(body.data() + at, int(n));
    if (at + n < body.size()) out.flush();
  }
}

}  // namespace refviewer
