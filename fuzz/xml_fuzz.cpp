// XML documents, with and without a wanted root element.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/xml/Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  fuzz::refusalIsFine([&] {
    xml::ParseStatus status;
    xml::Element any = xml::Element::parse(text.c_str(), nullptr, &status);
    xml::Element config = xml::Element::parse(text.c_str(), "config", &status);
  });
  return 0;
}
