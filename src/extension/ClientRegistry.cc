/*
 * Keeps every address in both a hash set, for lookup, and a deque, for age, changed together under
 * one mutex.
 */
#include "extension/ClientRegistry.h"

namespace korvex::extension {

bool ClientRegistry::Add(const sockaddr* addr, socklen_t len) {
  const std::string_view key(reinterpret_cast<const char*>(addr), len);
  std::lock_guard lock(mu_);
  if (keys_.find(key) != keys_.end()) return false;
  // A known address has returned above, so a repeat evicts nothing and keeps its age.
  if (order_.size() >= max_) {
    // Comes before the pop, which destroys the string passed here.
    keys_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(key);
  keys_.emplace(key);
  return true;
}

std::vector<std::string> ClientRegistry::Snapshot() const {
  std::lock_guard lock(mu_);
  return {order_.begin(), order_.end()};
}

size_t ClientRegistry::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace korvex::extension
