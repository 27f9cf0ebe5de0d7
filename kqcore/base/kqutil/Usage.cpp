/*
 * Keeps one about text for the whole process, and prints it or the XML form of a parameter group,
 * flushing the output each time.
 */
#include "kqcore/base/kqutil/Usage.h"

#include "kqcore/base/kqutil/XmlConfig.h"

namespace kqutil {

namespace {

plat::String& aboutStore() {
  // Never freed, so the text stays usable while static objects are destroyed at exit.
  static plat::String* text = new plat::String;
  return *text;
}

}  // namespace

void setAboutText(const char* text) {
  aboutStore() = plat::String(text);
}

plat::String aboutText() {
  return aboutStore();
}

void printAbout(FILE* out) {
  std::fprintf(out, "%s\n\n", aboutStore().c_str());
  std::fflush(out);
}

void printXmlUsage(const plat::Configuration& group, FILE* out) {
  plat::String doc = XmlConfig::write(group, false, false, nullptr, true);
  std::fputs(doc.c_str(), out);
  std::fflush(out);
}

}  // namespace kqutil
