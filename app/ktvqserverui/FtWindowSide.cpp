/*
 * Runs the window's end of file transfer over the one connection the endpoint admits.
 * ftConnectionAdmitted() wraps it in a ProxyConn, and ext_ then asks Impl for the upload and
 * download managers. A completed share goes from Downloads::shareReady() to fetchAll(), which
 * opens a Receiving and a stream for each file; the streams report back until ended() closes the
 * row and the last one releases the share. Sending goes the other way, from sendFiles() through
 * collect() to the upload manager. setFolder() must come before a share arrives, or it is not
 * fetched, and announce() before sendFiles(), or no target is sent.
 */
#include "app/ktvqserverui/FtWindowSide.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileDescriptor.h"
#include "libs/ft/FileMetadata.h"
#include "libs/ft/FileProxyUnixFile.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/ProxyConn.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/UploadManager.h"

namespace ui {

namespace {

plat::LogSrc vlog("FtWindowSide");

// The window's end speaks plainly to a local server.
class WindowExtension : public ft::Extension {
 public:
  const char* getName() override { return "FileTransfer"; }
  bool isAllowed(rfb::Connection*) override { return true; }
  bool wantCompression(rfb::Connection*) override { return false; }
};

// The entries of a picked file or folder tree, names relative to the
// picked item's parent. Links to folders are not followed, so that a tree
// cannot loop.
void collect(const std::string& path, const std::string& name,
             std::vector<std::unique_ptr<ft::FileProxy>>& out) {
  // lstat() tells whether the path itself is a link; for a link, stat() then overwrites st with
  // the target's data. A link to a regular file therefore passes as a file, while a link to a
  // folder is caught below by the two facts together. A path that cannot be examined throws and
  // ends the whole collection, whereas a dangling link is only left out.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    throw plat::SystemExceptionFmt("stat(%s)", errno, path.c_str());
  bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) {
    vlog.info("Not sending %s: dangling link", path.c_str());
    return;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    vlog.info("Not sending %s: a special file", path.c_str());
    return;
  }
  if (S_ISDIR(st.st_mode) && link) {
    vlog.info("Not sending %s: a link to a folder", path.c_str());
    return;
  }
  // The folder goes in ahead of its contents, so that a receiver working through the list makes it
  // before the files in it. An empty folder is listed too.
  out.emplace_back(new ft::FileProxyUnixFile(path.c_str(), name.c_str()));
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw plat::SystemExceptionFmt("opendir(%s)", errno, path.c_str());
  std::vector<std::string> children;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
  ::closedir(dir);
  // readdir() gives no fixed order; sorting makes the listing repeatable. The names are all read
  // and the folder closed before the recursion, so a deep tree does not hold one descriptor per
  // level.
  std::sort(children.begin(), children.end());
  for (const std::string& c : children) collect(path + "/" + c, name + "/" + c, out);
}

std::string baseName(const std::string& path) {
  // "/a/b//" is trimmed to "/a/b" and gives "b"; a name without a slash comes back as it is.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

class FtWindowSide::Impl : public ft::ConnectionManager, public ft::ProxyConnCallback {
 public:
  // One received file: its row and its sink while it runs.
  struct Receiving : ft::FileStream::Callback {
    Impl* impl = nullptr;
    unsigned id = 0;
    ft::FileId fileId{};
    // Null before the sink is opened and again once ended() has run; cancel() relies on that.
    ft::FileStream* stream = nullptr;

    void progress(ft::FileStream*, uint64_t written, uint64_t) override {
      if (impl->callback_) impl->callback_->transferProgress(id, written);
    }
    // Logged only: the row is closed by completed() or failed().
    void writeError(ft::FileStream*, const char* message) override {
      vlog.error("Writing %u: %s", id, message);
    }
    // ended() erases the map entry that owns this object, so nothing here may be used after the
    // call.
    void completed(ft::FileStream* s) override { impl->ended(this, s->getPath(), ""); }
    void failed(ft::FileStream* s, const char* message) override {
      impl->ended(this, s->getPath(), message);
    }
  };

  // Fetches every file of a share a viewer completes.
  class Downloads : public ft::DownloadManager {
   public:
    Downloads(Impl* impl, ft::Extension* ext, rfb::Connection* conn)
        : ft::DownloadManager(ext, conn), impl_(impl) {}
    // The base class goes first; fetchAll() then works from the manager's listing.
    void shareReady(uint32_t share) override {
      ft::DownloadManager::shareReady(share);
      impl_->fetchAll(this, share);
    }

   private:
    Impl* impl_;
  };

  Impl(FtWindowSide* owner, Callback* cb) : owner_(owner), callback_(cb) {
    ext_.setConnectionManager(this);
  }
  // The connection goes while ext_, the endpoint and the folder descriptor are still there,
  // because ending its streams comes back into this object.
  ~Impl() override {
    // The window is going too: nothing more to show.
    callback_ = nullptr;
    closeConnection();
    ext_.setConnectionManager(nullptr);
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  // One manager serves whichever connection asks and is made on first use. releaseManagers()
  // discards it, so the next connection starts without the old share.
  ft::UploadManager* getUploadManager(ft::Extension* ext, rfb::Connection*) override {
    if (!upload_) upload_.reset(new ft::UploadManager(ext));
    return upload_.get();
  }
  ft::DownloadManager* createDownloadManager(ft::Extension* ext, rfb::Connection* conn) override {
    return new Downloads(this, ext, conn);
  }
  // Deleting the download manager ends its open streams, and each one runs ended() and then
  // releaseIfDone(). releasing_ stops that last step from queueing a release on the manager being
  // deleted.
  void releaseManagers(ft::UploadManager* up, ft::DownloadManager* down) override {
    // Its streams end with "Connection closed" here.
    releasing_ = true;
    delete down;
    releasing_ = false;
    if (up && up == upload_.get()) upload_.reset();
  }

  // Takes over the closed connection and deletes it in both branches. The endpoint is freed before
  // the callback is told, so the callback can already see connected() as false and announce again.
  void proxyConnClosed(ft::ProxyConn* conn) override {
    vlog.info("Server connection closed");
    if (conn == conn_.get()) {
      conn_.reset();
    } else {
      delete conn;
    }
    owner_->endpoint_.connectionClosed();
    if (callback_) callback_->serverConnectionChanged(false);
  }

  // Closing from this side sends no serverConnectionChanged(), unlike proxyConnClosed().
  void closeConnection() {
    if (!conn_) return;
    conn_->closeTransport();
    conn_.reset();
    owner_->endpoint_.connectionClosed();
  }

  void fetchAll(ft::DownloadManager* down, uint32_t share) {
    if (dirFd_ < 0) {
      vlog.error("Share %u not fetched: no download folder", share);
      return;
    }
    // Numbers files only, as the file ids do: for "tree", "tree/a", "tree/sub", "tree/b" the files
    // get 0 and 1. The number is used up before the sink is opened, so a refused file does not
    // shift those after it.
    uint32_t fileNo = 0;
    // Holds back releaseIfDone() during the loop. If the first of three files is refused at once,
    // receiving_ is empty again and the share would be released with two files still to request.
    fetching_ = true;
    // A copy: failures below may not touch the listing, but it is the
    // manager's.
    std::vector<plat::SharedPtr<ft::FileMetadata>> listing = down->getListing();
    for (const plat::SharedPtr<ft::FileMetadata>& entry : listing) {
      const char* name = entry->name.c_str();
      if (entry->flags & ft::FileMetadata::kDirectory) {
        try {
          // A folder has no row, so a refusal is only logged and the loop goes on with the next
          // entry.
          ft::makeFolderAt(dirFd_, name, *entry);
        } catch (plat::Exception& e) {
          vlog.error("Folder %s refused: %s", name, e.str());
        }
        continue;
      }
      std::unique_ptr<Receiving> r(new Receiving);
      r->impl = this;
      r->id = ++lastId_;
      r->fileId = ft::FileId{share, fileNo++};
      // The row is added before the sink is opened, so that a refused file is shown with its error
      // too.
      if (callback_) callback_->transferAdded(r->id, name, entry->size);
      Receiving* rp = r.get();
      // In the map before anything can fail, because ended() finds and deletes the entry by its
      // id.
      receiving_[rp->id] = std::move(r);
      try {
        rp->stream = new ft::FileStream(dirFd_, name, entry, rp);
      } catch (plat::Exception& e) {
        vlog.error("%s refused: %s", name, e.str());
        // The constructor threw, so there is no stream to report the failure; the row is ended by
        // hand.
        ended(rp, name, e.str());
        continue;
      }
      try {
        down->addStream(rp->fileId, rp->stream);
        down->requestFile(rp->fileId, name, 0, UINT64_MAX);
      } catch (plat::Exception& e) {
        vlog.error("Requesting %s: %s", name, e.str());
        // The sink deletes its file and ends the row.
        if (!down->finishStream(rp->fileId, e.str())) rp->stream->end(e.str());
      }
    }
    fetching_ = false;
    // The only release for a share of folders alone, or one whose files were all refused in the
    // loop, since no later ended() will come.
    releaseIfDone(share);
    if (conn_) ext_.scheduleWriteMsg(conn_.get());
  }

  // Once every file of a share has ended, well or not, nothing more is
  // fetched from it: the source may let it go.
  void releaseIfDone(uint32_t share) {
    if (releasing_ || fetching_ || !conn_) return;
    // With two files of share 3 running, the first to end finds the other here and returns; the
    // second finds none and releases 3.
    for (const auto& [id, r] : receiving_)
      if (r->fileId.share == share) return;
    if (ft::DownloadManager* down = ext_.getDownloadManager(conn_.get())) {
      down->addPendingRelease(share);
      ext_.scheduleWriteMsg(conn_.get());
    }
  }

  // An empty error means success. id and share are copied first because the erase deletes r, and
  // error is read after it, so it must not point into r. The erase also has to precede
  // releaseIfDone(), which would otherwise find this very file still running.
  void ended(Receiving* r, const char* name, const char* error) {
    r->stream = nullptr;
    if (*error)
      vlog.error("%s failed: %s", name, error);
    else
      vlog.info("%s received", name);
    unsigned id = r->id;
    uint32_t share = r->fileId.share;
    receiving_.erase(id);
    if (callback_) callback_->transferEnded(id, error);
    releaseIfDone(share);
  }

  // An id that has already ended is ignored, as a user may cancel just as the file completes.
  // Cancelling ends the stream and so erases the entry, which leaves the iterator invalid
  // afterwards.
  void cancel(unsigned id) {
    auto it = receiving_.find(id);
    if (it == receiving_.end() || !it->second->stream || !conn_) return;
    if (ft::DownloadManager* down = ext_.getDownloadManager(conn_.get()))
      down->cancel(it->second->fileId);
  }

  FtWindowSide* owner_;
  Callback* callback_;
  // Declared before upload_ and conn_, so it is destroyed after them; both were built with a
  // pointer to it.
  WindowExtension ext_;
  std::unique_ptr<ft::UploadManager> upload_;
  std::unique_ptr<ft::ProxyConn> conn_;
  std::map<unsigned, std::unique_ptr<Receiving>> receiving_;
  unsigned lastId_ = 0;
  bool releasing_ = false;
  bool fetching_ = false;
  std::string folder_;
  // -1 until setFolder() succeeds. Received names are resolved against this descriptor, not
  // against folder_.
  int dirFd_ = -1;
  // Not owned: the channel last announced on, null before that.
  io::MsgIpc* ipc_ = nullptr;
};

FtWindowSide::FtWindowSide(Callback* callback) : endpoint_(this), impl_(new Impl(this, callback)) {}

// impl_ is declared last and so destroyed first, while endpoint_, which its destructor calls,
// still exists.
FtWindowSide::~FtWindowSide() = default;

std::string FtWindowSide::defaultFolder() {
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "/";
  std::string downloads = h + "/Downloads";
  struct stat st;
  // An existing entry counts only if it is a folder; mkdir() is tried only when stat() fails. With
  // a plain file called Downloads the result is the home folder.
  if (::stat(downloads.c_str(), &st) == 0 ? S_ISDIR(st.st_mode)
                                          : ::mkdir(downloads.c_str(), 0755) == 0)
    return downloads;
  return h;
}

void FtWindowSide::setFolder(const std::string& path) {
  // EEXIST is accepted even for a plain file; O_DIRECTORY in the open below then rejects that.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw plat::SystemExceptionFmt("mkdir(%s)", errno, path.c_str());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw plat::SystemExceptionFmt("open(%s)", errno, path.c_str());
  // The old descriptor is closed only after the new one is open, so a failed change leaves the
  // former folder in use.
  if (impl_->dirFd_ >= 0) ::close(impl_->dirFd_);
  impl_->dirFd_ = fd;
  impl_->folder_ = path;
  vlog.info("Fetching files to %s", path.c_str());
  // What a window killed while fetching left there.
  try {
    ft::FileStream::removeLeftovers(fd);
  } catch (plat::Exception& e) {
    vlog.error("Clearing partial files in %s: %s", path.c_str(), e.str());
  }
}

const std::string& FtWindowSide::folder() const noexcept {
  return impl_->folder_;
}

void FtWindowSide::announce(io::MsgIpc& ipc) {
  impl_->ipc_ = &ipc;
  endpoint_.announce(ipc);
}

bool FtWindowSide::connected() const noexcept {
  return impl_->conn_ != nullptr;
}

void FtWindowSide::sendFiles(const std::vector<std::string>& paths, const std::string& peerEndpoint,
                             const std::string& localEndpoint) {
  ft::ProxyConn* conn = impl_->conn_.get();
  if (!conn) throw plat::Exception("Not connected to the server");
  std::vector<std::unique_ptr<ft::FileProxy>> files;
  // Collected before the target is sent and the share begun, so a path that throws leaves the
  // current share as it was.
  for (const std::string& p : paths) collect(p, baseName(p), files);
  if (files.empty()) throw plat::Exception("Nothing to send");
  if (impl_->ipc_) {
    rdr::FramedOutStream& os = impl_->ipc_->writeMsg("ftShareTarget");
    os.writeString8(peerEndpoint.c_str());
    os.writeString8(localEndpoint.c_str());
    os.endMsg(true);
  }
  ft::UploadManager* up = impl_->ext_.getUploadManager(conn);
  if (!up) throw plat::Exception("Not connected to the server");
  up->newShare(0, 0);
  size_t n = files.size();
  for (std::unique_ptr<ft::FileProxy>& f : files) up->addFile(std::move(f));
  up->shareComplete();
  impl_->ext_.forEachConnectionOf(up, [up](rfb::Connection* c) { up->startAdvertising(c); });
  impl_->ext_.scheduleWriteMsg(conn);
  vlog.info("Sharing %zu entries", n);
}

void FtWindowSide::stopSharing() {
  ft::ProxyConn* conn = impl_->conn_.get();
  if (!conn) return;
  ft::UploadManager* up = impl_->ext_.getUploadManager(conn);
  // 0 stands for no share.
  uint32_t seq = up ? up->getCurrentShare() : 0;
  if (!seq) return;
  // The server drops the data of a withdrawn share: stop sending it.
  up->abortAll(conn, false, seq);
  up->withdrawShare(conn, seq);
  impl_->ext_.scheduleWriteMsg(conn);
  vlog.info("Stopped sharing %u", seq);
}

void FtWindowSide::cancel(unsigned id) {
  impl_->cancel(id);
}

void FtWindowSide::ftConnectionAdmitted(io::Io* io) {
  // One server connection at a time; the endpoint admits no second.
  impl_->conn_.reset(new ft::ProxyConn(&impl_->ext_, io, impl_.get()));
  // Bytes after the 8 may already wait in the stream.
  io->markReadable();
  // Told last, when connected() already answers true, so the callback can send at once.
  if (impl_->callback_) impl_->callback_->serverConnectionChanged(true);
}

}  // namespace ui
