#include "net/BufWriter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/pool/pool.h"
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
                             const Make* make, size_t n, Element* e, std::string* err) {
  if (!sock_ || retired_) return korvex::SetError(err, "writer closed");
  if (failed_) return korvex::SetError(err, "writer failed");
  const size_t frame = a.size() + n;
  if (buf_.size() + frame > size_ && !FlushLocked(err)) return false;
  // The frame's unit is made before its bytes go anywhere: once they have, only the element's
  // move into it remains, which cannot fail. The element is the caller's or the writer's, never
  // neither, and the stream never holds a frame the writer does not know.
  units_.emplace_back();
  const size_t at = buf_.size();
  bool written = true;
  try {
    if (frame > size_) {
      written = WriteThroughLocked(a, b, make, n, err);
    } else {
      BufferLocked(a, b, make, n);
    }
  } catch (...) {
    units_.pop_back();
    buf_.resize(at);
    throw;
  }
  if (!written) {
    units_.pop_back();
    return false;
  }
  units_.back().end = EndLocked();
  if (e != nullptr) units_.back().e = std::move(*e);
  if (frame > size_) TrimAckedLocked();
  return true;
}

bool BufWriter::WriteThroughLocked(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                   const Make* make, size_t n, std::string* err) {
  // Larger than the buffer, which is empty now: straight to the socket. After a failure the peer
  // may get the frame's first part, which it cannot read as a frame, and never the rest: the pack
  // stays with the sender.
  std::vector<uint8_t> made;
  if (make != nullptr) {
    made.resize(n);
    (*make)(made.data());
    b = made;
  }
  ++writes_;
  size_t head = 0;
  size_t body = 0;
  const bool ok = sock_->WriteAll(a, err, &head) && sock_->WriteAll(b, err, &body);
  taken_ += head + body;
  buf_start_ = taken_;
  if (!ok) failed_ = true;
  return ok;
}

void BufWriter::BufferLocked(std::span<const uint8_t> a, std::span<const uint8_t> b,
                             const Make* make, size_t n) {
  if (buf_.capacity() < size_) buf_.reserve(size_);
  // Grown without a fill, then copied in one call: an insert copies byte by byte.
  const size_t at = buf_.size();
  buf_.resize(at + a.size() + n);
  if (!a.empty()) std::memcpy(buf_.data() + at, a.data(), a.size());
  if (make != nullptr) {
    (*make)(buf_.data() + at + a.size());
  } else if (!b.empty()) {
    std::memcpy(buf_.data() + at + a.size(), b.data(), b.size());
  }
}

void BufWriter::TrimAckedLocked() {
  if (units_.empty()) return;
  // A count that cannot be read acknowledges nothing: the packs stay until a later look, or
  // until the connection is given up.
  const std::optional<int64_t> unacked = sock_->Unacked();
  if (!unacked) return;
  const uint64_t acked = taken_ - std::min<uint64_t>(taken_, static_cast<uint64_t>(*unacked));
  peer_acked_ = std::max(peer_acked_, acked);
  while (!units_.empty() && units_.front().end <= acked) {
    if (units_.front().e) acked_.push_back(std::move(units_.front().e));
    units_.pop_front();
  }
  if (acked_.empty()) return;
  internal::GetSendPool().GiveAll(acked_);
  acked_.clear();
}

void BufWriter::HandLocked(size_t from, std::vector<Element>& out) {
  for (size_t i = from; i < units_.size(); ++i) {
    if (units_[i].e) out.push_back(std::move(units_[i].e));
  }
  units_.resize(from);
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
  // And the heap of the backlog's packs, made and freed on other threads.
  pool::GiveBackHeap();
}

BufWriter::Handed BufWriter::RetireLocked() {
  Handed out;
  if (!sock_ || retired_) {
    out.done = true;  // nothing to hand on, and the first retirement arranged any watch
    return out;
  }
  retired_ = true;
  buf_ = {};
  room_.Forget();
  TrimAckedLocked();
  // What the socket did not take whole never reached the peer; what it took, the peer of a reset
  // connection will never read.
  size_t kept = 0;
  if (!sock_->PeerGone()) {
    while (kept < units_.size() && units_[kept].end <= taken_) ++kept;
  }
  HandLocked(kept, out.back);
  out.done = units_.empty();
  return out;
}

BufWriter::Handed BufWriter::Drain(int64_t now, bool give_up, bool ended_closed) {
  std::lock_guard lock(mu_);
  Handed out;
  if (!sock_) {
    out.done = true;
    return out;
  }
  sock_->DiscardInput();
  TrimAckedLocked();
  if (drain_moved_at_ == 0 || peer_acked_ > drain_acked_) {
    drain_acked_ = peer_acked_;
    drain_moved_at_ = now;
  }
  if (!units_.empty()) {
    if (sock_->PeerGone() ||
        (sock_->PeerEnded() && (ended_closed || now - drain_moved_at_ >= kEndedPeerStillMillis))) {
      HandLocked(0, out.back);
    } else if (give_up) {
      HandLocked(0, out.lost);
    } else {
      return out;
    }
    // Nothing of what is handed on may arrive after all.
    sock_->Abort();
  }
  sock_.reset();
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
