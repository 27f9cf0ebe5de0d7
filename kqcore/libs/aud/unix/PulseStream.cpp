/*
 * Wraps one library stream for its whole life: created in the constructor, waited for in
 * waitReady, read by peek and drop, released in the destructor. The library calls the static
 * onState and onRead with the object as user data, and they pass the call to the owner's interface
 * through callFromPulse, which stops exceptions there.
 */
#include "kqcore/libs/aud/unix/PulseStream.h"

#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseProplist.h"

namespace aud {

using namespace pulselib;

namespace {

// Unconnected counts as final, so waitReady on a stream that was never connected throws instead of
// waiting.
bool finalStream(int s) {
  return s == kStreamUnconnected || s == kStreamFailed || s == kStreamTerminated;
}

bool finalContext(int s) {
  return s == kContextUnconnected || s == kContextFailed || s == kContextTerminated;
}

}  // namespace

PulseStream::PulseStream(PulseContext& context, const char* name, const SampleFormat& sample,
                         const ChannelMap* map, pa_proplist* props)
    : context_(context),
      stream_(pa_stream_new_with_proplist()(context.get(), name, &sample, map, props)) {
  // A throw here means the destructor does not run, so its library calls never see a null stream_.
  if (!stream_) throw PulseError("pa_stream_new_with_proplist", pa_context_errno()(context.get()));
}

PulseStream::~PulseStream() {
  // Cleared before the disconnect, whose state change could otherwise call an owner while this
  // object is being destroyed.
  pa_stream_set_state_callback()(stream_, nullptr, nullptr);
  pa_stream_set_read_callback()(stream_, nullptr, nullptr);
  if (!finalStream(state()) && !finalContext(context_.state()))
    checkPulseResult(pa_stream_disconnect()(stream_), "pa_stream_disconnect");
  pa_stream_unref()(stream_);
}

int PulseStream::state() const {
  return pa_stream_get_state()(stream_);
}

void PulseStream::waitReady() {
  PulseWait wait(context_.loop());
  // The state is read before each step, so a stream that is already ready returns without a pass.
  for (;;) {
    int s = state();
    if (s == kStreamReady) return;
    if (finalStream(s)) throw PulseException(0, "PulseAudio bad stream state %d", s);
    wait.step();
  }
}

void PulseStream::setStateCallback(StateCallback* callback) {
  stateCallback_ = callback;
  // The library keeps this pointer, so the object must stay where it is while a callback is set.
  pa_stream_set_state_callback()(stream_, callback ? onState : nullptr, callback ? this : nullptr);
}

void PulseStream::setReadCallback(ReadCallback* callback) {
  readCallback_ = callback;
  pa_stream_set_read_callback()(stream_, callback ? onRead : nullptr, callback ? this : nullptr);
}

void PulseStream::onState(pa_stream*, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  if (s->stateCallback_)
    callFromPulse("streamStateChanged", [s] { s->stateCallback_->streamStateChanged(s); });
}

void PulseStream::onRead(pa_stream*, size_t bytes, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  if (s->readCallback_)
    callFromPulse("streamReadable", [s, bytes] { s->readCallback_->streamReadable(s, bytes); });
}

PulseStream::Fragment PulseStream::peek() {
  const void* data = nullptr;
  size_t bytes = 0;
  int r = pa_stream_peek()(stream_, &data, &bytes);
  if (r != 0) throw PulseError("pa_stream_peek", r);
  return {data, bytes};
}

void PulseStream::drop() {
  checkPulseResult(pa_stream_drop()(stream_), "pa_stream_drop");
}

}  // namespace aud
