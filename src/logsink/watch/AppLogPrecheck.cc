#include "logsink/watch/AppLogPrecheck.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "error/Error.h"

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

// MarkBuffer's blocks: block k covers p[64k, 64k + 64) and is looked at only where p[64k + 64],
// the second character of a pair at its last place, lies in the buffer too.
using Anchor = AppLogPrecheck::Anchor;

// The bytes an anchor's four lanes repeat: what its first character is OR-ed with (0x20 folds a
// letter) and must then equal, the same for the second. A single character's second compare
// always holds: any byte OR-ed with 0xff equals 0xff.
char LaneByte(const Anchor& a, size_t lane) {
  switch (lane) {
    case 0:
      return a.fold_first ? 0x20 : 0;
    case 1:
      return a.first;
    case 2:
      return a.single ? -1 : a.fold_second ? 0x20 : 0;
    default:
      return a.single ? -1 : a.second;
  }
}

#if defined(__x86_64__)
// K anchors, their lanes in registers, and without the OR-ing that folds letters where none of
// them holds one (the default pattern's): the anchors' marks OR-ed together.
template <size_t K, bool kFold>
__attribute__((target("avx512f,avx512bw"))) uint64_t MarkBlocks512(const char* p, size_t blocks,
                                                                   std::span<const Anchor> anchors,
                                                                   uint64_t* lf, uint64_t* anchor) {
  __m512i l[4 * K + 1];
  for (size_t i = 0; i < 4 * K; ++i) l[i] = _mm512_set1_epi8(LaneByte(anchors[i / 4], i % 4));
  const __m512i nl = _mm512_set1_epi8('\n');
  uint64_t any = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const __m512i here = _mm512_loadu_si512(p + 64 * k);
    lf[k] = _mm512_cmpeq_epi8_mask(here, nl);
    if constexpr (K > 0) {
      const __m512i next = _mm512_loadu_si512(p + 64 * k + 1);
      uint64_t m = 0;
      for (size_t i = 0; i < K; ++i) {
        if constexpr (kFold) {
          m |= _mm512_cmpeq_epi8_mask(_mm512_or_si512(here, l[4 * i]), l[4 * i + 1]) &
               _mm512_cmpeq_epi8_mask(_mm512_or_si512(next, l[4 * i + 2]), l[4 * i + 3]);
        } else {
          m |= _mm512_cmpeq_epi8_mask(here, l[4 * i + 1]) &
               _mm512_cmpeq_epi8_mask(next, l[4 * i + 3]);
        }
      }
      anchor[k] = m;
      any |= m;
    }
  }
  return any;
}

// The line feeds and the anchors' marks of the 32 places from b, with their lanes l.
template <size_t K, bool kFold>
__attribute__((target("avx2"), always_inline)) inline std::pair<uint32_t, uint32_t> Marks32(
    const char* b, const __m256i* l) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const auto lf =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n'))));
  if constexpr (K == 0) {
    return {lf, 0};
  } else {
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 1));
    __m256i m = _mm256_setzero_si256();
    for (size_t i = 0; i < K; ++i) {
      const __m256i* a = l + 4 * i;
      const __m256i h = kFold ? _mm256_or_si256(here, a[0]) : here;
      const __m256i n = kFold ? _mm256_or_si256(next, a[2]) : next;
      m = _mm256_or_si256(m,
                          _mm256_and_si256(_mm256_cmpeq_epi8(h, a[1]), _mm256_cmpeq_epi8(n, a[3])));
    }
    return {lf, static_cast<uint32_t>(_mm256_movemask_epi8(m))};
  }
}

template <size_t K, bool kFold>
__attribute__((target("avx2"))) uint64_t MarkBlocks256(const char* p, size_t blocks,
                                                       std::span<const Anchor> anchors,
                                                       uint64_t* lf, uint64_t* anchor) {
  __m256i l[4 * K + 1];
  for (size_t i = 0; i < 4 * K; ++i) l[i] = _mm256_set1_epi8(LaneByte(anchors[i / 4], i % 4));
  uint64_t any = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const auto [lf0, m0] = Marks32<K, kFold>(p + 64 * k, l);
    const auto [lf1, m1] = Marks32<K, kFold>(p + 64 * k + 32, l);
    lf[k] = lf0 | uint64_t{lf1} << 32;
    if constexpr (K > 0) {
      anchor[k] = m0 | uint64_t{m1} << 32;
      any |= anchor[k];
    }
  }
  return any;
}

using MarkBlocks = uint64_t (*)(const char*, size_t, std::span<const Anchor>, uint64_t*, uint64_t*);

