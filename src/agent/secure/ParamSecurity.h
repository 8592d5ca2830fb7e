#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/util/sync/SharedCell.h"

namespace korvex::agent::secure {

/// The key that hides SQL and message parameter values before they leave the agent. It lives in
/// security.conf in the agent home and is never sent; only its name hash travels with each
/// transaction. Readers take no lock: a reload replaces the key and its hash as one record.
class ParamSecurity {
 public:
  /// A key with the name hash of its bytes; never empty.
  struct Key {
    std::vector<uint8_t> key;
    int32_t KeyHash = 0;
  };

  /// Starts with the built-in default key; reads no file until the first Reload.
  explicit ParamSecurity(std::string home);

  /// Creates security.conf when it is missing (from paramkey.txt, else with a new random key)
  /// and loads it when its modification second has changed. Logs failures as KX1000 and keeps
  /// the key.
  void Reload();

  /// The current key and its hash; hold one snapshot to hide a transaction's parameters and to
  /// record which key did it.
  std::shared_ptr<const Key> Current() const { return key_.load(); }
  int32_t KeyHash() const { return key_hash_.load(std::memory_order_acquire); }

  /// XORs the data in place with the current key from its first byte on, and folds each plain
  /// byte into `check`.
  std::span<uint8_t> Encrypt(std::span<uint8_t> data, uint8_t& check) const;
  static std::span<uint8_t> Encrypt(std::span<uint8_t> data, uint8_t& check, const Key& key);
  /// The inverse with the given key (an empty key counts as the built-in default); `check`
  /// folds each byte after unhiding.
  static std::span<uint8_t> Decrypt(std::span<uint8_t> data, uint8_t& check,
                                    std::span<const uint8_t> key);
  /// True when the text is not empty and equals the current key byte for byte.
  bool IsSafe(std::string_view key) const;

  /// A fresh key of six characters from A-Z and 0-9, drawn from the system's random source.
  /// Throws korvex::Error when that source fails.
  static std::string getKey();

  /// Modification second of the security.conf last loaded; -1 before the first load.
  int64_t LastTime() const { return lasttime_.load(); }

 private:
  void Install(std::string_view key);
  std::optional<std::string> loadParamkey() const;
  void save(const std::string& path, std::string_view key) const;
  void load(const std::string& path);

  const std::string home_;
  korvex::baselib::util::sync::SharedCell<Key> key_;
  // The current key's hash, read with every ended transaction by several threads: a plain load
  // instead of the cell's lock and the record's shared count. Written with key_ under
  // install_mu_.
  std::atomic<int32_t> key_hash_{0};
  std::mutex install_mu_;
  std::atomic<int64_t> lasttime_{-1};
};

/// The process's record, created on first use under its own lock.
ParamSecurity& GetParamSecurity();

}  // namespace korvex::agent::secure
