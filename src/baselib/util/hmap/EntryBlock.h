#pragma once

// The entries of a batch of puts (a map read from the wire), each with room for its value beside
// it, made in one SharedBlock and owned through one shared count for the whole batch. Links
// between entries of the same block, and a value held by the entry it was made beside, borrow:
// they are std::shared_ptr with no count. What reaches a block's entry from outside the block
// (a link from another entry or the order list's header, an enumerator, a caller) owns the
// block, so its entries and values are freed together once the last of those is gone, and
// reading and dropping a batch takes no atomic step per entry.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "baselib/util/hmap/SharedBlock.h"

namespace korvex::baselib::util::hmap {

/// A pointer that does not own what it points at: a link or a value borrowed inside a block.
template <class T>
bool IsBorrowed(const std::shared_ptr<T>& p) {
  return p != nullptr && p.use_count() == 0;
}

class EntryBlockBase {
 public:
  /// Shares the block's count; the block is alive as long as the caller's entry or value is.
  std::shared_ptr<const EntryBlockBase> Owner() const { return weak_.lock(); }

  /// `p` borrowed from this block made to own it.
  template <class T>
  std::shared_ptr<T> Own(const std::shared_ptr<T>& p) const {
    return std::shared_ptr<T>(Owner(), p.get());
  }

  /// For the last owner of the block, about to let go of it: with the block's reference to
  /// itself gone first, the last release finds the count alone and frees the block without
  /// atomic steps (two fewer). `last` owns the block and is its only owner.
  template <class T>
  static void BeforeLastRelease(const std::shared_ptr<T>& last, const EntryBlockBase* block) {
    if (block == nullptr || last.use_count() != 1) return;
    // Pairs with the release of the owners gone before: what they did with weak_ is done.
    std::atomic_thread_fence(std::memory_order_acquire);
    const_cast<EntryBlockBase*>(block)->weak_.reset();
  }

 protected:
  EntryBlockBase() = default;
  ~EntryBlockBase() = default;
  EntryBlockBase(const EntryBlockBase&) = delete;
  EntryBlockBase& operator=(const EntryBlockBase&) = delete;

  std::weak_ptr<const EntryBlockBase> weak_;
};

namespace detail {

// What a slot of an EntryBlock holds besides its entry and its value.
struct SlotHead {
  void* value = nullptr;  // the value made in the slot's room
  void (*drop)(void*) = nullptr;
  bool entry_made = false;
};

}  // namespace detail

/// Room for one value beside its entry. A value made in it is owned by the block: the pointer
/// handed back borrows, and the map that stores it in that entry lends it out only as owning.
class ValueRoom {
 public:
  static constexpr size_t kAlign = 16;

  // No room: every value takes memory of its own.
  ValueRoom() = default;
  ValueRoom(void* at, size_t bytes, detail::SlotHead* head) : at_(at), bytes_(bytes), head_(head) {}

  template <class T, class... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    if (T* t = MakeHere<T>(std::forward<Args>(args)...))
      return std::shared_ptr<T>(std::shared_ptr<T>(), t);
    return std::make_shared<T>(std::forward<Args>(args)...);
  }
  // Make, stored straight into `out`: a pointer handed back by value goes through memory, and
  // copying it out again right after it was written stalls the processor.
  template <class T, class Base, class... Args>
  void MakeInto(std::shared_ptr<Base>& out, Args&&... args) {
    if (T* t = MakeHere<T>(std::forward<Args>(args)...)) {
      out = std::shared_ptr<Base>(std::shared_ptr<Base>(), t);
      return;
    }
    out = std::make_shared<T>(std::forward<Args>(args)...);
  }

 private:
  // A T made in the room, or null (nothing made) where it does not fit or is taken.
  template <class T, class... Args>
  T* MakeHere(Args&&... args) {
    if (sizeof(T) > bytes_ || alignof(T) > kAlign || head_->value != nullptr) return nullptr;
    T* t = ::new (at_) T(std::forward<Args>(args)...);
    head_->value = t;
    head_->drop = [](void* p) { static_cast<T*>(p)->~T(); };
    return t;
  }

  void* at_ = nullptr;
  size_t bytes_ = 0;
  detail::SlotHead* head_ = nullptr;
};

/// The slots of one batch: slot i holds the i-th put's entry (when its key was new) and value.
/// Made and filled by one thread under the map's lock; dropped by whichever thread lets go last.
template <class Entry>
class EntryBlock final : public EntryBlockBase {
  struct Tag {};

