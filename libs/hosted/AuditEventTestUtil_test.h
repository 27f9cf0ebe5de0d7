// Helpers of the audit tests: an encoded audit body read back as its
// (name, value) pairs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/hosted/Bed.h"

namespace hosted::test {

using AuditPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of an event; each element must be a map of exactly "any/name"
// then "any/value", both strings.
inline AuditPairs auditPairs(BedValue& event) {
  AuditPairs out;
  for (const BedPtr& item : event.asSeq().value) {
    BedMap& m = item->asMap();
    EXPECT_EQ(m.value.size(), 2u);
    if (m.value.size() != 2u) continue;
    EXPECT_STREQ(m.value[0].key.c_str(), "any/name");
    EXPECT_STREQ(m.value[1].key.c_str(), "any/value");
    out.emplace_back(m.value[0].value->asString().value.c_str(),
                     m.value[1].value->asString().value.c_str());
  }
  return out;
}

// The pairs of a whole body {"any/parameters": event}, the only key.
inline AuditPairs auditBodyPairs(int length, const void* data) {
  BedReader reader(length, data);
  BedPtr top = decodeBed(reader, bedContentType, true);
  EXPECT_EQ(top->asMap().value.size(), 1u);
  return auditPairs(top->asMap().get("any/parameters"));
}

}  // namespace hosted::test
