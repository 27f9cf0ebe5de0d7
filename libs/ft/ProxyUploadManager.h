// The sending side of a relayed connection: republishes shares that the
// other side completed and releases them at their source when the last
// holder here lets go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "libs/ft/UploadManager.h"

namespace ft {
class DownloadManager;
class ShareProxy;
}  // namespace ft

namespace ft::proxy {

class UploadManager : public ft::UploadManager {
 public:
  // Which connections a publication is advertised to.
  using ConnFilter = std::function<bool(rfb::Connection*)>;

  explicit UploadManager(Extension* ext);
  ~UploadManager() override;

  // A new share holding a relay entry for every entry of `share`,
  // advertised to the connections of this manager that `filter` admits.
  uint32_t publish(ShareProxy* share, const ConnFilter& filter);
  // The number under which (source, share) was published, 0 for none.
  uint32_t publication(ft::DownloadManager* source, uint32_t share) const;
  void forgetPublication(ft::DownloadManager* source, uint32_t share);

  // The sink of a relayed file on `conn` failed: its text goes on to the
  // source when the relay ends.
  void destinationFailed(rfb::Connection* conn, const FileId& id, const char* text);

  bool releaseShare(rfb::Connection* conn, uint32_t seq) override;
  void withdrawShare(rfb::Connection* conn, uint32_t seq) override;

 protected:
  // A relayed file its source sent whole before it went.
  bool deliversBeforeWithdrawal(const Transfer& t) const override;

 private:
  using Source = std::pair<ft::DownloadManager*, uint32_t>;
  std::map<Source, uint32_t> publications;
};

// For the extensions' FileError handlers, before the transfer stops.
void noteDestinationFailure(Extension* ext, rfb::Connection* conn, const FileId& id,
                            const char* text);

}  // namespace ft::proxy
