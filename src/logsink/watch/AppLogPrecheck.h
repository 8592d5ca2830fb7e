#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace korvex::logsink::watch {

/// A cheap look at a text before the app-log pattern runs on it: false only where the pattern
/// cannot match, because the text holds none of the literal pieces that every match of the pattern
/// contains (as RE2's own prefilter finds them). Where the pattern has no such pieces, always true.
class AppLogPrecheck {
 public:
  explicit AppLogPrecheck(const re2::RE2& pattern);

  bool MayMatch(std::string_view text) const {
    return always_ || Find(text) != std::string_view::npos;
  }
  /// Where a piece lying wholly in text begins (the first found, looking at each piece's rarest
  /// pair of characters from the start of text on); npos when text holds none. Never npos when
  /// the precheck lets everything through.
  size_t Find(std::string_view text) const;
  /// As Find, the places to look at given as marks: bit (first + i) of marks (64 a word, from the
  /// lowest) set for every place text[i] where an anchor stands, as MarkBuffer sets them.
  size_t FindMarked(std::string_view text, const uint64_t* marks, size_t first) const;
  bool Always() const { return always_; }

  /// The precheck of this pattern, made once per thread while the pattern stays the same.
  static const AppLogPrecheck& For(const std::shared_ptr<const re2::RE2>& pattern);

  /// The pair of characters a piece is looked for by. A letter matches in either case.
  struct Anchor {
    char first = 0;
    char second = 0;
    bool fold_first = false;
    bool fold_second = false;
    bool single = false;  // a piece of one character: no second
    bool operator==(const Anchor&) const = default;
  };
  /// The distinct anchors of the pieces.
  const std::vector<Anchor>& Anchors() const { return anchors_; }

 private:
  // The start of a piece whose anchor stands at text[a], if one lies wholly in text there.
  size_t PieceAt(const char* s, size_t n, size_t a) const;

  struct Piece {
    std::string text;   // lower case ASCII
    size_t at = 0;      // where its anchor stands in it
    size_t anchor = 0;  // index into anchors_
  };
  std::vector<Piece> pieces_;
  std::vector<Anchor> anchors_;  // the distinct ones of the pieces
  bool always_ = true;
};

/// Anchors a line reader marks in its buffer at most; with more it asks Find at each look.
inline constexpr size_t MAX_MARKED_ANCHORS = 4;

/// Marks, bit i of word i / 64 (from the lowest) for p[i], the line feeds of p[0, n) in lf and the
/// places where one of the anchors stands in anchor (null when anchors is empty), in one look at
/// each byte. Both hold at least (n + 63) / 64 words, which are written whole: bits from n on
/// are 0. Whether any anchor was marked.
bool MarkBuffer(const char* p, size_t n, std::span<const AppLogPrecheck::Anchor> anchors,
                uint64_t* lf, uint64_t* anchor);

/// As MarkBuffer, with the wide compares where the processor has them (wide) or one place at a
/// time: each is the other's oracle.
bool MarkBufferWith(bool wide, const char* p, size_t n,
                    std::span<const AppLogPrecheck::Anchor> anchors, uint64_t* lf,
                    uint64_t* anchor);

/// The precheck over the lines of one read buffer, taken in file order: the buffer is looked
/// through once up to the next piece instead of once a line.
class PrecheckCursor {
 public:
  explicit PrecheckCursor(const AppLogPrecheck& precheck) : precheck_(precheck) {}

  /// Whether the line at file offset `at` may match; `rest` is the buffered text from `at` on,
  /// the line at its start.
  bool MayMatch(int64_t at, size_t length, std::string_view rest) {
    return MayMatch(at, length, [rest] { return rest; });
  }
  /// As above, `rest()` giving the buffered text, asked for only when the buffer is looked at.
  template <class Rest>
  bool MayMatch(int64_t at, size_t length, const Rest& rest) {
    return MayMatchFound(at, length, [&] {
      const std::string_view text = rest();
      return std::pair<size_t, size_t>(precheck_.Find(text), text.size());
    });
  }
  /// As above, `find()` answering what Find would over the buffered text from `at` on: the
  /// start of the first piece in it (npos: none) and the text's length.
  template <class FindRest>
  bool MayMatchFound(int64_t at, size_t length, const FindRest& find) {
    if (precheck_.Always()) return true;
    const int64_t end = at + static_cast<int64_t>(length);
    // A look from an earlier line still answers: its piece lies at or after this line's start,
    // or it found none in text reaching past this line's end. A piece wholly in this line was
    // looked at there, so the first piece it found begins before this line's end.
    if (at >= from_) {
      if (hit_ < 0) {
        if (end <= to_) return false;
      } else if (hit_ >= at) {
        return hit_ < end;
      }
    }
    const auto [found, size] = find();
    from_ = at;
    to_ = at + static_cast<int64_t>(size);
    hit_ = found == std::string_view::npos ? -1 : at + static_cast<int64_t>(found);
    return hit_ >= 0 && hit_ < end;
  }

 private:
  const AppLogPrecheck& precheck_;
  int64_t from_ = INT64_MAX;  // where the last look started; none yet
  int64_t hit_ = -1;          // the piece it found, or -1
  int64_t to_ = -1;           // the end of the text it looked through
};

}  // namespace korvex::logsink::watch
