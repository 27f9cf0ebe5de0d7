/*
 * Maps a physical text size to a list of font names and returns the first that loads. The size
 * choosers go through firstLoadable to getFont, which answers from a process-wide map or has
 * loadBuiltinFont unpack and parse a resource. The map holds a handle to each loaded font, which
 * is why the choosers can hand out plain pointers.
 */
#include "kqcore/base/kqutil/FontCache.h"

#include <cstdint>
#include <map>

#include "kqcore/base/kqutil/BuiltinFonts.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/ZlibInStream.h"

namespace kqutil {

namespace {

// With the default of 4, size 240 gives 960 and size 121 gives 484, the two thresholds used below.
plat::IntParameter ppmm("ppmm", "Physical display units per mm.", 4, true, nullptr, 1, 32);
// Listed like every parameter; nothing here reads it.
plat::IntParameter textSizeFactor("TextSizeFactor",
                                  "Factor for text size on this system, normal being 100", 100,
                                  true, nullptr, 1, 1000);

std::map<plat::String, FontHandle, plat::StringLess>& cache() {
  static std::map<plat::String, FontHandle, plat::StringLess> fonts;
  return fonts;
}

// Only the last name is tried outside the try block, so its exception is the one a caller sees.
// Names that failed are tried again on the next call, as failures are not cached.
Font* firstLoadable(const char* const* names, int count) {
  for (int i = 0; i + 1 < count; i++) {
    try {
      return getFont(names[i]).get();
    } catch (const plat::Exception&) {
    }
  }
  return getFont(names[count - 1]).get();
}

}  // namespace

FontHandle getFont(const char* name) {
  if (!name) name = "";
  auto& fonts = cache();
  auto it = fonts.find(name);
  if (it != fonts.end()) return it->second;
  // Loading comes before the insert, so an exception leaves no entry behind.
  FontHandle font(loadBuiltinFont(name).release());
  fonts.emplace(plat::String(name), font);
  return font;
}

std::unique_ptr<FontTvqBm> loadBuiltinFont(const char* name) {
  registerBuiltinFonts();
  if (!name) name = "";
  try {
    plat::String resource = plat::String::format("%s.gz", name);
    plat::BuiltinResource r = plat::findBuiltinResource(resource);
    // Thrown inside the try block so that the handler below adds the font name to it.
    if (!r.data) throw plat::Exception("resource not found");
    rdr::MemInStream compressed(r.data, int(r.size));
    rdr::ZlibInStream in(0, true);
    in.setUnderlying(&compressed);
    // The constructor reads the whole font here, while both streams on the stack are still alive.
    return std::make_unique<FontTvqBm>(in);
  } catch (const plat::Exception& e) {
    throw plat::Exception(0, "Failed to read font %s: %s", name, e.str());
  }
}

Font* getRegularFont(int size) {
  // Widened to 64 bits before multiplying, so a large size cannot overflow int.
  int64_t s = int64_t(size) * ppmm;
  const char* const names[] = {"helv21", "helv16", "helv15"};
  int first = s >= 960 ? 0 : s >= 484 ? 1 : 2;
  return firstLoadable(names + first, 3 - first);
}

Font* getBoldFont(int size) {
  int64_t s = int64_t(size) * ppmm;
  const char* const names[] = {"helvB21", "helvB16", "helvB15", "helv15"};
  // Skipping names from the front means fallback only goes towards smaller fonts: a product of 400
  // starts at "helvB15" and then tries "helv15".
  int first = s >= 960 ? 0 : s >= 484 ? 1 : 2;
  return firstLoadable(names + first, 4 - first);
}

Font* chooseFont(const FontRequest& request) {
  return request.weight < 550 ? getRegularFont(request.size) : getBoldFont(request.size);
}

}  // namespace kqutil
