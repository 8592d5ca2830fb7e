#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace korvex::extension::udp {

/// One received datagram on its way from a reader to a processing thread: a private copy of
/// exactly its bytes. The empty value (default) is the queues' null element; a received empty
/// datagram is not null.
class Datagram {
 public:
  Datagram() = default;
  explicit Datagram(std::span<const uint8_t> bytes)
      : data_(std::make_unique_for_overwrite<uint8_t[]>(bytes.empty() ? 1 : bytes.size())),
        size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }

  std::span<const uint8_t> Bytes() const { return {data_.get(), size_}; }
  size_t Size() const { return size_; }
  bool operator==(std::nullptr_t) const { return data_ == nullptr; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace korvex::extension::udp
