// A download manager's listing: it takes entries only while it has asked
// for them, and a listing past its caps, or past what the listings of all
// connections may hold, fails the share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/ListingBudget.h"
#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/MsgTypes.h"
#include "libs/ft/MsgWriter.h"
#include "libs/ft/PartialShareEnum.h"
#include "libs/ft/ShareProxy.h"

namespace ft::test {
namespace {

// Counts the share proxies the downloader publishes.
struct PublishCount : Extension::ShareObserver {
  void shareCtrlReceived(uint32_t, uint32_t) override {}
  void shareProxyAvailable(ShareProxy*) override { published++; }
  void shareProxyGone(ShareProxy*) override {}
  int published = 0;
};

// The uploader sends a listing of `n` stray entries for `share` and its end,
// unasked.
void sendUnasked(FtLoopback& loop, uint32_t share, int n) {
  std::vector<plat::SharedPtr<FileMetadata>> strays;
  for (int i = 0; i < n; i++) strays.push_back(entry(("stray" + std::to_string(i)).c_str(), 1, 0));
  MsgWriter* w = loop.a.ext.getWriter(&loop.a.conn);
  for (int round = 0; round < 3; round++) {
    PartialShareEnum e(strays, 0, "", 0);
    ASSERT_EQ(w->writeShareData(share, e), n);
    ASSERT_GT(w->writeShareDataEOF(share), 0);
    loop.pump();
  }
}

TEST(FtDownloadListing, EntriesDroppedWhenNoListingWanted) {
  const struct {
    const char* what;
    bool listedBefore;
  } cases[] = {{"nothing advertised", false}, {"listing complete", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FtLoopback loop;
    PublishCount count;
    loop.b.ext.addShareObserver(&count);
    uint32_t seq = 9;
    if (c.listedBefore) seq = loop.shareOne("f.txt", "x");
    int published = count.published;
    ASSERT_EQ(published, c.listedBefore ? 1 : 0);

    sendUnasked(loop, seq, 20);
    EXPECT_EQ(loop.b.down()->getListing().size(), c.listedBefore ? 1u : 0u);
    EXPECT_EQ(loop.listing(),
              c.listedBefore ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{});
    // A repeated end of listing publishes nothing again.
    EXPECT_EQ(count.published, published);
    EXPECT_TRUE(loop.b.ext.hasConnection(&loop.b.conn));

    // The engine itself drops them too.
    loop.b.down()->addFile(entry("direct", 1, 0));
    EXPECT_EQ(loop.b.down()->getListing().size(), c.listedBefore ? 1u : 0u);
    loop.b.ext.removeShareObserver(&count);
  }
}

// A viewer's entries for a share other than the one whose listing is wanted
// are dropped; each listing logs that once, however many come.
TEST(FtDownloadListing, EntriesOfAnotherShareLoggedOncePerListing) {
  iotest::ScopedLog log("ftExtension:iotest:100");
  auto& captured = iotest::CaptureDest::instance();
  FtLoopback loop;
  for (uint32_t listed : {7u, 9u}) {
    SCOPED_TRACE(listed);
    ASSERT_GT(loop.a.ext.getWriter(&loop.a.conn)->writeShareCtrl(listed, false, 0), 0);
    FtLoopback::deliver(loop.a, loop.b);
    loop.b.ext.writerReady(&loop.b.conn);
    DownloadManager* down = loop.b.down();
    ASSERT_TRUE(down->listingRequested());
    ASSERT_EQ(down->getShareId(), listed);
    for (int i = 0; i < 2000; i++)
      loop.b.ext.processShareData(&loop.b.conn, 8,
                                  entry(("other" + std::to_string(i)).c_str(), 1, 0));
    EXPECT_TRUE(down->getListing().empty());
    EXPECT_TRUE(down->listingRequested());
    EXPECT_EQ(captured.count("ftExtension", "not the share followed"), listed == 7 ? 1 : 2);
    // The listing wanted still takes its own entries.
    loop.b.ext.processShareData(&loop.b.conn, listed, entry("own", 1, 0));
    EXPECT_EQ(down->getListing().size(), 1u);
  }
  EXPECT_TRUE(loop.b.ext.hasConnection(&loop.b.conn));
}

// The listing stops at its cap in entries or in bytes, whichever comes
// first: the share fails as a withdrawn one does, the source is told it is
// released, and nothing more of it is taken or published.
TEST(FtDownloadListing, ShareFailsPastTheCap) {
  const struct {
    const char* what;
    size_t nameLength;
    bool byCount;  // else by bytes
  } cases[] = {{"entries", 6, true}, {"bytes", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FtLoopback loop;
    PublishCount count;
    loop.b.ext.addShareObserver(&count);
    constexpr uint32_t kShare = 7;
    // The source advertises; the downloader asks for the listing.
    ASSERT_GT(loop.a.ext.getWriter(&loop.a.conn)->writeShareCtrl(kShare, false, 0), 0);
    FtLoopback::deliver(loop.a, loop.b);
    DownloadManager* down = loop.b.down();
    ASSERT_TRUE(down->listingRequested());

    std::string name(c.nameLength, 'n');
    auto make = [&](size_t i) {
      std::string n = std::to_string(i);
      return entry((name.substr(n.size()) + n).c_str(), 1, 0);
    };
    size_t cost = DownloadManager::listingCost(*make(0));
    size_t fits =
        std::min(DownloadManager::kMaxListingEntries, DownloadManager::kMaxListingBytes / cost);
    ASSERT_EQ(fits == DownloadManager::kMaxListingEntries, c.byCount) << fits;
    for (size_t i = 0; i < fits; i++) loop.b.ext.processShareData(&loop.b.conn, kShare, make(i));
    ASSERT_EQ(down->getListing().size(), fits);
    ASSERT_TRUE(down->listingRequested());
    int released = loop.b.conn.writer.types[kReleaseShare];

    loop.b.ext.processShareData(&loop.b.conn, kShare, make(fits));
    EXPECT_TRUE(down->getListing().empty());
    EXPECT_EQ(down->getShareId(), 0u);
    EXPECT_EQ(down->getShareState(), DownloadManager::kNoShare);
    // Written at the next writing pass.
    loop.b.ext.writerReady(&loop.b.conn);
    EXPECT_EQ(loop.b.conn.writer.types[kReleaseShare], released + 1);

    loop.b.ext.processShareData(&loop.b.conn, kShare, make(fits + 1));
    loop.b.ext.processShareEof(&loop.b.conn, kShare);
    EXPECT_TRUE(down->getListing().empty());
    EXPECT_EQ(count.published, 0);
    EXPECT_TRUE(loop.b.ext.hasConnection(&loop.b.conn));
    loop.b.ext.removeShareObserver(&count);
  }
}

// The listings of all connections together, with the copies that publish
// complete ones, stay within the process's budget: a listing past it fails
// as one past its own cap does, and what listings let go is free again.
TEST(FtDownloadListing, ListingsTogetherFailPastTheProcessBudget) {
  ASSERT_EQ(ListingBudget::held(), 0u);
  std::string name(1000, 'n');
  auto make = [&](size_t i) {
    std::string n = std::to_string(i);
    return entry((name.substr(n.size()) + n).c_str(), 1, 0);
  };
  const size_t cost = DownloadManager::listingCost(*make(0));
  const size_t fits = DownloadManager::kMaxListingBytes / cost;
  // Each entry is held for the listing and for the copy that publishes it.
  const size_t allFit = ListingBudget::kMaxBytes / (2 * cost);
  ASSERT_LT(allFit, 3 * fits);
  ASSERT_GE(allFit, 2 * fits);
  constexpr uint32_t kShare = 7;
  auto advertise = [&](FtLoopback& loop, uint32_t share) {
    ASSERT_GT(loop.a.ext.getWriter(&loop.a.conn)->writeShareCtrl(share, false, 0), 0);
    FtLoopback::deliver(loop.a, loop.b);
    ASSERT_TRUE(loop.b.down()->listingRequested());
  };
  // Entries until the listing fails or holds `n`.
  auto list = [&](FtLoopback& loop, size_t n) {
    uint32_t share = loop.b.down()->getShareId();
    for (size_t i = 0; i < n && loop.b.down()->listingRequested(); i++)
      loop.b.ext.processShareData(&loop.b.conn, share, make(i));
    return loop.b.down()->getListing().size();
  };
  {
    FtLoopback first, second, third;
    for (FtLoopback* loop : {&first, &second, &third}) advertise(*loop, kShare);
    ASSERT_EQ(list(first, fits), fits);
    // Complete: its published copy takes no more than was held for it.
    first.b.ext.processShareEof(&first.b.conn, kShare);
    ShareProxy* published = first.b.ext.getCurrentShareProxy();
    ASSERT_NE(published, nullptr);
    published->release();
    ASSERT_EQ(list(second, fits), fits);
    EXPECT_EQ(list(third, fits), 0u);
    EXPECT_EQ(third.b.down()->getShareState(), DownloadManager::kNoShare);
    third.b.ext.writerReady(&third.b.conn);
    EXPECT_EQ(third.b.conn.writer.types[kReleaseShare], 1);
    EXPECT_LE(ListingBudget::held(), ListingBudget::kMaxBytes);

    // The second withdraws its share: what it held serves the third.
    second.a.up()->withdrawShare(&second.a.conn, kShare);
    second.pump();
    third.pump();
    advertise(third, kShare + 1);
    EXPECT_EQ(list(third, fits), fits);
  }
  EXPECT_EQ(ListingBudget::held(), 0u);
}

}  // namespace
}  // namespace ft::test
