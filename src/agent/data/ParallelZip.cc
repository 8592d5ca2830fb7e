#include "agent/data/ParallelZip.h"

#include <algorithm>
#include <utility>

namespace korvex::agent::data {

namespace sync = korvex::baselib::util::sync;

ParallelZip::ParallelZip(size_t threads, std::function<void(std::exception_ptr)> failed,
                         ZipBatch::Compressor zip)
    : zip_(std::move(zip)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); i++) {
    // Only the destructor stops a helper: an owner ending at a shutdown still takes back what it
    // handed in.
    auto t = std::make_unique<sync::LoopThread>([this](sync::LoopThread& self) { step(self); },
                                                sync::LoopThread::Options::Guarded(failed));
    // Passing through mu_ before the notify closes a gap: a helper that has just tested its wait
    // condition but does not sleep yet would otherwise miss the wake and never end.
    t->OnWake([this] {
      { std::lock_guard lock(mu_); }
      work_cv_.notify_all();
    });
    helpers_.push_back(std::move(t));
  }
  for (auto& t : helpers_) t->Start();
}

ParallelZip::~ParallelZip() {
  // All helpers are told to stop before the first join, so they finish their current envelopes
  // side by side.
  for (auto& t : helpers_) t->Stop();
  helpers_.clear();  // joins
}

void ParallelZip::Put(EnvPtr env, int64_t minSize) {
  auto job = std::make_shared<Job>();
  job->env = std::move(env);
  job->minSize = minSize;
  order_.push_back(job);
  {
    std::lock_guard lock(mu_);
    todo_.push_back(std::move(job));
  }
  work_cv_.notify_one();
}

std::optional<ParallelZip::Done> ParallelZip::Take(bool wait) {
  if (order_.empty()) return std::nullopt;
  Job& job = *order_.front();
  {
    std::unique_lock lock(mu_);
    if (wait) {
      done_cv_.wait(lock, [&] { return job.done; });
    } else if (!job.done) {
      return std::nullopt;
    }
  }
  // Once done is seen under mu_, the helper no longer touches the job's fields, so they are moved
  // out without the lock.
  Done d{std::move(job.env), std::move(job.result)};
  order_.pop_front();
  return d;
}

void ParallelZip::step(sync::LoopThread& self) {
  std::shared_ptr<Job> job;
  {
    std::unique_lock lock(mu_);
    work_cv_.wait(lock, [&] { return !todo_.empty() || self.Stopping(); });
    if (todo_.empty()) return;
    job = std::move(todo_.front());
    todo_.pop_front();
  }
  // Compression leaves the envelope untouched when it fails or throws: its records go plain.
  ZipBatch::Compressed result;
  try {
    result = ZipBatch::Compress(*job->env, job->minSize, zip_);
  } catch (...) {
    result = ZipBatch::Compressed{};
    result.PlainSize = job->env->Records.size();
    result.ZipFailed = true;
  }
  {
    std::lock_guard lock(mu_);
    job->result = std::move(result);
    job->done = true;
  }
  done_cv_.notify_all();
}

}  // namespace korvex::agent::data
