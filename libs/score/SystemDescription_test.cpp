/*
 * Checks the exact text that format produces for hand-made descriptions, then runs describeSystem
 * once on the real machine.
 */
#include "libs/score/SystemDescription.h"

#include <gtest/gtest.h>

namespace score {
namespace {

plat::String s(const char* t) {
  return t ? plat::String(t) : plat::String();
}

TEST(SystemDescriptionTest, Format) {
  struct Case {
    const char* distro;
    const char* product;
    const char* systemLocale;
    const char* preferred;
    const char* text;
  };
  // The cases are everything known with differing locales, equal locales that print once, and no
  // system locale, where 'C' stands in and the preferred 'C' is still printed.
  const Case cases[] = {
      {"Debian 12", "KVM", "en_GB.UTF-8", "de_DE",
       "Debian 12 (Linux 6.1) on amd64\n- Hostname: box\n- Machine: KVM\n"
       "- System locale: 'en_GB.UTF-8'\n- Preferred locale: 'de_DE'"},
      {nullptr, nullptr, "de_DE", "de_DE",
       "Linux 6.1 on amd64\n- Hostname: box\n- System locale: 'de_DE'"},
      {nullptr, nullptr, nullptr, "C",
       "Linux 6.1 on amd64\n- Hostname: box\n- System locale: 'C'\n- Preferred locale: 'C'"},
  };
  for (const Case& c : cases) {
    // Positional, so the order must follow the fields of SystemDescription.
    SystemDescription d{s(c.distro),  s("Linux 6.1"),    s("amd64"),    s("box"),
                        s(c.product), s(c.systemLocale), s(c.preferred)};
    plat::DString out;
    d.format(out);
    EXPECT_STREQ(out.c_str(), c.text);
  }
  plat::DString real;
  describeSystem(real);
  // The real facts differ between machines, so only the host name label is checked.
  EXPECT_NE(std::string(real.c_str()).find("\n- Hostname: "), std::string::npos);
}

}  // namespace
}  // namespace score
