// Operations on whole blocks: fade-in, crossfade and shortening a block.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/aud/AudioFormat.h"

namespace aud {

// Scales a block in place from silence up to its own level.
void fadeIn(const AudioFormat& format, void* data, int frames);
// In place on `dest`: a linear blend from `dest` at the start to `src` at the end.
void crossfade(const AudioFormat& format, void* dest, const void* src, int frames);
// Shortens a block by up to `drop` frames without a click: the dropped part is
// crossfaded away inside `work`. A drop above `maxDrop`, or of a whole silent
// block, drops the whole block (null result, `frames` 0). `frames` and `drop`
// return what remains and what went.
const void* dropFrames(plat::MBuf<unsigned char>& work, const AudioFormat& format, int maxDrop,
                       const void* data, int& frames, int& drop);

}  // namespace aud
