#include "logsink/zip/PackPool.h"

#include <utility>

namespace korvex::logsink::zip {

size_t PackPool::Take(std::vector<PackPtr>& out, size_t n) {
  size_t taken = 0;
  for (; taken < n; ++taken) {
    PackPtr p = kept_.Take();
    if (!p) break;
    out.push_back(std::move(p));
  }
  return taken;
}

void PackPool::Give(std::vector<PackPtr>& packs) {
  for (PackPtr& p : packs) {
    if (p == nullptr || p->Content.capacity() > MAX_CONTENT || p->Tags.Size() > MAX_TAGS ||
        p->Fields.Size() > MAX_TAGS) {
      continue;  // released with packs
    }
    kept_.Give(std::move(p));
  }
  packs.clear();
}

PackPool& GetPackPool() {
  // Never destroyed: the zip thread and the watchers run during exit.
  static auto* pool = new PackPool();
  return *pool;
}

}  // namespace korvex::logsink::zip
