/*
 * Maps paper codes to names and back from one table, kPapers. The lookups by code go through
 * paperByCode, while the lookup by name walks the rows itself. ppdPaperName also limits its answer
 * to the media listed in kTemplateMedia.
 */
#include "libs/print/PaperSizes.h"

#include <strings.h>

#include <cstring>

namespace print {

namespace {

struct Paper {
  int32_t code;
  // The first name is the canonical one; null ends the list.
  const char* names[5];
};

// The order of names in a row matters: the first is what paperNameByCode returns, and the earliest
// one found in kTemplateMedia is what ppdPaperName returns. Places left over are null.
const Paper kPapers[] = {
    {1, {"Letter", "Letter.Transverse", "Note", "na_letter_8.5x11in"}},
    {2, {"LetterSmall"}},
    {3, {"Tabloid"}},
    {4, {"Ledger", "na_ledger_11x17in"}},
    {5, {"Legal", "na_legal_8.5x14in"}},
    {8, {"A3", "A3.Transverse", "iso_a3_297x420mm"}},
    {9, {"A4", "A4.Transverse"}},
    {10, {"A4Small", "iso_a4_210x297mm"}},
    {11, {"A5", "A5.Transverse", "iso_a5_148x210mm"}},
    {12, {"JISB4", "B4", "jis_b4_257x364mm"}},
    {13, {"JISB5", "B5", "B5.Transverse", "jis_b5_182x257mm"}},
    {27, {"DL", "EnvDL", "EnvPRC5", "iso_dl_110x220mm"}},
    {28, {"C5", "EnvC5", "iso_c5_162x229mm"}},
    {30, {"C4", "EnvC4", "EnvPRC9", "iso_c4_229x324mm"}},
    {31, {"C6", "EnvC6", "iso_c6_114x162mm"}},
    {42, {"ISOB4", "EnvISOB4", "iso_b4_250x353mm"}},
};

// The PageSize options of tvqprinter.ppd-template.
const char* const kTemplateMedia[] = {
    "Tabloid", "Ledger", "Legal", "Letter", "A3",    "A4",          "A5",      "ISOB4",
    "B4",      "B5",     "C4",    "C5",     "EnvDL", "LetterSmall", "A4Small", "C6",
};

const Paper* paperByCode(int32_t code) {
  for (const Paper& p : kPapers) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

bool inTemplate(const char* name) {
  for (const char* m : kTemplateMedia) {
    if (std::strcmp(m, name) == 0) return true;
  }
  return false;
}

}  // namespace

const char* paperNameByCode(int32_t code) {
  const Paper* p = paperByCode(code);
  return p ? p->names[0] : nullptr;
}

int32_t paperCodeByName(const char* name) {
  if (!name) return -1;
  for (const Paper& p : kPapers) {
    for (const char* n : p.names) {
      // Unfilled places are null and must not reach strcasecmp.
      if (n && strcasecmp(n, name) == 0) return p.code;
    }
  }
  return -1;
}

// Code 12 gives "B4": its first name "JISB4" is no template medium, the second is. Code 6 has no
// row and falls to "Letter".
const char* ppdPaperName(int32_t code) {
  const Paper* p = paperByCode(code);
  if (p) {
    for (const char* n : p->names) {
      if (n && inTemplate(n)) return n;
    }
  }
  return "Letter";
}

}  // namespace print
