// The PulseAudio client functions the capture calls, each bound on its first
// call. The library is never linked: without it audio is simply unavailable.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "kqcore/base/plat/LibraryFn.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

// The library's opaque types; the three event types are defined by
// aud::PulseMainloop.
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pa_proplist;
struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;
// Completed further down, once the callback types its members need have been declared.
struct pa_mainloop_api;

namespace aud::pulselib {

// The log source "PulseApi".
plat::LogSrc& pulseLog();

// The hidden setting "_PulsePath": where the client library is looked for, in
// the library-list form of plat::DynamicFn ("pulse[0]" or a path). Read once,
// at the first binding: the bindings live for the whole process.
plat::StringParameter& pulsePathParam();
// The list every binding uses.
const char* libs();

// True when the client library could be loaded; the first failure logs why.
bool pulseAvailable();

// Values of the library's interface.
enum ContextState : int {
  kContextUnconnected = 0,
  // The values 1 to 3 are steps of a connection still being made. PulseContext::waitReady() goes
  // on waiting through them and gives up on the other states named here.
  kContextReady = 4,
  kContextFailed = 5,
  kContextTerminated = 6,
};
// The numbers differ from ContextState: ready is 2 here and 4 there, so a state must be compared
// with the enum of its own kind of object.
enum StreamState : int {
  kStreamUnconnected = 0,
  kStreamReady = 2,
  kStreamFailed = 3,
  kStreamTerminated = 4,
};
enum OperationState : int {
  kOperationRunning = 0,
  kOperationDone = 1,
  // Also an end: a pending operation gets this state when its context disconnects, so code that
  // waited for kOperationDone alone could wait forever.
  kOperationCancelled = 2,
};
// Bits that can be combined: 1 | 2 = 3 watches for input and output. They are not the poll()
// constants (kIoOutput is 2, POLLOUT is 4 on Linux), so a main loop has to translate in both
// directions.
enum IoEventFlags : int {
  kIoNull = 0,
  kIoInput = 1,
  kIoOutput = 2,
  kIoHangup = 4,
  kIoError = 8,
};
// Keeps the library from starting a server itself. PulseContext::connect() passes 0 instead, which
// leaves that to the client configuration.
inline constexpr int kContextNoAutospawn = 1;
// Part of the binary layout, not a tunable limit. With 32 a ChannelMap takes 1 byte, 3 of padding
// and 32 * 4, together 132 bytes; another count would shift each member that follows one in
// DeviceInfo.
inline constexpr int kChannelsMax = 32;
// Sample formats.
enum SampleFormatCode : int {
  kSampleU8 = 0,
  // The numbers skipped in this enum are formats too (1 and 2 are A-law and mu-law), so a device
  // may report a value that has no name here.
  kSampleS16le = 3,
  kSampleS16be = 4,
  kSampleFloat32le = 5,
  kSampleFloat32be = 6,
  kSampleS32le = 7,
  // Packed, three bytes a sample: a stereo frame takes 6 bytes.
  kSampleS24le = 9,
  kSampleS24be = 10,
  // The sample sits in the low three bytes of a 32-bit word, so a stereo frame takes 8 bytes, not
  // the 6 of kSampleS24le.
  kSampleS24in32le = 11,
};
// Channel positions up to the side pair; higher ones are auxiliary or top.
enum ChannelPositionCode : int {
  // For a single channel; an ordinary stereo map holds {1, 2}, the front pair.
  kPositionMono = 0,
  kPositionFrontLeft = 1,
  kPositionFrontRight = 2,
  kPositionFrontCenter = 3,
  kPositionRearCenter = 4,
  kPositionRearLeft = 5,
  kPositionRearRight = 6,
  // Follows the rear pair here, while a WAVE channel mask has it ahead of them, so a position
  // can't serve as a mask bit number.
  kPositionLfe = 7,
  kPositionFrontLeftOfCenter = 8,
  kPositionFrontRightOfCenter = 9,
  kPositionSideLeft = 10,
  kPositionSideRight = 11,
};
// This and the next two are bits for the flags argument of the stream connect calls. A corked
// stream moves no data until pa_stream_cork() is called with 0.
inline constexpr int kStreamStartCorked = 0x1;
// Asks the server to fit the latency of the device itself to the requested BufferAttr, not just
// the stream's own buffering.
inline constexpr int kStreamAdjustLatency = 0x2000;
// Without this flag the server may decide that the stream starts muted.
inline constexpr int kStreamStartUnmuted = 0x10000;

// Pointers to this go straight to the library, so members, order and widths must match its sample
// specification. The format is a plain int holding a SampleFormatCode or a value that enum doesn't
// name.
struct SampleFormat {
  int format;
  uint32_t rate;
  uint8_t channels;
};
// Only the first `channels` entries of map carry meaning; a reader must not go by the array's
// size.
struct ChannelMap {
  uint8_t channels;
  int map[kChannelsMax];
};
// Byte counts of a stream's buffer; 0xFFFFFFFF leaves one to the library.
struct BufferAttr {
  uint32_t maxLength;
  // This and the next two members concern playback; a recording is governed by maxLength and
  // fragmentSize.
  uint32_t targetLength;
  uint32_t preBuffer;
  uint32_t minRequest;
  // Size of the pieces in which recorded data arrives, and so a lower bound on delay. For 10 ms of
  // 48000 Hz stereo in kSampleS16le it is 480 frames * 4 bytes = 1920.
  uint32_t fragmentSize;
};
// As in ChannelMap, only the first `channels` values count. 0 is silence and 0x10000 the library's
// normal volume, 100 percent.
struct CVolume {
  uint8_t channels;
  uint32_t values[kChannelsMax];
};
// The leading members of the library's sink and source records, which share
// their layout up to these.
struct DeviceInfo {
  // The strings here belong to the library and are valid only during the callback, which is why
  // PulseContext copies them at once.
  const char* name;
  uint32_t index;
  const char* description;
  SampleFormat sampleFormat;
  ChannelMap channelMap;
  uint32_t ownerModule;
  CVolume volume;
  int mute;
  // A sink's monitor source; the sink a monitor source watches.
  uint32_t monitor;
  // A source that watches no sink has 0xFFFFFFFF as its monitor index and null here.
  const char* monitorName;
  // In microseconds, like configuredLatency: 20000 is 20 ms.
  uint64_t latency;
  const char* driver;
  int flags;
  pa_proplist* proplist;
  uint64_t configuredLatency;
  uint32_t baseVolume;
  // The library's records go on after this member, so sizeof(DeviceInfo) is not their size. Read a
  // record through the pointer received, and never step from one to the next with pointer
  // arithmetic.
  int state;
};
using SinkInfo = DeviceInfo;
using SourceInfo = DeviceInfo;
struct ServerInfo {
  const char* userName;
  const char* hostName;
  const char* serverVersion;
  // PulseContext::getServerInfo() accepts a record only when this is not null.
  const char* serverName;
  SampleFormat sampleFormat;
  const char* defaultSinkName;
  const char* defaultSourceName;
  uint32_t cookie;
  ChannelMap channelMap;
};

// The main-loop interface the library drives its I/O through.
using IoEventCb = void (*)(pa_mainloop_api*, pa_io_event*, int fd, int events, void* userdata);
using IoEventDestroyCb = void (*)(pa_mainloop_api*, pa_io_event*, void* userdata);
using TimeEventCb = void (*)(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                             void* userdata);
using TimeEventDestroyCb = void (*)(pa_mainloop_api*, pa_time_event*, void* userdata);
using DeferEventCb = void (*)(pa_mainloop_api*, pa_defer_event*, void* userdata);
using DeferEventDestroyCb = void (*)(pa_mainloop_api*, pa_defer_event*, void* userdata);

}  // namespace aud::pulselib

