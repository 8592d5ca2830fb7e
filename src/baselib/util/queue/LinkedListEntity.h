#pragma once

#include <string>

#include "baselib/util/queue/queue.h"

namespace korvex::baselib::util::queue {

template <typename T>
class LinkedList;

/// One node of a LinkedList; it belongs to the list and dies when removed from it.
template <typename T>
class LinkedListEntity {
 public:
  T Value{};

  std::string ToString() const { return ValueText(Value); }

 private:
  friend class LinkedList<T>;
  explicit LinkedListEntity(T v) : Value(std::move(v)) {}

  LinkedListEntity* prev_ = nullptr;
  LinkedListEntity* next_ = nullptr;
};

}  // namespace korvex::baselib::util::queue
