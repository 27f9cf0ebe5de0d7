/*
 * Feeds log messages arriving on channels into the local log as one source, and tells those
 * channels which level to send. readMsg turns a "logMsg" into a line "source: text" under this
 * source's name. In the other direction setIpc and updateThreshold go through sendLevel, and
 * channels_ remembers the level last sent so that an unchanged one is not repeated.
 */
#include "kqcore/base/io/LogSrcViaIpc.h"

#include <cstring>

#include "kqcore/base/plat/DString.h"

namespace io {

LogSrcViaIpc::LogSrcViaIpc(const char* name) : plat::LogSrc(name) {}

LogSrcViaIpc::~LogSrcViaIpc() {
  for (auto& [channel, c] : channels_) channel->removeReader(this);
  channels_.clear();
  // Nothing left for the Reader destructor to do.
  ipc = nullptr;
}

void LogSrcViaIpc::setIpc(MsgIpc* channel, bool add, int level) {
  if (!add) {
    channels_.erase(channel);
    channel->removeReader(this);
    return;
  }
  // Stored before sendLevel, which looks the entry up to choose the level and record it as sent.
  channels_[channel] = Channel{level, level};
  channel->addReader("logMsg", this);
  sendLevel(channel);
}

void LogSrcViaIpc::sendLevel(MsgIpc* channel) {
  auto it = channels_.find(channel);
  int level = it == channels_.end() ? getThreshold() : levelFor(it->second);
  if (it != channels_.end()) it->second.sent = level;
  rdr::FramedOutStream& out = channel->writeMsg("setLogLevel");
  out.writeU32(uint32_t(level));
  out.endMsg(true);
}

void LogSrcViaIpc::updateThreshold() {
  plat::LogSrc::updateThreshold();
  for (auto& [channel, c] : channels_) {
    if (levelFor(c) == c.sent) continue;
    try {
      sendLevel(channel);
    } catch (plat::Exception&) {
      // A failing channel ends through its own error path.
    }
  }
}

bool LogSrcViaIpc::readMsg(const char* name, rdr::InStream& in, MsgIpc*) {
  if (std::strcmp(name, "logMsg") != 0) return true;
  int level = int(in.readU32());
  plat::String src = in.readString8(true);
  plat::String text = in.readString(kMaxText, true);
  plat::DString line;
  line.append(src.c_str()).append(": ").append(text.c_str());
  write(level, line.c_str());
  return true;
}

void LogSrcViaIpc::ipcDestroyed(MsgIpc* m) {
  // Erased so that a later threshold change does not write to a destroyed channel.
  channels_.erase(m);
  MsgIpc::Reader::ipcDestroyed(m);
}

}  // namespace io