// The table in the library's published order.
struct pa_mainloop_api {
  using IoEventCb = aud::pulselib::IoEventCb;
  using IoEventDestroyCb = aud::pulselib::IoEventDestroyCb;
  using TimeEventCb = aud::pulselib::TimeEventCb;
  using TimeEventDestroyCb = aud::pulselib::TimeEventDestroyCb;
  using DeferEventCb = aud::pulselib::DeferEventCb;
  using DeferEventDestroyCb = aud::pulselib::DeferEventDestroyCb;

  // For whoever implements the table: the functions that create events receive the table pointer,
  // and this member leads from there to the loop object. It is separate from the userdata
  // arguments, which go back to each event's callback.
  void* userdata;
  // The library calls these by their position in the table. A member may be renamed, but moving
  // one or changing its signature makes the library call the wrong function.
  pa_io_event* (*ioNew)(pa_mainloop_api*, int fd, int events, IoEventCb, void* userdata);
  // Replaces the whole mask instead of adding to it: passing kIoInput after 3 ends the watch for
  // output, and kIoNull pauses the event.
  void (*ioEnable)(pa_io_event*, int events);
  void (*ioFree)(pa_io_event*);
  void (*ioSetDestroy)(pa_io_event*, IoEventDestroyCb);
  // The time is a point in time, not a delay. The event fires once and then rests until
  // timeRestart() gives it a new time.
  pa_time_event* (*timeNew)(pa_mainloop_api*, const struct timeval*, TimeEventCb, void* userdata);
  void (*timeRestart)(pa_time_event*, const struct timeval*);
  void (*timeFree)(pa_time_event*);
  void (*timeSetDestroy)(pa_time_event*, TimeEventDestroyCb);
  pa_defer_event* (*deferNew)(pa_mainloop_api*, DeferEventCb, void* userdata);
  // An enabled deferred event runs on every pass of the loop, so the loop can't sleep until the
  // event is disabled with 0 or freed.
  void (*deferEnable)(pa_defer_event*, int enable);
  void (*deferFree)(pa_defer_event*);
  void (*deferSetDestroy)(pa_defer_event*, DeferEventDestroyCb);
  void (*quit)(pa_mainloop_api*, int retval);
};

