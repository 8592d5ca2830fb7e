#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/queue/LinkedListEntity.h"
#include "baselib/util/queue/queue.h"

namespace korvex::baselib::util::queue {

/// A doubly linked list with its own mutex. Changes hold the mutex; GetFirst, GetLast, GetNext
/// and Size do not, so walking the nodes is safe only while no other thread changes the list.
/// Removed nodes are kept for later adds, up to SPARE_NODES of them, so that a queue passing
/// elements from one thread to another allocates nothing per element once it runs.
template <typename T>
class LinkedList {
  static_assert(std::default_initializable<T> && std::movable<T>);

 public:
  using Entity = LinkedListEntity<T>;
  static constexpr int64_t SPARE_NODES = 256;

  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  ~LinkedList() {
    ReleaseAll();
    ReleaseSpare();
  }

  void AddFirst(T v) {
    std::lock_guard lock(mu_);
    LinkBefore(NewNode(std::move(v)), first_);
  }

  void AddLast(T v) {
    std::lock_guard lock(mu_);
    LinkBefore(NewNode(std::move(v)), nullptr);
  }

  /// Moves every element of vs to the end, in order, under one lock take.
  void AddLastAll(std::span<T> vs) {
    std::lock_guard lock(mu_);
    for (T& v : vs) LinkBefore(NewNode(std::move(v)), nullptr);
  }

  bool Add(T v) {
    AddLast(std::move(v));
    return true;
  }

  /// succ must be a node of this list.
  Entity* PutBefore(T v, Entity* succ) {
    std::lock_guard lock(mu_);
    auto* e = NewNode(std::move(v));
    LinkBefore(e, succ);
    return e;
  }

  /// e must be a node of this list; it is released.
  T Remove(Entity* e) {
    std::lock_guard lock(mu_);
    return remove(e);
  }

  /// The first value, or T{} when the list is empty.
  T RemoveFirst() {
    std::lock_guard lock(mu_);
    return first_ == nullptr ? T{} : remove(first_);
  }

  T RemoveLast() {
    std::lock_guard lock(mu_);
    return last_ == nullptr ? T{} : remove(last_);
  }

  Entity* GetFirst() const { return first_; }
  Entity* GetLast() const { return last_; }
  Entity* GetNext(const Entity* e) const { return e->next_; }
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  void Clear() {
    std::lock_guard lock(mu_);
    ReleaseAll();
    ReleaseSpare();
  }

  std::vector<T> ToArray() const requires std::copy_constructible<T> {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(Size()));
    for (Entity* e = first_; e != nullptr; e = e->next_) out.push_back(e->Value);
    return out;
  }

  /// The values' texts joined by ",", without blanks or brackets; text(const T&) -> std::string.
  template <typename Text>
  std::string ToString(Text&& text) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (Entity* e = first_; e != nullptr; e = e->next_) {
      if (e != first_) out += ',';
      if (!IsNull(e->Value)) out += text(e->Value);
    }
    return out;
  }

  std::string ToString() const {
    return ToString([](const T& v) { return ValueText(v); });
  }

 private:
  // Links e before succ, or at the end when succ is null. Caller holds mu_.
  void LinkBefore(Entity* e, Entity* succ) {
    Entity* pred = succ != nullptr ? succ->prev_ : last_;
    e->prev_ = pred;
    e->next_ = succ;
    (pred != nullptr ? pred->next_ : first_) = e;
    (succ != nullptr ? succ->prev_ : last_) = e;
    size_.fetch_add(1, std::memory_order_relaxed);
  }

  // Unlinks and releases e. Caller holds mu_.
  T remove(Entity* e) {
    (e->prev_ != nullptr ? e->prev_->next_ : first_) = e->next_;
    (e->next_ != nullptr ? e->next_->prev_ : last_) = e->prev_;
    size_.fetch_sub(1, std::memory_order_relaxed);
    T v = std::move(e->Value);
    Recycle(e);
    return v;
  }

  // A spare node holding v, else a new one. Caller holds mu_.
  Entity* NewNode(T v) {
    if (spare_ == nullptr) return new Entity(std::move(v));
    Entity* e = spare_;
    spare_ = e->next_;
    --spare_count_;
    e->Value = std::move(v);
    return e;
  }

  // Keeps e, its value emptied, for a later add, or releases it. Caller holds mu_.
  void Recycle(Entity* e) {
    if (spare_count_ >= SPARE_NODES) {
      delete e;
      return;
    }
    e->Value = T{};
    e->prev_ = nullptr;
    e->next_ = spare_;
    spare_ = e;
    ++spare_count_;
  }

  void ReleaseSpare() {
    while (spare_ != nullptr) {
      Entity* next = spare_->next_;
      delete spare_;
      spare_ = next;
    }
    spare_count_ = 0;
  }

  void ReleaseAll() {
    for (Entity* e = first_; e != nullptr;) {
      Entity* next = e->next_;
      delete e;
      e = next;
    }
    first_ = last_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
  }

  mutable std::mutex mu_;
  Entity* first_ = nullptr;
  Entity* last_ = nullptr;
  Entity* spare_ = nullptr;  // linked through next_; guarded by mu_
  int64_t spare_count_ = 0;  // guarded by mu_
  // Read without the lock by Size().
  std::atomic<int64_t> size_{0};
};

}  // namespace korvex::baselib::util::queue