// The compare of that width for the anchors, if the processor has it; else null.
MarkBlocks WideMarks(std::span<const Anchor> anchors, int width) {
  static const int widest = __builtin_cpu_supports("avx512bw") ? 512
                            : __builtin_cpu_supports("avx2")   ? 256
                                                               : 0;
  if (width > widest) return nullptr;
  static constexpr MarkBlocks k512[2][MAX_MARKED_ANCHORS + 1] = {
      {MarkBlocks512<0, false>, MarkBlocks512<1, false>, MarkBlocks512<2, false>,
       MarkBlocks512<3, false>, MarkBlocks512<4, false>},
      {MarkBlocks512<0, true>, MarkBlocks512<1, true>, MarkBlocks512<2, true>,
       MarkBlocks512<3, true>, MarkBlocks512<4, true>}};
  static constexpr MarkBlocks k256[2][MAX_MARKED_ANCHORS + 1] = {
      {MarkBlocks256<0, false>, MarkBlocks256<1, false>, MarkBlocks256<2, false>,
       MarkBlocks256<3, false>, MarkBlocks256<4, false>},
      {MarkBlocks256<0, true>, MarkBlocks256<1, true>, MarkBlocks256<2, true>,
       MarkBlocks256<3, true>, MarkBlocks256<4, true>}};
  // A single character's second compare holds through the OR-ing too (0xff or-ed, 0xff wanted).
  const bool fold = std::any_of(anchors.begin(), anchors.end(), [](const Anchor& a) {
    return a.fold_first || a.fold_second || a.single;
  });
  return width == 512   ? k512[fold][anchors.size()]
         : width == 256 ? k256[fold][anchors.size()]
                        : nullptr;
}
#endif

// One place at a time: the blocks where no wide compare is at hand, and the places after them.
bool MarkPlaces(const char* p, size_t from, size_t n, std::span<const Anchor> anchors, uint64_t* lf,
                uint64_t* anchor) {
  bool any = false;
  for (size_t i = from; i < n; ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (i % 64 == 0) {
      lf[i / 64] = 0;
      if (anchor != nullptr) anchor[i / 64] = 0;
    }
    if (p[i] == '\n') lf[i / 64] |= bit;
    for (const Anchor& a : anchors) {
      // A pair's second character past the buffer: no piece of two or more lies there.
      if ((a.single || i + 1 < n) && AnchorAt(a, p + i)) {
        anchor[i / 64] |= bit;
        any = true;
        break;
      }
    }
  }
  return any;
}

}  // namespace

bool MarkBufferWith(int width, const char* p, size_t n,
                    std::span<const AppLogPrecheck::Anchor> anchors, uint64_t* lf,
                    uint64_t* anchor) {
  if (anchors.size() > MAX_MARKED_ANCHORS || (anchor == nullptr && !anchors.empty())) {
    throw korvex::Error("MarkBuffer: anchors without room for their marks");
  }
  size_t blocks = n > 0 ? (n - 1) / 64 : 0;
  uint64_t any = 0;
#if defined(__x86_64__)
  if (const MarkBlocks wide = width > 0 ? WideMarks(anchors, width) : nullptr) {
    any = wide(p, blocks, anchors, lf, anchor);
  } else {
    blocks = 0;
  }
#else
  blocks = 0;
#endif
  return MarkPlaces(p, blocks * 64, n, anchors, lf, anchor) || any != 0;
}

bool MarkBuffer(const char* p, size_t n, std::span<const AppLogPrecheck::Anchor> anchors,
                uint64_t* lf, uint64_t* anchor) {
#if defined(__x86_64__)
  static const int widest = __builtin_cpu_supports("avx512bw") ? 512
                            : __builtin_cpu_supports("avx2")   ? 256
                                                               : 0;
#else
  constexpr int widest = 0;
#endif
  return MarkBufferWith(widest, p, n, anchors, lf, anchor);
}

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

size_t AppLogPrecheck::PieceAt(const char* s, size_t n, size_t a) const {
  for (const Piece& p : pieces_) {
    if (a < p.at || a - p.at + p.text.size() > n) continue;
    const size_t start = a - p.at;
    if (AnchorAt(anchors_[p.anchor], s + a) && SameFolded(s + start, p.text)) return start;
  }
  return std::string_view::npos;
}

size_t AppLogPrecheck::FindMarked(std::string_view text, const uint64_t* marks,
                                  size_t first) const {
  if (always_) return 0;
  const size_t end = first + text.size();
  for (size_t w = first / 64; w * 64 < end; ++w) {
    uint64_t m = marks[w];
    if (w == first / 64) m &= ~uint64_t{0} << (first % 64);
    for (; m != 0; m &= m - 1) {
      const size_t bit = w * 64 + static_cast<size_t>(__builtin_ctzll(m));
      if (bit >= end) return std::string_view::npos;
      if (const size_t start = PieceAt(text.data(), text.size(), bit - first);
          start != std::string_view::npos) {
        return start;
      }
    }
  }
  return std::string_view::npos;
}

size_t AppLogPrecheck::Find(std::string_view text) const {
  if (always_) return 0;
  const char* s = text.data();
  const size_t n = text.size();
  const auto piece_at = [&](size_t a) { return PieceAt(s, n, a); };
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
