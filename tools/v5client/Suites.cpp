/*
 * Holds the constant suite table and looks it up by id or by name. Both lookups scan the table in
 * order and return a pointer into it, or null when nothing matches, and the text form of an id
 * builds on the id lookup.
 */
#include "tools/v5client/Suites.h"

#include <strings.h>

#include <cstdio>
#include <iterator>

namespace v5client {

namespace {

using enum KeyExchange;
using enum Records;

// Rows are filled by position in SuiteInfo's field order. The adjacent flags are psk, then x448,
// and swapping them would still compile: 0x0b03 has only x448 set, 0x0402 only psk.
const SuiteInfo kSuites[] = {
    {0x0001, "Null", None, Plain, false, false, 256, 0, 0, 0},
    {0x0101, "SignOnly", SignOnly, Plain, false, false, 256, 0, 0, 0},
    {0x0202, "RA4_128", Ra4, AesGcm, false, false, 256, 16, 16, 1024},
    {0x0303, "RA4_256", Ra4, AesGcm, false, false, 512, 32, 32, 2048},
    {0x0b03, "RA4b_256", Ra4, AesGcm, false, true, 512, 32, 32, 2048},
    {0x0204, "RA4ne_128", Ra4, AesGcmThenHmacSha1, false, false, 256, 16, 16, 1024},
    {0x0402, "RA4-PSK-Only_128", Ra4, AesGcm, true, false, 256, 16, 16, 1024},
    {0x0403, "RA4-PSK-Only_256", Ra4, AesGcm, true, false, 512, 32, 32, 2048},
    {0x0c03, "RA4b-PSK-Only_256", Ra4, AesGcm, true, true, 512, 32, 32, 2048},
    {0x0602, "RA4-PSK_128", Ra4, AesGcm, true, false, 256, 16, 16, 1024},
    {0x0703, "RA4-PSK_256", Ra4, AesGcm, true, false, 512, 32, 32, 2048},
    {0x0f03, "RA4b-PSK_256", Ra4, AesGcm, true, true, 512, 32, 32, 2048},
};

}  // namespace

const SuiteInfo* findSuite(uint16_t id) {
  for (const SuiteInfo& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

const SuiteInfo* findSuite(const std::string& name) {
  for (const SuiteInfo& s : kSuites)
    if (strcasecmp(s.name, name.c_str()) == 0) return &s;
  return nullptr;
}

std::string suiteName(uint16_t id) {
  if (const SuiteInfo* s = findSuite(id)) return s->name;
  // Four hex digits hold any uint16_t, so "0x0999" takes 7 bytes with its terminator and fits.
  char text[8];
  snprintf(text, sizeof text, "0x%04x", id);
  return text;
}

}  // namespace v5client
