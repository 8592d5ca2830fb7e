#include "logsink/zip/PackPool.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace korvex::logsink::zip {

size_t PackPool::Take(std::vector<PackPtr>& out, size_t n) {
  size_t taken = 0;
  while (taken < n) {
    Batch b = kept_.Take();
    if (!b) break;
    const size_t k = std::min(n - taken, b->size());
    if (out.empty() && k == b->size()) {
      out.swap(*b);
    } else {
      out.insert(out.end(), std::make_move_iterator(b->end() - static_cast<ptrdiff_t>(k)),
                 std::make_move_iterator(b->end()));
      b->resize(b->size() - k);
      if (!b->empty()) kept_.Give(std::move(b));  // the rest waits for the next take
    }
    taken += k;
  }
  return taken;
}

void PackPool::Give(std::vector<PackPtr>& packs) {
  std::erase_if(packs, [](const PackPtr& p) {
    return p == nullptr || p->Content.capacity() > MAX_CONTENT || p->Tags.Size() > MAX_TAGS ||
           p->Fields.Size() > MAX_TAGS;  // released
  });
  // A batch is never heavier than a thread keeps, so that a large give is kept up to the bound.
  while (!packs.empty()) {
    // Moved, not swapped: the giver's list keeps its room for its next take.
    const auto from = packs.end() - static_cast<ptrdiff_t>(std::min(packs.size(), OWN_PACKS));
    auto b = std::make_unique<std::vector<PackPtr>>(std::make_move_iterator(from),
                                                    std::make_move_iterator(packs.end()));
    packs.erase(from, packs.end());
    kept_.Give(std::move(b));
  }
}

PackPool& GetPackPool() {
  // Never destroyed: the zip thread and the watchers run during exit.
  static auto* pool = new PackPool();
  return *pool;
}

}  // namespace korvex::logsink::zip
