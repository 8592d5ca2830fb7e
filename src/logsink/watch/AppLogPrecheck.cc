#include "logsink/watch/AppLogPrecheck.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvex::logsink::watch {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A piece that folding ASCII letters finds exactly. Case-insensitive patterns also match 'k' and
// 's' through non-ASCII letters (the Kelvin sign, the long s), and non-ASCII pieces fold by
// Unicode rules: such a piece is not looked for.
bool Usable(std::string_view piece) {
  return !piece.empty() && std::none_of(piece.begin(), piece.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == 'k' || c == 's';
  });
}

bool SameFolded(const char* text, std::string_view piece) {
  for (size_t j = 0; j < piece.size(); ++j) {
    if (Lower(text[j]) != piece[j]) return false;
  }
  return true;
}

// How often a character turns up in log text, roughly: a piece is looked for by its pair of
// characters seen least often.
int Commonness(char c) {
  if (c == ' ' || c == '\t') return 10;
  if (IsLetter(c)) return 8;
  if (c >= '0' && c <= '9') return 6;
  if (std::string_view("-:./,=_()[]'\"").find(c) != std::string_view::npos) return 4;
  return 1;
}

// Where in piece its anchor stands, and the anchor.
std::pair<size_t, AppLogPrecheck::Anchor> ChooseAnchor(std::string_view piece) {
  AppLogPrecheck::Anchor a;
  a.first = piece[0];
  a.fold_first = IsLetter(piece[0]);
  if (piece.size() == 1) {
    a.single = true;
    return {0, a};
  }
  size_t best = 0;
  for (size_t i = 1; i + 1 < piece.size(); ++i) {
    if (Commonness(piece[i]) * Commonness(piece[i + 1]) <
        Commonness(piece[best]) * Commonness(piece[best + 1])) {
      best = i;
    }
  }
  a.first = piece[best];
  a.second = piece[best + 1];
  a.fold_first = IsLetter(a.first);
  a.fold_second = IsLetter(a.second);
  return {best, a};
}

// The anchor stands at s[0] (and s[1], which the caller has).
bool AnchorAt(const AppLogPrecheck::Anchor& a, const char* s) {
  const auto fold = [](char c, bool f) { return f ? static_cast<char>(c | 0x20) : c; };
  return fold(s[0], a.fold_first) == a.first && (a.single || fold(s[1], a.fold_second) == a.second);
}

#if defined(__x86_64__)
// Sixty-four places at a time where the processor has 32-byte compares (chosen at run time).
struct WideLanes {
  __m256i fold_first, first, fold_second, second;
};

__attribute__((target("avx2"))) uint32_t WidePlaces(const WideLanes& l, const char* p) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(here, l.fold_first), l.first),
                       _mm256_cmpeq_epi8(_mm256_or_si256(next, l.fold_second), l.second))));
}

// FindWide for one anchor, its lanes in registers and, for a pair without letters, no folding.
template <bool kFold, class PieceAt>
__attribute__((target("avx2"))) size_t FindOne(const WideLanes l, const char* s, size_t n,
                                               size_t& a, const PieceAt& piece_at) {
  for (; a + 65 <= n; a += 64) {
    uint64_t mask = 0;
    for (size_t half = 0; half < 64; half += 32) {
      __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + a + half));
      __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + a + half + 1));
      if constexpr (kFold) {
        here = _mm256_or_si256(here, l.fold_first);
        next = _mm256_or_si256(next, l.fold_second);
      }
      mask |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
                  _mm256_cmpeq_epi8(here, l.first), _mm256_cmpeq_epi8(next, l.second))))}
              << half;
    }
    for (; mask != 0; mask &= mask - 1) {
      if (const size_t start = piece_at(a + static_cast<size_t>(__builtin_ctzll(mask)));
          start != std::string_view::npos) {
        return start;
      }
    }
  }
  return std::string_view::npos;
}

// Looks from a on, sixty-four places at a time, while a whole block and the byte after it lie in
// the text: the start of the first piece found, else npos with a where the look stopped.
template <class PieceAt>
__attribute__((target("avx2"))) size_t FindWide(const std::vector<AppLogPrecheck::Anchor>& anchors,
                                                const char* s, size_t n, size_t& a,
                                                const PieceAt& piece_at) {
  constexpr size_t kMaxLanes = 16;
  if (anchors.size() > kMaxLanes) return std::string_view::npos;
  std::array<WideLanes, kMaxLanes> lanes;
  for (size_t i = 0; i < anchors.size(); ++i) {
    const AppLogPrecheck::Anchor& an = anchors[i];
    lanes[i] = {_mm256_set1_epi8(an.fold_first ? 0x20 : 0), _mm256_set1_epi8(an.first),
                _mm256_set1_epi8(an.single        ? -1
                                 : an.fold_second ? 0x20
                                                  : 0),
                _mm256_set1_epi8(an.single ? -1 : an.second)};
  }
  if (anchors.size() == 1) {
    // The default pattern's pieces share their pair.
    return anchors[0].fold_first || anchors[0].fold_second
               ? FindOne<true>(lanes[0], s, n, a, piece_at)
               : FindOne<false>(lanes[0], s, n, a, piece_at);
  }
  for (; a + 65 <= n; a += 64) {
    uint64_t mask = 0;
    for (size_t i = 0; i < anchors.size(); ++i) {
      mask |= WidePlaces(lanes[i], s + a) | uint64_t{WidePlaces(lanes[i], s + a + 32)} << 32;
    }
    for (; mask != 0; mask &= mask - 1) {
      if (const size_t start = piece_at(a + static_cast<size_t>(__builtin_ctzll(mask)));
          start != std::string_view::npos) {
        return start;
      }
    }
  }
  return std::string_view::npos;
}
#endif

}  // namespace

