#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/data/DataText.h"
#include "agent/data/TextCaches.h"

namespace korvex::agent::data {

/// The dictionary of texts that other packs name by hash: each text goes to the collector once
/// per hash and set, batched by the uploader, which the first text creates.
class TextDictionary {
 public:
  /// start false leaves the uploader's thread unstarted (tests drive its steps).
  explicit TextDictionary(DataText::Hooks hooks = DataText::DefaultHooks(), bool start = true);
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;

  /// SendHashText with the name hash of the text.
  void SendText(uint8_t kind, std::string_view text);
  /// Uploads the text unless its hash is in the kind's set; a record the full queue refuses
  /// leaves the set again, so the next call offers it anew. The text is copied only when offered.
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text);
  /// Offers the record without looking at the sets; false when the queue is full.
  [[nodiscard]] bool AddHashText(uint8_t kind, int32_t hash, std::string text);

  TextCaches& Caches() { return caches_; }
  /// Null until the first text.
  DataText* Uploader() const { return ready_.load(std::memory_order_acquire); }

 private:
  DataText& initial();

  TextCaches caches_;
  DataText::Hooks hooks_;
  const bool start_;
  std::mutex mu_;                       // creation of the uploader
  std::unique_ptr<DataText> uploader_;  // set once under mu_; destroyed before the sets
  std::atomic<DataText*> ready_{nullptr};
};

/// The process's dictionary, never destroyed; behind SendText, SendHashText and AddHashText.
TextDictionary& GetTextDictionary();

}  // namespace korvex::agent::data
