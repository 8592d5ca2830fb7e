#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace korvex::extension::udp {

/// One received datagram on its way from a reader to a processing thread: a private copy of
/// exactly its bytes. The empty value (default) is the queues' null element; a received empty
/// datagram is not null.
class Datagram {
 public:
  /// The most bytes the datagrams of one read share in one block.
  static constexpr size_t kBlockBytes = 65536;

  Datagram() = default;
  explicit Datagram(std::span<const uint8_t> bytes) {
    Block* b = Block::Make(bytes.size(), 1);
    Place(b, 0, bytes);
  }
  Datagram(Datagram&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  Datagram& operator=(Datagram&& o) noexcept {
    if (this != &o) {
      Release();
      block_ = std::exchange(o.block_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Datagram(const Datagram&) = delete;
  Datagram& operator=(const Datagram&) = delete;
  ~Datagram() { Release(); }

  /// Appends a copy of each datagram to out. Those of one call share blocks of up to
  /// kBlockBytes, so a read of many small datagrams costs one allocation, and one free once the
  /// last of them is gone, instead of one of each per datagram: the reader allocates and the
  /// decoding thread frees, and every such free took the reader's arena lock.
  template <class Range, class BytesOf>
  static void CopyAll(const Range& all, BytesOf&& bytes_of, std::vector<Datagram>& out) {
    auto it = std::begin(all);
    const auto end = std::end(all);
    while (it != end) {
      // The run of datagrams that fits one block; a datagram larger than a block gets its own.
      size_t bytes = 0;
      uint32_t count = 0;
      auto stop = it;
      do {
        bytes += std::span<const uint8_t>(bytes_of(*stop)).size();
        ++count;
        ++stop;
      } while (stop != end &&
               bytes + std::span<const uint8_t>(bytes_of(*stop)).size() <= kBlockBytes);
      // Room first: the block counts its users before they are placed.
      out.reserve(out.size() + count);
      Block* b = Block::Make(bytes, count);
      size_t at = 0;
      for (; it != stop; ++it) {
        const std::span<const uint8_t> d = bytes_of(*it);
        out.emplace_back().Place(b, at, d);
        at += d.size();
      }
    }
  }

  std::span<const uint8_t> Bytes() const { return {data_, size_}; }
  size_t Size() const { return size_; }
  bool operator==(std::nullptr_t) const { return block_ == nullptr; }

 private:
  // A count of the datagrams still using it, then their bytes.
  struct Block {
    std::atomic<uint32_t> users;
    static Block* Make(size_t bytes, uint32_t users) {
      void* p = ::operator new(sizeof(Block) + bytes);
      return new (p) Block{users};
    }
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  void Place(Block* b, size_t at, std::span<const uint8_t> bytes) {
    block_ = b;
    data_ = b->Bytes() + at;
    size_ = bytes.size();
    if (!bytes.empty()) std::memcpy(b->Bytes() + at, bytes.data(), bytes.size());
  }
  void Release() {
    if (block_ == nullptr) return;
    if (block_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(block_);
    }
    block_ = nullptr;
  }

  Block* block_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvex::extension::udp