AppLogPrecheck::AppLogPrecheck(const re2::RE2& pattern) {
  re2::FilteredRE2 filter;
  int id = 0;
  if (!pattern.ok() || filter.Add(pattern.pattern(), pattern.options(), &id) != re2::RE2::NoError) {
    return;
  }
  std::vector<std::string> pieces;
  filter.Compile(&pieces);
  // A text without any of the pieces passes the filter only when the pattern is not filtered.
  std::vector<int> passed;
  filter.AllPotentials({}, &passed);
  if (!passed.empty() || pieces.empty() || !std::all_of(pieces.begin(), pieces.end(), Usable)) {
    return;
  }
  for (std::string& text : pieces) {
    const auto [at, anchor] = ChooseAnchor(text);
    auto same = std::find(anchors_.begin(), anchors_.end(), anchor);
    if (same == anchors_.end()) same = anchors_.insert(anchors_.end(), anchor);
    pieces_.push_back({std::move(text), at, static_cast<size_t>(same - anchors_.begin())});
  }
  always_ = false;
}

size_t AppLogPrecheck::Find(std::string_view text) const {
  if (always_) return 0;
  const char* s = text.data();
  const size_t n = text.size();
  // The start of a piece whose anchor stands at a, if one lies wholly in text there.
  const auto piece_at = [&](size_t a) {
    for (const Piece& p : pieces_) {
      if (a < p.at || a - p.at + p.text.size() > n) continue;
      const size_t start = a - p.at;
      if (AnchorAt(anchors_[p.anchor], s + a) && SameFolded(s + start, p.text)) return start;
    }
    return std::string_view::npos;
  };
  size_t a = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    if (const size_t start = FindWide(anchors_, s, n, a, piece_at);
        start != std::string_view::npos) {
      return start;
    }
  }
#endif
#if defined(__SSE2__)
  // Thirty-two places at a time, each anchor compared at all of them at once.
  struct Lanes {
    __m128i fold_first, first, fold_second, second;
  };
  // On the stack: a look is made for most lines. More anchors than this take the plain loop.
  constexpr size_t kMaxLanes = 16;
  std::array<Lanes, kMaxLanes> lanes;
  const size_t lane_count = anchors_.size() <= kMaxLanes ? anchors_.size() : 0;
  for (size_t i = 0; i < lane_count; ++i) {
    const Anchor& an = anchors_[i];
    // A single character's second compare always holds: zero or-ed with 0xff equals 0xff.
    lanes[i] = {_mm_set1_epi8(an.fold_first ? 0x20 : 0), _mm_set1_epi8(an.first),
                _mm_set1_epi8(an.single        ? -1
                              : an.fold_second ? 0x20
                                               : 0),
                _mm_set1_epi8(an.single ? -1 : an.second)};
  }
  const auto places = [](const Lanes& l, const char* p) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(here, l.fold_first), l.first),
                      _mm_cmpeq_epi8(_mm_or_si128(next, l.fold_second), l.second))));
  };
  for (; lane_count > 0 && a + 33 <= n; a += 32) {
    uint32_t mask = 0;
    for (size_t i = 0; i < lane_count; ++i) {
      mask |= places(lanes[i], s + a) | places(lanes[i], s + a + 16) << 16;
    }
    for (; mask != 0; mask &= mask - 1) {
      if (const size_t start = piece_at(a + static_cast<size_t>(__builtin_ctz(mask)));
          start != std::string_view::npos) {
        return start;
      }
    }
  }
#endif
  for (; a < n; ++a) {
    if (const size_t start = piece_at(a); start != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}

void PrecheckCursor::Look(int64_t at, std::string_view rest) {
  const size_t found = precheck_.Find(rest);
  from_ = at;
  to_ = at + static_cast<int64_t>(rest.size());
  hit_ = found == std::string_view::npos ? -1 : at + static_cast<int64_t>(found);
}

const AppLogPrecheck& AppLogPrecheck::For(const std::shared_ptr<const re2::RE2>& pattern) {
  // Holding the pattern keeps its address from being reused by another one.
  thread_local std::shared_ptr<const re2::RE2> made_for;
  thread_local std::unique_ptr<AppLogPrecheck> precheck;
  if (made_for != pattern || !precheck) {
    precheck = std::make_unique<AppLogPrecheck>(*pattern);
    made_for = pattern;
  }
  return *precheck;
}

}  // namespace korvex::logsink::watch
