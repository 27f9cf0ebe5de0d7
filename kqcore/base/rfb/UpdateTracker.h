// Update tracking: changed areas and copies (areas moved by a fixed offset)
// reported by the desktop, collected until the next update is sent. An
// update carries copies of one offset only.
#pragma once

#include <vector>

#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

// One update. The pixel at (x, y) in `copied` comes from (x, y) - copyDelta
// as it was before the update; `changed` is sent as pixels. The two may
// overlap: a viewer applies the copy first, then the changed pixels.
struct UpdateInfo {
  Region copied;
  Point copyDelta;
  Region changed;

  // Restricts the update to k so that every copy left reads and writes only
  // inside k; a copy whose source leaves k becomes changed.
  // A copy from farther than the 16-bit coordinates reach reads nothing of
  // k either: it becomes changed before the offset meets region arithmetic.
  void clip(const Region& k);
  // Sends the copies as pixels: they join the changed region.
  void copiesToChanged();
  bool isEmpty() const { return copied.isEmpty() && changed.isEmpty(); }
};

class UpdateTracker {
 public:
  virtual ~UpdateTracker() = default;
  virtual void addCopied(const Region& copied, const Point& delta) = 0;
  virtual void addChanged(const Region& changed) = 0;
};

// Keeps at most one copy offset: copies that can be merged are, the others
// become changed, and changed areas travel with the copies that move them.
// Reports must arrive in screen order.
class SimpleUpdateTracker : public UpdateTracker {
 public:
  void addCopied(const Region& copied, const Point& delta) override;
  void addChanged(const Region& changed) override;

  // Combines the most recent copy with the accepted one. Callers that look
  // at the regions below call it first.
  void flushPendingCopy();
  // changed |= (source & changed) moved by delta.
  void carryChanged(const Region& source, const Point& delta);

  // Hands out what lies inside clip (restricted with UpdateInfo::clip);
  // everything else stays behind as changed, and no copy stays.
  void getUpdateInfo(UpdateInfo& out, const Region& clip);
  UpdateInfo getUpdateInfo(const Region& clip) {
    UpdateInfo u;
    getUpdateInfo(u, clip);
    return u;
  }

  const Region& getCopied() const { return copied_; }
  const Point& getCopyDelta() const { return copyDelta_; }
  const Region& getChanged() const {
    settleChanged();
    return changed_;
  }
  const Region& getPendingCopy() const { return pending_; }
  const Point& getPendingDelta() const { return pendingDelta_; }

 private:
  // Unites the collected changed boxes with changed_.
  void settleChanged() const;

  Region copied_;
  Point copyDelta_;
  mutable Region changed_;
  // Changed boxes not yet in changed_, runs and repeats merged as they come:
  // united in one halving pass when changed_ is next needed or the batch
  // outgrows it, as uniting one report at a time costs time in proportion to
  // the region each time.
  mutable std::vector<Rect> changedBoxes_;
  Region pending_;
  Point pendingDelta_;
  // Scratch regions whose blocks are reused from update to update.
  Region tmp_, tmp2_;
};

}  // namespace rfb
