#include "logsink/watch/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "baselib/util/stringutil/stringutil.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::watch {

namespace {

// The length of [p, p + n) up to its last byte that is not NUL. A mark ends there: a run of NUL
// bytes at the end of what was read may be a hole, or room a writer has set aside and fills in
// later, which changes without any truncation.
size_t TextEnd(const char* p, size_t n) {
  while (n > 0 && p[n - 1] == '\0') --n;
  return n;
}

}  // namespace

void LineReader::Mark::Set(const char* p, size_t n, int64_t end) {
  const size_t len = TextEnd(p, n);
  if (len == 0) return;  // NUL bytes only: the mark stays on the text before them
  // The last whole line starts after the line feed before the one that ends it.
  const char* const low = p + (len > MOST ? len - MOST : 0);
  const char* from = low;
  if (const auto* lf =
          static_cast<const char*>(::memrchr(low, '\n', static_cast<size_t>(p + len - low)))) {
    if (const auto* before =
            static_cast<const char*>(::memrchr(low, '\n', static_cast<size_t>(lf - low)))) {
      from = before + 1;
    }
  }
  from = std::min(from, p + len - std::min(len, LEAST));
  text.assign(from, p + len);
  at = end - static_cast<int64_t>(n - len);
}

bool LineReader::Mark::Holds(int fd) const {
  if (at < 0 || text.empty()) return true;
  // Most marks are a line of a few hundred bytes: one read.
  std::array<char, 4096> now;
  const int64_t start = at - static_cast<int64_t>(text.size());
  for (size_t done = 0; done < text.size();) {
    const size_t want = std::min(now.size(), text.size() - done);
    const ssize_t n = ::pread(fd, now.data(), want, start + static_cast<int64_t>(done));
    if (n < 0) return true;  // a failed read tells nothing
    if (static_cast<size_t>(n) != want || std::memcmp(now.data(), text.data() + done, want) != 0) {
      return false;
    }
    done += want;
  }
  return true;
}

void LineReader::Mark::Take(int fd, int64_t to) {
  const auto want = static_cast<size_t>(std::clamp<int64_t>(to, 0, MOST));
  if (want == 0) return;
  std::string now(want, '\0');
  // Short: the file is shorter already, which the next look tells.
  if (::pread(fd, now.data(), want, to - static_cast<int64_t>(want)) ==
      static_cast<ssize_t>(want)) {
    Set(now.data(), want, to);
  }
}

LineReader::LineReader(int fd, std::string_view name, int64_t pos, int64_t size,
                       const AppLogPrecheck* precheck, int64_t max_nul, Mark* mark)
    : fd_(fd),
      name_(name),
      precheck_(precheck),
      marked_(precheck != nullptr && !precheck->Always() &&
              precheck->Anchors().size() <= MAX_MARKED_ANCHORS),
      buf_(BUFFER),
      lf_(BUFFER / 64 + 1),
      anchor_(marked_ ? lf_.size() : 0),
      buf_off_(pos),
      pos_(pos),
      size_(size),
      nul_left_(std::max<int64_t>(max_nul, 0)),
      mark_(mark) {}

std::string_view LineReader::Piece(size_t len) {
  const std::string_view piece = korvex::baselib::util::stringutil::CutUtf8(
      std::string_view(buf_.data() + begin_, len), MAX_LINE_SIZE);
  begin_ += piece.size();
  return piece;
}

bool LineReader::Fill() {
  const int64_t next = buf_off_ + static_cast<int64_t>(end_);
  if (cut_ || next >= size_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    buf_off_ += static_cast<int64_t>(begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const size_t want =
      std::min<size_t>(buf_.size() - end_, static_cast<size_t>(size_ - (buf_off_ + end_)));
  ssize_t n;
  do {
    n = ::pread(fd_, buf_.data() + end_, want, buf_off_ + static_cast<int64_t>(end_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // The mark is looked at after the read: a truncation before it shows in the mark, so that what
  // is used of a file is what it held before it was truncated, never text written after that at
  // the offsets the reader had come to. A reader that waits long between reads (a pass held back
  // by the road) would otherwise read on in a file truncated and written again meanwhile.
  if (mark_ != nullptr && !mark_->Holds(fd_)) {
    cut_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  if (mark_ != nullptr) mark_->Set(buf_.data(), end_, buf_off_ + static_cast<int64_t>(end_));
  // The text moved to the start is marked again with the new: its marks moved by any amount.
  anchored_ = MarkBuffer(buf_.data(), end_,
                         marked_ ? std::span<const AppLogPrecheck::Anchor>(precheck_->Anchors())
                                 : std::span<const AppLogPrecheck::Anchor>(),
                         lf_.data(), marked_ ? anchor_.data() : nullptr);
  no_piece_ = marked_ && !anchored_;
  words_ = (end_ + 63) / 64;
  lf_[words_] = 0;
  return true;
}

bool LineReader::SkipNul() {
  const int64_t from = buf_off_ + static_cast<int64_t>(begin_);
  for (;;) {
    const char* const start = buf_.data() + begin_;
    const char* p = start;
    const char* end = start + std::min<int64_t>(static_cast<int64_t>(end_ - begin_), nul_left_);
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (w != 0) break;
      p += 8;
    }
    while (p < end && *p == '\0') ++p;
    nul_left_ -= p - start;
    begin_ = static_cast<size_t>(p - buf_.data());
    if (begin_ < end_) break;
    JumpHole();
    if (nul_left_ == 0 || !Fill()) break;
  }
  pos_ = buf_off_ + static_cast<int64_t>(begin_);
  if (pos_ > from) {
    korvex::util::logutil::Println("KX-LOGS-006", "Skipped ", pos_ - from, " NUL bytes of ", name_,
                                   " from ", from, " to ", pos_);
  }
  return begin_ < end_ && buf_[begin_] != '\0';
}

void LineReader::JumpHole() {
  const int64_t next = buf_off_ + static_cast<int64_t>(end_);
  if (next >= size_) return;
  off_t data = ::lseek(fd_, next, SEEK_DATA);
  if (data < 0) {
    // No data after it: a hole up to the end. Any other failure: the file system reports no
    // holes, and the bytes are read.
    if (errno != ENXIO) return;
    data = size_;
  }
  const int64_t to = std::min<int64_t>(data, size_);
  if (to <= next) return;
  buf_off_ = to;
  begin_ = 0;
  end_ = 0;
  words_ = 0;
  lf_[0] = 0;
}

}  // namespace korvex::logsink::watch
