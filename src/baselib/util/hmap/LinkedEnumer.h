#pragma once

// Enumerators of the linked family over LinkedCursor: each step takes the map's lock for one
// link, so a walk goes on while other threads change the map.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/IntEnumer.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/LongEnumer.h"
#include "baselib/util/hmap/StringEnumer.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

// Past the end an enumerator either raises "no more next" or gives its end value (0, the empty
// text, or the empty text as a value) without moving.
enum class EndRule { kRaise, kEndValue };

template <EndRule R, class T>
T EndOfWalk(T end_value) {
  if constexpr (R == EndRule::kRaise) {
    throw korvex::Error("no more next");
  } else {
    return end_value;
  }
}

/// Yields the stored values; a removed entry's cleared value reads as null.
template <class Entry, EndRule R>
class LinkedValueEnumer final : public Enumeration<typename Entry::Stored> {
 public:
  using Stored = typename Entry::Stored;
  explicit LinkedValueEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<Stored> NextElement() override {
    if (!cursor_.HasMore()) return EndOfWalk<R>(Any<Stored>::EmptyText());
    Stored value;
    (void)cursor_.Next(&value);
    return Any<Stored>::Of(std::move(value));
  }

 private:
  LinkedCursor<Entry> cursor_;
};

/// Yields the entries themselves.
template <class Entry, EndRule R>
class LinkedEntryEnumer final : public Enumeration<std::shared_ptr<Entry>> {
 public:
  explicit LinkedEntryEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<std::shared_ptr<Entry>> NextElement() override {
    if (!cursor_.HasMore()) return EndOfWalk<R>(Any<std::shared_ptr<Entry>>::EmptyText());
    return Any<std::shared_ptr<Entry>>::Of(cursor_.Next());
  }

 private:
  LinkedCursor<Entry> cursor_;
};

/// Yields 32-bit keys. HasNext and Next are the same steps under other names.
template <class Entry, EndRule R>
class LinkedIntKeyEnumer final : public IntEnumer {
 public:
  explicit LinkedIntKeyEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int32_t NextInt() override {
    if (!cursor_.HasMore()) return EndOfWalk<R>(int32_t{0});
    return cursor_.Next()->GetKey();
  }
  bool HasNext() { return HasMoreElements(); }
  int32_t Next() { return NextInt(); }
  void Remove() {}

 private:
  LinkedCursor<Entry> cursor_;
};

/// Yields 64-bit keys.
template <class Entry, EndRule R>
class LinkedLongKeyEnumer final : public LongEnumer {
 public:
  explicit LinkedLongKeyEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int64_t NextLong() override {
    if (!cursor_.HasMore()) return EndOfWalk<R>(int64_t{0});
    return cursor_.Next()->GetKey();
  }

 private:
  LinkedCursor<Entry> cursor_;
};

/// Yields text keys.
template <class Entry, EndRule R>
class LinkedStringKeyEnumer final : public StringEnumer {
 public:
  explicit LinkedStringKeyEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  std::string NextString() override {
    if (!cursor_.HasMore()) return EndOfWalk<R>(std::string());
    return cursor_.Next()->GetKey();
  }

 private:
  LinkedCursor<Entry> cursor_;
};

}  // namespace korvex::baselib::util::hmap