namespace aud::pulselib {

using MainloopApi = pa_mainloop_api;

using ContextNotifyCb = void (*)(pa_context*, void* userdata);
using ContextSuccessCb = void (*)(pa_context*, int success, void* userdata);
using ContextEventCb = void (*)(pa_context*, const char* name, pa_proplist*, void* userdata);
using ContextSubscribeCb = void (*)(pa_context*, int type, uint32_t index, void* userdata);
using SinkInfoCb = void (*)(pa_context*, const SinkInfo*, int eol, void* userdata);
using SourceInfoCb = void (*)(pa_context*, const SourceInfo*, int eol, void* userdata);
using ServerInfoCb = void (*)(pa_context*, const ServerInfo*, void* userdata);
using SinkInputInfoCb = void (*)(pa_context*, const void* info, int eol, void* userdata);
// Hooks around the fork of a server the library starts itself.
struct SpawnApi {
  // The first two hooks run in the calling process, before and after the fork, and atfork runs in
  // the child. A null hook is skipped.
  void (*prefork)();
  void (*postfork)();
  void (*atfork)();
};
using StreamNotifyCb = void (*)(pa_stream*, void* userdata);
using StreamRequestCb = void (*)(pa_stream*, size_t bytes, void* userdata);
using StreamEventCb = void (*)(pa_stream*, const char* name, pa_proplist*, void* userdata);
using StreamSuccessCb = void (*)(pa_stream*, int success, void* userdata);
using FreeCb = void (*)(void*);

// Each entry names the library list, the function, its return type and its argument types, with
// void for none. Use takes two steps: pa_context_errno() yields the bound function and
// pa_context_errno()(ctx) calls it. The first step throws plat::DynamicFnLoadFailed when the
// function can't be found, while the has_ form used by pulseAvailable() only asks. No library
// header checks these types, so a wrong one compiles and fails at run time.
KQ_LIBRARY_FN(libs, pa_get_library_version, const char*, void)
KQ_LIBRARY_FN(libs, pa_strerror, const char*, int)
KQ_LIBRARY_FN(libs, pa_context_new_with_proplist, pa_context*, pa_mainloop_api*, const char*,
              pa_proplist*)
KQ_LIBRARY_FN(libs, pa_context_unref, void, pa_context*)
KQ_LIBRARY_FN(libs, pa_context_set_state_callback, void, pa_context*, ContextNotifyCb, void*)
KQ_LIBRARY_FN(libs, pa_context_set_event_callback, void, pa_context*, ContextEventCb, void*)
KQ_LIBRARY_FN(libs, pa_context_errno, int, pa_context*)
KQ_LIBRARY_FN(libs, pa_context_get_state, int, pa_context*)
KQ_LIBRARY_FN(libs, pa_context_connect, int, pa_context*, const char*, int, const SpawnApi*)
KQ_LIBRARY_FN(libs, pa_context_disconnect, void, pa_context*)
KQ_LIBRARY_FN(libs, pa_context_get_server, const char*, pa_context*)
KQ_LIBRARY_FN(libs, pa_context_load_cookie_from_file, int, pa_context*, const char*)
KQ_LIBRARY_FN(libs, pa_context_get_sink_info_by_name, pa_operation*, pa_context*, const char*,
              SinkInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_get_sink_info_by_index, pa_operation*, pa_context*, uint32_t,
              SinkInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_get_source_info_by_name, pa_operation*, pa_context*, const char*,
              SourceInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_get_source_info_by_index, pa_operation*, pa_context*, uint32_t,
              SourceInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_get_server_info, pa_operation*, pa_context*, ServerInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_get_sink_input_info, pa_operation*, pa_context*, uint32_t,
              SinkInputInfoCb, void*)
KQ_LIBRARY_FN(libs, pa_context_set_sink_input_volume, pa_operation*, pa_context*, uint32_t,
              const CVolume*, ContextSuccessCb, void*)
KQ_LIBRARY_FN(libs, pa_context_set_sink_input_mute, pa_operation*, pa_context*, uint32_t, int,
              ContextSuccessCb, void*)
KQ_LIBRARY_FN(libs, pa_context_subscribe, pa_operation*, pa_context*, int, ContextSuccessCb, void*)
KQ_LIBRARY_FN(libs, pa_context_set_subscribe_callback, void, pa_context*, ContextSubscribeCb, void*)
KQ_LIBRARY_FN(libs, pa_proplist_new, pa_proplist*, void)
KQ_LIBRARY_FN(libs, pa_proplist_free, void, pa_proplist*)
KQ_LIBRARY_FN(libs, pa_proplist_sets, int, pa_proplist*, const char*, const char*)
KQ_LIBRARY_FN(libs, pa_proplist_gets, const char*, const pa_proplist*, const char*)
KQ_LIBRARY_FN(libs, pa_stream_new_with_proplist, pa_stream*, pa_context*, const char*,
              const SampleFormat*, const ChannelMap*, pa_proplist*)
KQ_LIBRARY_FN(libs, pa_stream_unref, void, pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_get_state, int, const pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_get_context, pa_context*, const pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_get_index, uint32_t, const pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_connect_playback, int, pa_stream*, const char*, const void*, int,
              const CVolume*, pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_connect_record, int, pa_stream*, const char*, const void*, int)
KQ_LIBRARY_FN(libs, pa_stream_disconnect, int, pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_write, int, pa_stream*, const void*, size_t, FreeCb, int64_t, int)
KQ_LIBRARY_FN(libs, pa_stream_peek, int, pa_stream*, const void**, size_t*)
KQ_LIBRARY_FN(libs, pa_stream_drop, int, pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_writable_size, size_t, const pa_stream*)
KQ_LIBRARY_FN(libs, pa_stream_set_state_callback, void, pa_stream*, StreamNotifyCb, void*)
KQ_LIBRARY_FN(libs, pa_stream_set_read_callback, void, pa_stream*, StreamRequestCb, void*)
KQ_LIBRARY_FN(libs, pa_stream_set_event_callback, void, pa_stream*, StreamEventCb, void*)
KQ_LIBRARY_FN(libs, pa_stream_set_underflow_callback, void, pa_stream*, StreamNotifyCb, void*)
KQ_LIBRARY_FN(libs, pa_stream_cork, pa_operation*, pa_stream*, int, StreamSuccessCb, void*)
KQ_LIBRARY_FN(libs, pa_stream_get_time, int, pa_stream*, uint64_t*)
KQ_LIBRARY_FN(libs, pa_stream_get_latency, int, pa_stream*, uint64_t*, int*)
KQ_LIBRARY_FN(libs, pa_stream_get_timing_info, const void*, pa_stream*)
KQ_LIBRARY_FN(libs, pa_operation_unref, void, pa_operation*)
KQ_LIBRARY_FN(libs, pa_operation_cancel, void, pa_operation*)
KQ_LIBRARY_FN(libs, pa_operation_get_state, int, const pa_operation*)
KQ_LIBRARY_FN(libs, pa_cvolume_equal, int, const CVolume*, const CVolume*)
KQ_LIBRARY_FN(libs, pa_cvolume_avg, uint32_t, const CVolume*)
KQ_LIBRARY_FN(libs, pa_sw_cvolume_multiply, CVolume*, CVolume*, const CVolume*, const CVolume*)
KQ_LIBRARY_FN(libs, pa_sw_cvolume_divide, CVolume*, CVolume*, const CVolume*, const CVolume*)

}  // namespace aud::pulselib
