/*
 * Checks how the tracker turns reports of changes and copies into one update. Each tracker test
 * feeds a fresh SimpleUpdateTracker with small rectangles whose result can be worked out by hand,
 * then looks at the pending copy, the accepted copy and the changed region. Because a copy stays
 * pending until something flushes it, the tests either call flushPendingCopy() first or go through
 * getUpdateInfo(), which flushes itself. The last test compares two trackers on random reports
 * instead.
 */
#include "kqcore/base/rfb/UpdateTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace rfb {
namespace {

Region rects(std::initializer_list<Rect> list) {
  std::vector<Rect> v(list);
  Region r;
  r.addRects(int(v.size()), v.data());
  return r;
}

TEST(SimpleUpdateTracker, CopiesThatReadTheirOwnResultCompose) {
  SimpleUpdateTracker t;
  t.addCopied(Region(Rect(0, 0, 10, 10)), Point(0, 10));
  t.addCopied(Region(Rect(0, 10, 10, 20)), Point(0, 10));
  // The second reads what the first wrote: the first was flushed.
  EXPECT_EQ(t.getCopied(), Region(Rect(0, 0, 10, 10)));
  // Flushing composes the two: the strip first read at y 0 to 10 now lands at 10 to 20 with delta
  // 10 + 10 = 20. Rows 0 to 10, written by the first copy alone, can't be sent with that offset
  // and become changed.
  EXPECT_EQ(t.getPendingCopy(), Region(Rect(0, 10, 10, 20)));
  t.flushPendingCopy();
  EXPECT_EQ(t.getCopied(), Region(Rect(0, 10, 10, 20)));
  EXPECT_EQ(t.getCopyDelta(), Point(0, 20));
  EXPECT_EQ(t.getChanged(), Region(Rect(0, 0, 10, 10)));
  EXPECT_TRUE(t.getPendingCopy().isEmpty());
}

TEST(SimpleUpdateTracker, IndependentCopiesOfOneOffsetMerge) {
  SimpleUpdateTracker t;
  t.addCopied(Region(Rect(0, 0, 10, 10)), Point(5, 0));
  // This copy reads x 15 to 25, clear of the 0 to 10 that the pending one writes, so it joins
  // without a flush.
  t.addCopied(Region(Rect(20, 0, 30, 10)), Point(5, 0));
  EXPECT_EQ(t.getPendingCopy(), rects({Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)}));
  EXPECT_TRUE(t.getCopied().isEmpty());
}

TEST(SimpleUpdateTracker, ChangesTravelWithTheCopy) {
  SimpleUpdateTracker t;
  t.addChanged(Region(Rect(2, 2, 4, 4)));
  // The copy reads x 0 to 10, which holds the changed box, so the stale pixels move along to x 52
  // to 54 and must be sent there too.
  t.addCopied(Region(Rect(50, 0, 60, 10)), Point(50, 0));
  t.flushPendingCopy();
  EXPECT_EQ(t.getChanged(), rects({Rect(2, 2, 4, 4), Rect(52, 2, 54, 4)}));
  EXPECT_EQ(t.getCopied(), Region(Rect(50, 0, 60, 10)));
}

TEST(SimpleUpdateTracker, TheLargerCopyWins) {
  struct Case {
    Rect first;
    Point firstDelta;
    Rect second;
    Point secondDelta;
    Rect copied, changed;
  } cases[] = {
      {{0, 0, 100, 100},
       {10, 0},
       {200, 200, 210, 210},
       {0, 5},
       {0, 0, 100, 100},
       {200, 200, 210, 210}},
      {{200, 200, 210, 210},
       {0, 5},
       {0, 0, 100, 100},
       {10, 0},
       {0, 0, 100, 100},
       {200, 200, 210, 210}},
  };
  for (const Case& c : cases) {
    SimpleUpdateTracker t;
    t.addCopied(Region(c.first), c.firstDelta);
    // The copies don't feed each other, so bounding areas decide, 10000 against 100. The two cases
    // swap the order of arrival to reach both branches of the flush.
    t.addCopied(Region(c.second), c.secondDelta);
    t.flushPendingCopy();
    EXPECT_EQ(t.getCopied(), Region(c.copied));
    EXPECT_EQ(t.getCopyDelta(), Point(10, 0));
    EXPECT_EQ(t.getChanged(), Region(c.changed));
  }
}

TEST(UpdateInfo, ClipKeepsOnlyCopiesWhoseSourceStaysInside) {
  struct Case {
    Rect copied;
    Rect clip;
    Rect wantCopied, wantChanged;
  } cases[] = {
      {{50, 0, 100, 10}, {0, 0, 60, 10}, {50, 0, 60, 10}, {}},
      {{50, 0, 100, 10}, {40, 0, 100, 10}, {60, 0, 100, 10}, {50, 0, 60, 10}},
      {{50, 0, 60, 10}, {40, 0, 100, 10}, {}, {50, 0, 60, 10}},
  };
  // With delta 20, the second case reads x 30 to 80 while the clip begins at 40, so columns 50 to
  // 60 lose their source and turn into changed.
  for (const Case& c : cases) {
    UpdateInfo u;
    u.copied = Region(c.copied);
    u.copyDelta = Point(20, 0);
    u.clip(Region(c.clip));
    EXPECT_EQ(u.copied, Region(c.wantCopied));
    EXPECT_EQ(u.changed, Region(c.wantChanged));
    EXPECT_EQ(u.copyDelta, c.wantCopied.isEmpty() ? Point() : Point(20, 0));
  }
}

