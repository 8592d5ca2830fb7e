#pragma once

// Test-only: a pack sink that keeps what a service thread sends, in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/data/PackSink.h"

namespace korvex::test::support {

class RecordingSink final : public korvex::agent::data::PackSink {
 public:
  // kZip: an envelope a zip thread sent; kZipAdd: a pack handed to the pack zip thread.
  enum class Route { kSend, kProfile, kHide, kEvent, kZip, kZipAdd };
  struct Sent {
    Route route;
    korvex::agent::data::PackPtr pack;
    bool flush;
  };
  /// A text handed to the text dictionary; `once` for SendText, which the dictionary uploads
  /// once per kind and hash (its hash is left 0 here).
  struct Text {
    uint8_t kind;
    int32_t hash;
    std::string text;
    bool once = false;
  };

  bool SendFlush(korvex::agent::data::PackPtr pack, bool flush) override {
    Add({Route::kSend, std::move(pack), flush});
    return accept_;
  }
  void SendProfile(korvex::agent::data::PackPtr pack) override {
    Add({Route::kProfile, std::move(pack), false});
  }
  void SendHideFlush(korvex::agent::data::PackPtr pack, bool flush) override {
    Add({Route::kHide, std::move(pack), flush});
  }
  void SendEvent(std::shared_ptr<korvex::baselib::lang::pack::EventPack> pack) override {
    Add({Route::kEvent, std::move(pack), true});
  }
  void SendTagCount(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> pack,
                    bool flush) override {
    Add({Route::kSend, std::move(pack), flush});
  }
  void AddZip(korvex::agent::data::PackPtr pack) override {
    Add({Route::kZipAdd, std::move(pack), false});
  }
  void SendZip(korvex::agent::data::PackPtr pack) override {
    Add({Route::kZip, std::move(pack), false});
  }
  void SendText(uint8_t kind, std::string_view text) override {
    std::lock_guard lock(mu_);
    texts_.push_back({kind, 0, std::string(text), true});
  }
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    std::lock_guard lock(mu_);
    texts_.push_back({kind, hash, std::string(text)});
  }
  bool AddHashText(uint8_t kind, int32_t hash, std::string text) override {
    std::lock_guard lock(mu_);
    texts_.push_back({kind, hash, std::move(text)});
    return true;
  }

  /// Every text handed to the dictionary so far, in order.
  [[nodiscard]] std::vector<Text> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  /// Every text handed over so far, and forgets them.
  [[nodiscard]] std::vector<Text> TakeTexts() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

  /// What SendFlush answers from now on: false plays a full send queue.
  void SetAccept(bool accept) {
    std::lock_guard lock(mu_);
    accept_ = accept;
  }

  /// Waits in real time until at least count packs have come; false on time-out.
  [[nodiscard]] bool WaitFor(size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }

  /// Everything sent so far.
  [[nodiscard]] std::vector<Sent> Packs() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  /// Everything sent so far, and forgets it.
  [[nodiscard]] std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  void Add(Sent sent) {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(sent));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::vector<Text> texts_;
  bool accept_ = true;
};

}  // namespace korvex::test::support
