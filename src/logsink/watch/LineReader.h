#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logsink/watch/AppLogPrecheck.h"
#include "logsink/watch/watch.h"

namespace korvex::logsink::watch {

/// The complete lines of a file between a start offset and a size taken at the pass's start. A
/// line ends at a line feed (a carriage return before it dropped); text after the last line feed
/// is not a line until its line feed arrives, unless it is longer than MAX_LINE_SIZE bytes. A
/// longer line is taken in pieces of at most MAX_LINE_SIZE bytes that end on a whole UTF-8
/// character. NUL bytes where a line would start are skipped, with a line in the log for each
/// run: a hole in a sparse file (a writer going on at its offset after a copy-and-truncate
/// rotation) holds nothing to send. A hole the file system reports is jumped without being read;
/// of the NUL bytes read, one reader looks through at most a given number. Each read is looked
/// through once, for its line feeds and for the places the precheck's pieces may stand together.
class LineReader {
 public:
  /// Bytes read at once: more than MAX_LINE_SIZE, so a piece of a line always fits.
  static constexpr size_t BUFFER = 256 * 1024;
  static_assert(BUFFER > MAX_LINE_SIZE);

  /// The text just before an offset of a file, as a reader found it there: the last whole line
  /// and the text after it (a line not yet ended), at least LEAST bytes and at most MOST. What it
  /// tells and what it cannot: WatchLog::truncated.
  struct Mark {
    static constexpr size_t LEAST = 64;
    static constexpr size_t MOST = MAX_LINE_SIZE + 2;  // the longest line taken whole, "\r\n"
    int64_t at = -1;                                   // -1: none
    std::string text;

    /// Whether the file holds it: true without a mark, or when the file cannot be read; false
    /// when it is shorter.
    bool Holds(int fd) const;
    /// The text the file holds before `to` now (none where it holds only NUL bytes there).
    void Take(int fd, int64_t to);
    /// The text of the n bytes at p, which end at the file offset `end`; none where they are all
    /// NUL bytes.
    void Set(const char* p, size_t n, int64_t end);
  };

  /// name: the file's, for the log. precheck: whose pieces FindPiece looks for (null: FindPiece is
  /// not called). max_nul: the most NUL bytes read to be skipped; Next ends where they run out,
  /// and a reader from Pos goes on. mark: what the file is known to hold (null: nothing is
  /// checked); it moves to the end of each read.
  LineReader(int fd, std::string_view name, int64_t pos, int64_t size,
             const AppLogPrecheck* precheck, int64_t max_nul, Mark* mark = nullptr);

  /// The next line into `line`, valid until the next call; false when no complete line is left.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* base = buf_.data();
      if (begin_ < end_ && base[begin_] == '\0') [[unlikely]] {
        if (!SkipNul()) return false;
        continue;
      }
      if (const size_t at = NextLineFeed(); at != kNone) {
        size_t len = at - begin_;
        if (len > 0 && base[at - 1] == '\r') --len;
        if (len > MAX_LINE_SIZE) [[unlikely]] {
          line = Piece(len);  // the rest follows as pieces of its own
        } else {
          line = std::string_view(base + begin_, len);
          begin_ = at + 1;
        }
        pos_ = buf_off_ + static_cast<int64_t>(begin_);
        return true;
      }
      // A piece is cut only where the byte after it is seen, so that it ends on a whole character.
      if (end_ - begin_ > MAX_LINE_SIZE) {
        line = Piece(end_ - begin_);
        pos_ = buf_off_ + static_cast<int64_t>(begin_);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  /// The offset just after the last line taken.
  int64_t Pos() const { return pos_; }
  /// Once Next has answered false at the end: the unfinished line it left there.
  std::string_view Rest() const { return std::string_view(buf_.data() + begin_, end_ - begin_); }
  /// Once Next has answered false: whether it ran out of text before the size (all but an
  /// unfinished line was taken), and not of its share of NUL bytes.
  bool Ended() const { return nul_left_ > 0; }
  /// Whether it stopped where the file no longer held its mark: it was truncated since.
  bool Cut() const { return cut_; }
  /// The file offset of a place in the last line taken.
  int64_t OffsetOf(const char* p) const { return buf_off_ + (p - buf_.data()); }
  /// The precheck's anchors are marked and none is in the buffered text: no piece starts in any
  /// line taken from it, as FindPiece would answer for each.
  bool NoPieceBuffered() const { return no_piece_; }
  /// What the precheck's Find answers over the buffered text from p (in the last line taken) on:
  /// where its first piece starts from p (npos: none), and the length of that text.
  std::pair<size_t, size_t> FindPiece(const char* p) const {
    const std::string_view rest(p, static_cast<size_t>(buf_.data() + end_ - p));
    size_t found = std::string_view::npos;
    if (!marked_) {
      found = precheck_->Find(rest);
    } else if (anchored_) {
      found = precheck_->FindMarked(rest, anchor_.data(), static_cast<size_t>(p - buf_.data()));
    }
    return {found, rest.size()};
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The first line feed in [begin_, end_), from the marks.
  size_t NextLineFeed() const {
    size_t w = begin_ / 64;
    uint64_t m = lf_[w] & (~uint64_t{0} << (begin_ % 64));
    while (m == 0) {
      if (++w >= words_) return kNone;
      m = lf_[w];
    }
    return w * 64 + static_cast<size_t>(__builtin_ctzll(m));
  }
  // The first piece of the len bytes at begin_ (more than MAX_LINE_SIZE), cut as every text cut
  // to a byte limit is, and moves past it.
  std::string_view Piece(size_t len);
  // Moves the text not yet taken to the buffer's start, reads after it and marks it all.
  bool Fill();
  // Moves past the run of NUL bytes at begin_, reading on as far as it goes and max_nul allows,
  // and logs it; false when it reaches the end or max_nul.
  bool SkipNul();
  // Empties the buffer and moves to the data after the hole that follows it, where the file
  // system reports one.
  void JumpHole();

  int fd_;
  std::string_view name_;
  const AppLogPrecheck* precheck_;
  bool marked_;  // the precheck's anchors are marked
  std::vector<char> buf_;
  // Line feeds of buf_[0, end_), bit i for buf_[i], in words_ words and a last one of 0: a look
  // from end_ at a word's edge finds none there.
  std::vector<uint64_t> lf_;
  size_t words_ = 0;
  std::vector<uint64_t> anchor_;  // the precheck's anchors, where marked_
  bool anchored_ = false;         // an anchor is marked
  bool no_piece_ = false;         // marked_ and not anchored_: one flag for each line to read
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t buf_off_;  // file offset of buf_[0]
  int64_t pos_;
  int64_t size_;
  int64_t nul_left_;  // NUL bytes that may still be read to be skipped
  Mark* mark_;
  bool cut_ = false;
};

}  // namespace korvex::logsink::watch
