#include "net/BufWriter.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "baselib/util/dateutil/dateutil.h"
#include "error/error.h"
#include "net/internal.h"

namespace korvex::net {
namespace {

namespace dateutil = korvex::baselib::util::dateutil;
namespace pool = korvex::baselib::util::pool;

// The room kept is what the flushes of the last kPeakMillis to twice that needed, and half again.
constexpr int64_t kPeakMillis = 5000;
// Pages are given back only once this many bytes above the room kept were written into.
constexpr size_t kGiveBackMin = 1 << 20;

}  // namespace

BufWriter::BufWriter(std::shared_ptr<Socket> sock, int32_t size)
    : sock_(std::move(sock)),
      size_(size > 0 ? static_cast<size_t>(size) : 4096),
      room_(kPeakMillis, kGiveBackMin) {}

bool BufWriter::FlushLocked(std::string* err) {
  if (buf_.empty()) return true;
  if (!sock_ || retired_) return korvex::SetError(err, "writer closed");
  if (failed_) return korvex::SetError(err, "writer failed");
  ++writes_;
  size_t n = 0;
  const bool ok = sock_->WriteAll(buf_, err, &n);
  taken_ += n;
  if (!ok) {
    failed_ = true;
    return false;
  }
  const size_t flushed = buf_.size();
  buf_start_ = taken_;
  buf_.clear();
  TrimAckedLocked();
  GiveBackLocked(flushed);
  return true;
}

bool BufWriter::AppendLocked(std::span<const uint8_t> a, std::span<const uint8_t> b,
                             const Make* make, size_t n, bool pack, std::string* err) {
  if (!sock_ || retired_) {
    // Another thread retired the writer (a read time-out, a close) while this sender held it: the
    // frame reaches neither the socket nor what Retire gave back, so it is counted here.
    if (pack) internal::Dropped(1, static_cast<int64_t>(n), 0);
    return korvex::SetError(err, "writer closed");
  }
  if (failed_) korvex::SetError(err, "writer failed");
  const size_t frame = a.size() + n;
  if (!failed_ && buf_.size() + frame > size_) (void)FlushLocked(err);
  std::vector<uint8_t> made;
  if (!failed_ && frame > size_) {
    // Larger than the buffer, which is empty now: straight to the socket.
    if (make != nullptr) {
      made.resize(n);
      (*make)(made.data());
      b = made;
      make = nullptr;
    }
    ++writes_;
    size_t head = 0;
    size_t body = 0;
    const bool ok = sock_->WriteAll(a, err, &head) && sock_->WriteAll(b, err, &body);
    taken_ += head + body;
    if (ok) {
      buf_start_ = taken_;
      units_.push_back({taken_, static_cast<uint32_t>(n), pack});
      TrimAckedLocked();
      return true;
    }
    failed_ = true;
  }
  // Into the buffer; after a failure also past its size, kept for Retire.
  if (buf_.capacity() < size_) buf_.reserve(size_);
  // Grown without a fill, then copied in one call: an insert copies byte by byte.
  const size_t at = buf_.size();
  buf_.resize(at + frame);
  if (!a.empty()) std::memcpy(buf_.data() + at, a.data(), a.size());
  if (make != nullptr) {
    (*make)(buf_.data() + at + a.size());
  } else if (!b.empty()) {
    std::memcpy(buf_.data() + at + a.size(), b.data(), b.size());
  }
  units_.push_back({EndLocked(), static_cast<uint32_t>(n), pack});
  return !failed_;
}

void BufWriter::TrimAckedLocked() {
  const uint64_t acked = taken_ - std::min<uint64_t>(taken_, sock_->Unacked());
  size_t done = 0;
  while (done < units_.size() && units_[done].end <= acked) ++done;
  if (done == 0) return;
  units_start_ = units_[done - 1].end;
  units_.erase(units_.begin(), units_.begin() + static_cast<ptrdiff_t>(done));
}

void BufWriter::GiveBackLocked(size_t flushed) {
  const std::optional<pool::HighMark::Excess> excess = room_.Note(flushed, dateutil::SystemNow());
  if (!excess) return;
  // A backlog filled the room far beyond what the flushes of late needed: its pages go back to
  // the system, while the room stays reserved for the next one. The bytes there are written
  // before they are read again.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(buf_.data());
  const uintptr_t from = (base + excess->keep + page - 1) / page * page;
  const uintptr_t to = (base + std::min(excess->held, buf_.capacity())) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  // The backlog's packs were made and freed on other threads: the allocator keeps their pages,
  // scattered among blocks still in use, in those threads' arenas, where no free of a later pack
  // gives them back. Once a backlog, not on every flush.
  (void)::malloc_trim(0);
}

BufWriter::Leftover BufWriter::RetireLocked() {
  Leftover out;
  if (!sock_ || retired_) return out;
  uint64_t start = units_start_;
  size_t kept = 0;
  while (kept < units_.size() && units_[kept].end <= taken_) start = units_[kept++].end;
  // This frame and every later one: the socket did not take them whole.
  if (kept < units_.size()) {
    out.frames.assign(buf_.begin() + static_cast<ptrdiff_t>(start - buf_start_), buf_.end());
  }
  units_.resize(kept);
  retired_ = true;
  buf_ = {};
  room_.Forget();
  return out;
}

BufWriter::Lost BufWriter::Drain(bool give_up) {
  std::lock_guard lock(mu_);
  Lost out;
  if (!sock_) {
    out.done = true;
    return out;
  }
  TrimAckedLocked();
  if (!units_.empty() && !give_up) return out;
  for (const Unit& u : units_) {
    if (!u.pack) continue;
    out.packs++;
    out.bytes += u.payload;
  }
  // What the peer has not acknowledged must not arrive after all: it is counted as lost.
  if (!units_.empty()) sock_->Abort();
  sock_.reset();
  units_ = {};
  out.done = true;
  return out;
}

void BufWriter::Reset() {
  std::lock_guard lock(mu_);
  buf_ = {};
  units_ = {};
  sock_.reset();
}

}  // namespace korvex::net
