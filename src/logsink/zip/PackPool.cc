#include "logsink/zip/PackPool.h"

#include <algorithm>
#include <utility>

#include "baselib/util/queue/queue.h"

namespace korvex::logsink::zip {

size_t PackPool::Take(std::vector<PackPtr>& out, size_t n) {
  // The zip thread's gives hold the lock as briefly as this take: waiting in place is cheaper
  // than a sleep and a wake-up.
  const auto lock = korvex::baselib::util::queue::LockSpinning(mu_);
  size_t taken = 0;
  while (taken < n && !batches_.empty()) {
    std::vector<PackPtr>& b = batches_.back();
    const size_t want = n - taken;
    if (out.empty() && b.size() <= want) {
      taken += b.size();
      out.swap(b);
      KeepEmptyLocked(std::move(b));
      batches_.pop_back();
      continue;
    }
    const size_t k = std::min(want, b.size());
    std::move(b.end() - static_cast<std::ptrdiff_t>(k), b.end(), std::back_inserter(out));
    b.resize(b.size() - k);
    taken += k;
    if (b.empty()) {
      KeepEmptyLocked(std::move(b));
      batches_.pop_back();
    }
  }
  count_ -= taken;
  return taken;
}

void PackPool::Give(std::vector<PackPtr>& packs) {
  // A pack another holder still reads is never handed out again; nor is one grown large.
  std::erase_if(packs, [](const PackPtr& p) {
    return p == nullptr || p.use_count() != 1 || p->Content.capacity() > MAX_CONTENT ||
           p->Tags.Size() > MAX_TAGS || p->Fields.Size() > MAX_TAGS;
  });
  if (packs.empty()) return;
  {
    const auto lock = korvex::baselib::util::queue::LockSpinning(mu_);
    const size_t room = MAX_PACKS - std::min(MAX_PACKS, count_);
    if (packs.size() <= room) {
      count_ += packs.size();
      batches_.push_back(std::move(packs));
      packs.clear();
      if (!empties_.empty()) {
        packs.swap(empties_.back());
        empties_.pop_back();
      }
      return;
    }
    if (room > 0) {
      std::vector<PackPtr> kept;
      if (!empties_.empty()) {
        kept.swap(empties_.back());
        empties_.pop_back();
      }
      std::move(packs.begin(), packs.begin() + static_cast<std::ptrdiff_t>(room),
                std::back_inserter(kept));
      count_ += room;
      batches_.push_back(std::move(kept));
    }
  }
  // What did not fit is released here, outside the lock.
  packs.clear();
}

size_t PackPool::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void PackPool::KeepEmptyLocked(std::vector<PackPtr>&& v) {
  v.clear();
  if (empties_.size() < MAX_EMPTIES && v.capacity() > 0 && v.capacity() <= MAX_PACKS) {
    empties_.push_back(std::move(v));
  }
}

PackPool& GetPackPool() {
  // Never destroyed: the zip thread and the watchers run during exit.
  static auto* pool = new PackPool();
  return *pool;
}

}  // namespace korvex::logsink::zip
