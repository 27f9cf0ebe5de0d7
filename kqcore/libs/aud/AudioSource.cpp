/*
 * Keeps a source's callbacks in a list guarded by mutex_, which stays locked during notification,
 * so once a removal returns that registration gets no further calls.
 */
#include "kqcore/libs/aud/AudioSource.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"

namespace aud {

AudioSource::~AudioSource() {
  PLAT_ASSERT(cbs.empty());
}

void AudioSource::registerCallback(Callback* cb, bool add) {
  plat::Lock lock(mutex_);
  if (add) {
    cbs.push_back(cb);
    return;
  }
  auto it = std::find(cbs.begin(), cbs.end(), cb);
  // Erases one entry only: a callback added twice must be removed twice.
  if (it != cbs.end()) cbs.erase(it);
}

void AudioSource::notifySourceChanged() {
  plat::Lock lock(mutex_);
  for (Callback* cb : cbs) cb->sourceChanged();
}

}  // namespace aud
