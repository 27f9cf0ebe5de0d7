// A stream of a PulseContext, with the library's callbacks forwarded to
// interfaces of the owner.
#pragma once

#include <cstddef>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/libs/aud/unix/PulseContext.h"

namespace aud {

class PulseStream : private plat::NonCopyable {
 public:
  class StateCallback {
   public:
    virtual ~StateCallback() = default;
    virtual void streamStateChanged(PulseStream* stream) = 0;
  };
  class ReadCallback {
   public:
    virtual ~ReadCallback() = default;
    virtual void streamReadable(PulseStream* stream, size_t bytes) = 0;
  };

  // PulseError "pa_stream_new_with_proplist" when the library refuses.
  PulseStream(PulseContext& context, const char* name, const pulselib::SampleFormat& sample,
              const pulselib::ChannelMap* map, pa_proplist* props);
  // Disconnects only a stream and context that are not in a final state.
  ~PulseStream();

  // Until READY; PulseException "PulseAudio bad stream state %d" for a final
  // state.
  void waitReady();
  // Null clears.
  void setStateCallback(StateCallback* callback);
  void setReadCallback(ReadCallback* callback);

  struct Fragment {
    const void* data;  // null for a hole
    size_t bytes;
  };
  // The next fragment (no bytes when none); each non-empty one is followed by
  // one drop().
  Fragment peek();
  void drop();

  int state() const;
  pa_stream* get() const { return stream_; }

 private:
  static void onState(pa_stream*, void* self);
  static void onRead(pa_stream*, size_t bytes, void* self);

  PulseContext& context_;
  pa_stream* stream_;
  StateCallback* stateCallback_ = nullptr;
  ReadCallback* readCallback_ = nullptr;
};

}  // namespace aud
