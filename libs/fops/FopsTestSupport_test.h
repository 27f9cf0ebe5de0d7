// Test helpers of the file operations: a desktop-user helper that hands the
// test each launch, the helper program's end of a launch pipe, and an input
// stream that the test fills a little at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/fops/ReadReady.h"
#include "libs/fops/SFopsConnProcess.h"
#include "libs/score/HelperProgram.h"
#include "libs/score/LaunchPipe_test.h"
#include "libs/score/UserHelper.h"

namespace fops::test {

// Keeps every launch for the test to connect or fail.
struct FakeUserHelper : score::UserHelper {
  // It runs nothing, so the helper beside the test needs no root check.
  FakeUserHelper() {
    SFopsConnProcess::useUncheckedHelperPath(score::helperProgramPath("ktvqfopshelper").c_str());
  }
  ~FakeUserHelper() override { SFopsConnProcess::useUncheckedHelperPath(nullptr); }
  struct Launch {
    score::UserHelperCallback* callback;
    os::LaunchParams params;
  };
  void launch(score::UserHelperCallback* callback, const os::LaunchParams& params) override {
    if (refuse) throw plat::Exception("launcher refused");
    launches.push_back({callback, params});
  }
  void cancelLaunch(score::UserHelperCallback*) override {}
  std::vector<Launch> launches;
  bool refuse = false;
};

// The helper program's end: records every "fops" body whole.
struct HelperEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  HelperEnd() {
    ipc = &channel;
    channel.addReader("fops", this);
  }
  ~HelperEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override { closed = true; }
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    if (readReady(in, current) != ReadResult::End) return false;
    bodies.push_back(current);
    current.clear();
    return true;
  }
  // Connects this end to launch `i` of `helper`.
  void attach(FakeUserHelper& helper, size_t i) {
    score::test::attachLaunched(&helper, helper.launches.at(i).callback, channel);
  }
  void send(const char* name, const std::string& body) {
    rdr::FramedOutStream& os = channel.writeMsg(name);
    os.writeBytes(body.data(), int(body.size()));
    os.endMsg(true);
  }
  io::MsgIpc channel{this, "helperEnd"};
  std::vector<std::string> bodies;
  std::string current;
  bool closed = false;
};

// One payload, handed out as far as the test has added it.
class TrickleStream : public rdr::InStream {
 public:
  TrickleStream() { ptr = end = checkpointPtr = base(); }
  void add(const std::string& bytes) {
    size_t p = size_t(ptr - base()), c = size_t(checkpointPtr - base()), e = size_t(end - base());
    data_ += bytes;
    ptr = base() + p;
    checkpointPtr = base() + c;
    end = base() + e;
  }
  void finish() { finished_ = true; }
  int pos() override { return int(ptr - base()); }
  bool atEnd() override { return finished_ && ptr == base() + data_.size(); }

 protected:
  bool overrun(int) override {
    if (end < base() + data_.size()) {
      end = base() + data_.size();
      return true;
    }
    if (finished_) throw rdr::EndOfMsg();
    return false;
  }

 private:
  const uint8_t* base() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  std::string data_;
  bool finished_ = false;
};

}  // namespace fops::test