 public:
  // Slots for `slots` puts, each with `value_bytes` of room for its value.
  static std::shared_ptr<EntryBlock> Make(size_t slots, size_t value_bytes) {
    return Make(slots, value_bytes, 0, [](SharedBlock*) {});
  }
  // Make, with `also_bytes` more in the same memory for what also(memory) makes there while it is
  // open (through BlockAllocator): each such object holds the memory, not the block's slots.
  template <class Also>
  static std::shared_ptr<EntryBlock> Make(size_t slots, size_t value_bytes, size_t also_bytes,
                                          Also&& also) {
    const size_t stride = kHead + kEntry + Round(value_bytes);
    // The control block and this object come first in the same memory, with room to spare.
    SharedBlock::Batch memory =
        SharedBlock::Open(Round(sizeof(EntryBlock)) + 64 + Round(also_bytes) + slots * stride);
    auto block = std::allocate_shared<EntryBlock>(BlockAllocator<EntryBlock>(memory.get()), Tag{},
                                                  memory.get(), slots, stride);
    block->weak_ = block;
    also(memory.get());
    SharedBlock::CloseAlone(std::move(memory));  // nothing made has left this thread
    return block;
  }

  EntryBlock(Tag, SharedBlock* memory, size_t slots, size_t stride)
      : memory_(memory), slots_(slots), stride_(stride) {
    void* at = memory->TakeInside(slots * stride, ValueRoom::kAlign);
    // Sized above to fit; ordinary memory otherwise.
    at_ = static_cast<unsigned char*>(
        at != nullptr ? at : ::operator new (slots* stride, std::align_val_t{kAlignOf}));
  }

  ~EntryBlock() {
    // An entry may hold a value of another slot, which it does not own and never reads as it
    // goes. Every entry is out of its map's order list by now.
    unsigned char* const end = Slot(used_);
    for (unsigned char* slot = at_; slot != end; slot += stride_) {
      auto* head = std::launder(reinterpret_cast<detail::SlotHead*>(slot));
      if (head->entry_made) std::launder(reinterpret_cast<Entry*>(slot + kHead))->~Entry();
      if (head->value != nullptr) head->drop(head->value);
    }
    if (!memory_->Holds(at_)) ::operator delete (at_, std::align_val_t{kAlignOf});
  }

  /// The room for the value of the i-th put, asked for every put in turn; none past the slots.
  ValueRoom RoomFor(size_t i) {
    if (i >= slots_) {
      current_ = nullptr;
      return ValueRoom();
    }
    void* entry;
    ValueRoom room = OpenSlot(i, &entry);
    current_ = HeadOf(entry);
    return room;
  }

  /// RoomFor(i) of a put in a run that opens every slot in turn (i < Slots()), with the memory
  /// for its entry in *entry: no put under way is tracked, and EntryMadeAt counts the entry.
  ValueRoom OpenSlot(size_t i, void** entry) {
    unsigned char* const slot = Slot(i);
    auto* head = ::new (slot) detail::SlotHead();
    used_ = i + 1;
    *entry = slot + kHead;
    return ValueRoom(slot + kHead + kEntry, stride_ - kHead - kEntry, head);
  }
  // The entry made in the memory OpenSlot gave, which the block now destroys.
  static void EntryMadeAt(void* entry) { HeadOf(entry)->entry_made = true; }

  size_t Slots() const { return slots_; }
  /// A slot no put has opened yet remains.
  bool HasRoom() const { return used_ < slots_; }
  /// RoomFor the first slot no put has opened.
  ValueRoom NextRoom() { return RoomFor(used_); }

  /// Memory for the current put's entry, once; null when there is none.
  void* TakeEntryRoom() {
    if (current_ == nullptr || current_->entry_made) return nullptr;
    return reinterpret_cast<unsigned char*>(current_) + kHead;
  }
  // The entry made in the room TakeEntryRoom gave, which the block now destroys.
  void EntryMade() { current_->entry_made = true; }

 private:
  static constexpr size_t kAlignOf = ValueRoom::kAlign;
  static constexpr size_t Round(size_t n) { return (n + kAlignOf - 1) & ~(kAlignOf - 1); }
  static constexpr size_t kHead = Round(sizeof(detail::SlotHead));
  static constexpr size_t kEntry = Round(sizeof(Entry));
  static_assert(alignof(Entry) <= kAlignOf);

  unsigned char* Slot(size_t i) const { return at_ + i * stride_; }
  // The head of the slot whose entry memory OpenSlot gave as `entry`.
  static detail::SlotHead* HeadOf(void* entry) {
    return std::launder(
        reinterpret_cast<detail::SlotHead*>(static_cast<unsigned char*>(entry) - kHead));
  }

  SharedBlock* const memory_;
  const size_t slots_;
  const size_t stride_;
  unsigned char* at_ = nullptr;
  size_t used_ = 0;                      // slots opened, in order
  detail::SlotHead* current_ = nullptr;  // of the put under way; null past the slots
};

}  // namespace korvex::baselib::util::hmap
