// The process's main loop and its exit code.
//
// The entry point makes one AppLoop early, registers its signal callbacks
// (SignalHandlerApp for SIGINT and SIGTERM), builds everything else and
// calls run(). Code that decides the program is finished calls the static
// quit() with an exit code, from a callback on the loop thread.
//
// The default implementation runs passes of a process-wide
// io::FdSelectManager, created with the first default loop and destroyed at
// process exit; like every manager it becomes the current one of the thread
// that made it, so descriptor handlers and timers registered on the main
// thread afterwards are served by this loop.
#pragma once

#include <memory>

namespace io {
class FdSelectManager;
}

namespace os {

class AppLoop {
 public:
  class Impl {
   public:
    // Runs until asked to stop; returns the exit code.
    virtual int run() = 0;
    // Asks the loop to stop.
    virtual void quit() = 0;
    virtual ~Impl() = default;
  };

  // Takes ownership of `impl`; null builds an AppLoopImpl over the
  // process-wide manager. A second loop while one exists is the fatal
  // assertion "!inst". Also installs this library's platform hooks (the
  // power monitor), so wall-clock timers see resumes.
  explicit AppLoop(Impl* impl = nullptr);
  virtual ~AppLoop();

  AppLoop(const AppLoop&) = delete;
  AppLoop& operator=(const AppLoop&) = delete;

  // Marks logging initialised, then runs the implementation.
  int run();

  // Stores the code (the last call wins) and asks the current loop to stop;
  // without a loop, the fatal assertion "inst".
  static void quit(int exitCode);
  // The current loop, or null.
  static AppLoop* instance();
  // The code stored by the last quit (0 before any).
  static int exitCode();

 private:
  std::unique_ptr<Impl> impl_;
};

class AppLoopImpl : public AppLoop::Impl {
 public:
  // Null: the process-wide manager (created on first use).
  explicit AppLoopImpl(io::FdSelectManager* manager = nullptr);

  // Passes without a time limit until quit; quit before run returns at once.
  int run() override;
  // Sets the flag and wakes a pass waiting in select(); the running pass
  // finishes its dispatch first. There is no way back to running.
  void quit() override;

  // The process-wide manager of the default loop.
  static io::FdSelectManager& processManager();

 private:
  io::FdSelectManager* manager_;
  bool quitting_ = false;
};

}  // namespace os
