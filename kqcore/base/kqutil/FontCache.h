// The process's fonts: built-in bitmap fonts loaded once and kept until the
// process ends, and the choice of a font by physical text size (the
// parameter "ppmm", physical display units per mm). The cache takes no lock:
// fonts are requested from one thread at a time (drawing needs no lock).
#pragma once

#include <memory>

#include "kqcore/base/kqutil/FontTvqBm.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace kqutil {

using FontHandle = plat::SharedPtr<Font>;

// The cached font of that name, loaded on first request with
// loadBuiltinFont. A failed load is not cached: it throws, and the next
// request tries again.
FontHandle getFont(const char* name);

// The built-in resource "<name>.gz" read as a font. Every failure throws
// plat::Exception "Failed to read font <name>: <reason>" (the reason is
// "resource not found" when there is no such resource).
std::unique_ptr<FontTvqBm> loadBuiltinFont(const char* name);

// By size times "ppmm": from 960 "helv21", from 484 "helv16", else (and
// whenever one fails) down to "helv15". The bold choice tries "helvB21",
// "helvB16", "helvB15", then "helv15". The last failure reaches the caller.
// The font belongs to the cache.
Font* getRegularFont(int size);
Font* getBoldFont(int size);

struct FontRequest {
  const char* family = nullptr;  // not used: the built-in faces only
  int size = 0;
  int weight = 400;  // below 550 regular, else bold
};
Font* chooseFont(const FontRequest& request);

}  // namespace kqutil
