/*
 * Splits a command text into arguments, and quotes an argument so that the splitter reads it back
 * unchanged. Both directions take a run of backslashes as a whole, since its meaning depends on
 * what follows it. The splitter collects one argument at a time and stores it at an unquoted blank
 * or at the end of the text.
 */
#include "kqcore/base/plat/CommandLine.h"

#include <string>

namespace plat {

namespace {

// Steps past a run of backslashes; their number.
size_t skipBackslashes(const char*& p) {
  size_t n = 0;
  for (; *p == '\\'; p++) n++;
  return n;
}

}  // namespace

void splitCommandLine(std::vector<String>& out, const char* text) {
  if (!text) return;
  std::string cur;
  // Tells an empty argument from none: a pair of quotes sets it without adding a character, blanks
  // alone do not.
  bool exists = false;
  bool inQuotes = false;
  const char* p = text;
  while (*p) {
    if (*p == '\\') {
      size_t n = skipBackslashes(p);
      if (*p == '"') {
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash and the quote groups.
        cur.append(n / 2, '\\');
        if (n % 2)
          cur += '"';
        else
          inQuotes = !inQuotes;
        exists = true;
        p++;
      } else {
        cur.append(n, '\\');
        exists = true;
      }
    } else if (*p == '"') {
      inQuotes = !inQuotes;
      exists = true;
      p++;
    } else if (!inQuotes && (*p == ' ' || *p == '\t')) {
      while (*p == ' ' || *p == '\t') p++;
      if (exists) out.push_back(strDup(cur.data(), static_cast<int>(cur.size())));
      cur.clear();
      exists = false;
    } else {
      cur += *p++;
      exists = true;
    }
  }
  if (exists) out.push_back(strDup(cur.data(), static_cast<int>(cur.size())));
}

void quoteArgument(DString& out, const char* arg) {
  if (!out.empty()) out.append(" ");
  const char* a = arg ? arg : "";
  // An empty argument needs quotes, or the splitter would not see it.
  bool plain = *a != '\0';
  for (const char* p = a; *p && plain; p++)
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '"') plain = false;
  if (plain) {
    out.append(a);
    return;
  }
  std::string q = "\"";
  for (const char* p = a; *p;) {
    if (*p == '\\') {
      size_t n = skipBackslashes(p);
      if (*p == '"') {
        q.append(2 * n + 1, '\\');
        q += '"';
        p++;
      } else if (*p == '\0') {
        // The closing quote comes next, so the run is doubled to keep its last backslash from
        // escaping that quote.
        q.append(2 * n, '\\');
      } else {
        q.append(n, '\\');
      }
    } else if (*p == '"') {
      q += "\\\"";
      p++;
    } else {
      q += *p++;
    }
  }
  q += '"';
  out.append(q.data(), static_cast<int>(q.size()));
}

}  // namespace plat
