// Editing SDP texts in the viewer's SDP tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace refviewer::test {

// `text` with the first `from` replaced by `to`; a failure when `from` is
// not there.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace refviewer::test