TEST(SimpleUpdateTracker, WhatLiesOutsideTheClipStaysBehind) {
  SimpleUpdateTracker t;
  t.addChanged(Region(Rect(0, 0, 10, 10)));
  t.addCopied(Region(Rect(100, 0, 120, 10)), Point(50, 0));
  // An empty clip hands out nothing, yet the copy is still given up: its area stays behind as
  // changed.
  UpdateInfo none = t.getUpdateInfo(Region());
  EXPECT_TRUE(none.isEmpty());
  EXPECT_TRUE(t.getCopied().isEmpty());
  EXPECT_EQ(t.getChanged(), rects({Rect(0, 0, 10, 10), Rect(100, 0, 120, 10)}));

  t.addCopied(Region(Rect(100, 20, 120, 30)), Point(50, 0));
  UpdateInfo left = t.getUpdateInfo(Region(Rect(0, 0, 60, 40)));
  EXPECT_EQ(left.changed, Region(Rect(0, 0, 10, 10)));
  EXPECT_TRUE(left.copied.isEmpty());
  EXPECT_EQ(t.getChanged(), rects({Rect(100, 0, 120, 10), Rect(100, 20, 120, 30)}));
  UpdateInfo rest = t.getUpdateInfo(Region(Rect(0, 0, 200, 200)));
  EXPECT_EQ(rest.changed, rects({Rect(100, 0, 120, 10), Rect(100, 20, 120, 30)}));
  EXPECT_TRUE(t.getChanged().isEmpty());
}

// Changed reports are collected and united when next needed; the outcome
// must be that of uniting every report at once (a second tracker read after
// each report), with copies in between and past the bound on collected boxes.
TEST(SimpleUpdateTracker, CollectedChangesEqualOneAtATimeUnion) {
  // The fixed seed makes runs of one build repeat the same reports.
  std::mt19937 rng(3);
  for (int round = 0; round < 6; round++) {
    SimpleUpdateTracker collected, eager;
    Region oneAtATime;
    const int n = round == 0 ? 20000 : 500;
    const bool copies = round > 1;
    // Besides random rectangles: runs along a band or a column that touch,
    // overlap or miss the previous one by a pixel, and repeats.
    std::vector<Rect> sent;
    for (int i = 0; i < n; i++) {
      int x = int(rng() % 120), y = int(rng() % 120);
      Rect rect(x, y, x + 1 + int(rng() % 12), y + 1 + int(rng() % 12));
      if (!sent.empty() && i % 4 != 0) {
        const Rect& p = sent[sent.size() - 1 - rng() % std::min<size_t>(sent.size(), 10)];
        // A gap of -1, 0 or 1 makes the new box overlap, touch or miss the earlier one.
        int gap = int(rng() % 3) - 1, len = 1 + int(rng() % 9);
        if (i % 4 == 1) rect = Rect(p.br.x + gap, p.tl.y, p.br.x + gap + len, p.br.y);
        if (i % 4 == 2) rect = Rect(p.tl.x, p.br.y + gap, p.br.x, p.br.y + gap + len);
        if (i % 4 == 3 && rng() % 2) rect = p;
      }
      sent.push_back(rect);
      Region r(rect);
      if (i % 7 == 0) r.unionWith(Rect(x + 20, y + 3, x + 25, y + 9));
      if (copies && rng() % 8 == 0) {
        Point d(int(rng() % 9) - 4, int(rng() % 9) - 4);
        collected.addCopied(r, d);
        eager.addCopied(r, d);
      } else {
        collected.addChanged(r);
        eager.addChanged(r);
        oneAtATime.unionWith(r);
      }
      // Reading settles the collected boxes but leaves the pending copy alone, so both trackers
      // treat copies alike.
      eager.getChanged();
    }
    SCOPED_TRACE(round);
    // oneAtATime knows nothing of copied areas, so it is a valid reference only in the rounds
    // without copies.
    if (!copies) {
      EXPECT_EQ(collected.getChanged(), oneAtATime);
    }
    const Region clip(Rect(10, 10, 100, 90));
    UpdateInfo a = collected.getUpdateInfo(clip), b = eager.getUpdateInfo(clip);
    EXPECT_EQ(a.copied, b.copied);
    EXPECT_EQ(a.copyDelta, b.copyDelta);
    EXPECT_EQ(a.changed, b.changed);
    EXPECT_EQ(collected.getChanged(), eager.getChanged());
  }
}

}  // namespace
}  // namespace rfb
