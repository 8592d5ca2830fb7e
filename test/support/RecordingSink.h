#pragma once

// Test-only: a pack sink that keeps what a service thread sends, in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/data/PackSink.h"

namespace korvex::test::support {

class RecordingSink final : public korvex::agent::data::PackSink {
 public:
  // kZip: an envelope a zip thread made; kZipThread: a pack handed to the pack zip thread.
  enum class Route { kSend, kProfile, kHide, kEvent, kZip, kZipThread };
  struct Sent {
    Route route;
    korvex::agent::data::PackPtr pack;
    bool flush;
  };
  struct Text {
    uint8_t kind;
    int32_t hash;
    std::string text;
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
  void AddZip(korvex::agent::data::PackPtr pack) override {
    Add({Route::kZipThread, std::move(pack), false});
  }
  void SendHashText(uint8_t kind, int32_t hash, std::string text) override {
    std::lock_guard lock(mu_);
    texts_.push_back({kind, hash, std::move(text)});
  }

  /// Every text handed to the dictionary so far, in order.
  [[nodiscard]] std::vector<Text> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  void Send(korvex::agent::data::PackPtr pack) override {
    const bool flush = pack && korvex::agent::data::IsFlushByPack(pack->GetPackType());
    Add({Route::kSend, std::move(pack), flush});
  }
  void SendZip(korvex::agent::data::PackPtr pack) override {
    Add({Route::kZip, std::move(pack), false});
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
