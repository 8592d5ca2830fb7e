#include "baselib/util/sync/Workers.h"

#include <system_error>
#include <utility>

#include "error/Error.h"

namespace korvex::baselib::util::sync {

Workers::Workers(Options options) : options_(std::move(options)) {
  if (!options_.Failed) throw Error("workers need a guard for what their jobs throw");
}

bool Workers::Spawn(std::function<void()> job) {
  std::list<Job> ended;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), jobs_, it);
      it = next;
    }
    if (running_ < options_.Limit) {
      ++running_;
      jobs_.emplace_back();
      const auto slot = std::prev(jobs_.end());
      try {
        slot->thread = std::thread([this, slot, job = std::move(job)] {
          try {
            job();
          } catch (...) {
            try {
              options_.Failed(std::current_exception());
            } catch (...) {
              // The guard itself failed; nothing is left to tell.
            }
          }
          std::lock_guard done(mu_);
          slot->ended = true;
          --running_;
          ended_.notify_all();
        });
        started = true;
      } catch (const std::system_error&) {
        // No thread to be had: refused as at the limit.
        jobs_.erase(slot);
        --running_;
      }
    }
  }
  // Ended jobs only return from their thread; joined outside the lock they last took.
  for (Job& j : ended) j.thread.join();
  return started;
}

size_t Workers::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Workers::Join() {
  std::list<Job> all;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return running_ == 0; });
    all.swap(jobs_);
  }
  for (Job& j : all) j.thread.join();
}

}  // namespace korvex::baselib::util::sync
