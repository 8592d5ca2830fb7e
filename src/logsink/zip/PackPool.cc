#include "logsink/zip/PackPool.h"

#include <algorithm>
#include <utility>

namespace korvex::logsink::zip {

size_t PackPool::Take(std::vector<PackPtr>& out, size_t n) {
  std::lock_guard lock(mu_);
  const size_t k = std::min(n, free_.size());
  std::move(free_.end() - static_cast<std::ptrdiff_t>(k), free_.end(), std::back_inserter(out));
  free_.resize(free_.size() - k);
  return k;
}

void PackPool::Give(std::vector<PackPtr>& packs) {
  // A pack another holder still reads is never handed out again; nor is one grown large.
  std::erase_if(packs, [](const PackPtr& p) {
    return p == nullptr || p.use_count() != 1 || p->Content.capacity() > MAX_CONTENT ||
           p->Tags.Size() > MAX_TAGS || p->Fields.Size() > MAX_TAGS;
  });
  {
    std::lock_guard lock(mu_);
    const size_t k = std::min(packs.size(), MAX_PACKS - std::min(MAX_PACKS, free_.size()));
    std::move(packs.begin(), packs.begin() + static_cast<std::ptrdiff_t>(k),
              std::back_inserter(free_));
  }
  // What did not fit is released here, outside the lock.
  packs.clear();
}

size_t PackPool::Size() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

PackPool& GetPackPool() {
  // Never destroyed: the zip thread and the watchers run during exit.
  static auto* pool = new PackPool();
  return *pool;
}

}  // namespace korvex::logsink::zip
