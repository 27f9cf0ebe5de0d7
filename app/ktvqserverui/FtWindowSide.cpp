#include "app/ktvqserverui/FtWindowSide.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace ui {

namespace {

plat::LogSrc vlog("FtWindowSide");

}  // namespace

class FtWindowSide::Impl : public io::IoHandler {
 public:
  explicit Impl(FtWindowSide* owner, Callback* cb) : owner_(owner), callback_(cb) {}
  ~Impl() override {
    if (io_) io_->shutdown(false, false);
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  void ioReadable(io::Io* io) override {
    while (io->in->check(false, 1)) io->in->skip(io->in->nUnread());
  }
  void ioShutdown(io::Io*) override {
    io_ = nullptr;
    owner_->endpoint_.connectionClosed();
    if (callback_) callback_->serverConnectionChanged(false);
  }

  FtWindowSide* owner_;
  Callback* callback_;
  std::string folder_;
  int dirFd_ = -1;
  io::Io* io_ = nullptr;
};

FtWindowSide::FtWindowSide(Callback* callback) : endpoint_(this), impl_(new Impl(this, callback)) {}

FtWindowSide::~FtWindowSide() = default;

std::string FtWindowSide::defaultFolder() {
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "/";
  std::string downloads = h + "/Downloads";
  struct stat st;
  if (::stat(downloads.c_str(), &st) == 0 ? S_ISDIR(st.st_mode)
                                          : ::mkdir(downloads.c_str(), 0755) == 0)
    return downloads;
  return h;
}

void FtWindowSide::setFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw plat::SystemExceptionFmt("mkdir(%s)", errno, path.c_str());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw plat::SystemExceptionFmt("open(%s)", errno, path.c_str());
  if (impl_->dirFd_ >= 0) ::close(impl_->dirFd_);
  impl_->dirFd_ = fd;
  impl_->folder_ = path;
  vlog.info("Fetching files to %s", path.c_str());
}

const std::string& FtWindowSide::folder() const noexcept {
  return impl_->folder_;
}

void FtWindowSide::announce(io::MsgIpc& ipc) {
  endpoint_.announce(ipc);
}

bool FtWindowSide::connected() const noexcept {
  return endpoint_.admitted();
}

void FtWindowSide::sendFiles(const std::vector<std::string>&, const std::string&) {
  throw plat::Exception("Not connected to the server");
}

void FtWindowSide::cancel(unsigned) {}

void FtWindowSide::ftConnectionAdmitted(io::Io* io) {
  impl_->io_ = io;
  io->setHandler(impl_.get(), true);
  io->markReadable();
  if (impl_->callback_) impl_->callback_->serverConnectionChanged(true);
}

}  // namespace ui
