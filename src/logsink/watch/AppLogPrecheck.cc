#include "logsink/watch/AppLogPrecheck.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "baselib/util/cpu/cpu.h"
#include "error/Error.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvex::logsink::watch {
namespace {

namespace cpu = korvex::baselib::util::cpu;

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

// The wide path: thirty-two places a compare where the processor has AVX2 (nearly every x86-64
// server since 2013); its scalar twin is MarkPlaces, and each is the other's oracle.
#if defined(__x86_64__)

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const char* p) {
  __m256i v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The most anchors the wide compares take; more are marked one place at a time.
constexpr size_t kMaxLanes = 16;

// Block k covers p[64k, 64k + 64) and reads p[64k + 64] too, the second character of a pair at
// its last place. K anchors, their lanes in registers (the default pattern has one), and without
// the OR-ing that folds letters where none of them needs it: the anchors' marks OR-ed together.
template <size_t K, bool kFold>
__attribute__((target("avx2"))) uint64_t MarkBlocks(const char* p, size_t blocks,
                                                    std::span<const Anchor> anchors, uint64_t* lf,
                                                    uint64_t* anchor) {
  __m256i l[4 * K + 1];
  for (size_t i = 0; i < 4 * K; ++i) l[i] = _mm256_set1_epi8(LaneByte(anchors[i / 4], i % 4));
  const __m256i nl = _mm256_set1_epi8('\n');
  uint64_t any = 0;
  for (size_t k = 0; k < blocks; ++k) {
    uint64_t lfs = 0;
    uint64_t marks = 0;
    for (size_t q = 0; q < 64; q += 32) {
      const char* b = p + 64 * k + q;
      const __m256i here = Load32(b);
      lfs |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, nl)))}
             << q;
      if constexpr (K > 0) {
        const __m256i next = Load32(b + 1);
        __m256i m = _mm256_setzero_si256();
        for (size_t i = 0; i < K; ++i) {
          const __m256i* a = l + 4 * i;
          const __m256i h = kFold ? _mm256_or_si256(here, a[0]) : here;
          const __m256i n = kFold ? _mm256_or_si256(next, a[2]) : next;
          m = _mm256_or_si256(
              m, _mm256_and_si256(_mm256_cmpeq_epi8(h, a[1]), _mm256_cmpeq_epi8(n, a[3])));
        }
        marks |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(m))} << q;
      }
    }
    lf[k] = lfs;
    if constexpr (K > 0) {
      anchor[k] = marks;
      any |= marks;
    }
  }
  return any;
}

using MarkBlocksFn = uint64_t (*)(const char*, size_t, std::span<const Anchor>, uint64_t*,
                                  uint64_t*);

template <bool kFold, size_t... K>
constexpr std::array<MarkBlocksFn, sizeof...(K)> MarkBlocksFor(std::index_sequence<K...>) {
  return {MarkBlocks<K, kFold>...};
}

MarkBlocksFn WideMarks(std::span<const Anchor> anchors) {
  static constexpr auto kSeq = std::make_index_sequence<kMaxLanes + 1>();
  static constexpr std::array<MarkBlocksFn, kMaxLanes + 1> kMarks[2] = {MarkBlocksFor<false>(kSeq),
                                                                        MarkBlocksFor<true>(kSeq)};
  // A single character's second compare holds through the OR-ing only.
  const bool fold = std::any_of(anchors.begin(), anchors.end(), [](const Anchor& a) {
    return a.fold_first || a.fold_second || a.single;
  });
  return kMarks[fold][anchors.size()];
}
#endif

// One place at a time: the blocks the wide path does not take, and the places after them.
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

// The first answer other than npos of at(i) for the set bits i of marks in [from, to), in order.
template <class At>
size_t FirstMarked(const uint64_t* marks, size_t from, size_t to, const At& at) {
  for (size_t w = from / 64; w * 64 < to; ++w) {
    uint64_t m = marks[w];
    if (w == from / 64) m &= ~uint64_t{0} << (from % 64);
    for (; m != 0; m &= m - 1) {
      const size_t bit = w * 64 + static_cast<size_t>(std::countr_zero(m));
      if (bit >= to) return std::string_view::npos;
      if (const size_t found = at(bit); found != std::string_view::npos) return found;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool MarkBufferWith(bool wide, const char* p, size_t n,
                    std::span<const AppLogPrecheck::Anchor> anchors, uint64_t* lf,
                    uint64_t* anchor) {
  if (anchor == nullptr && !anchors.empty()) {
    throw korvex::Error("MarkBuffer: anchors without room for their marks");
  }
  size_t blocks = 0;
  uint64_t any = 0;
#if defined(__x86_64__)
  if (wide && anchors.size() <= kMaxLanes && cpu::Get().avx2) {
    blocks = n > 0 ? (n - 1) / 64 : 0;
    any = WideMarks(anchors)(p, blocks, anchors, lf, anchor);
  }
#else
  (void)wide;
#endif
  return MarkPlaces(p, blocks * 64, n, anchors, lf, anchor) || any != 0;
}

bool MarkBuffer(const char* p, size_t n, std::span<const AppLogPrecheck::Anchor> anchors,
                uint64_t* lf, uint64_t* anchor) {
  return MarkBufferWith(true, p, n, anchors, lf, anchor);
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
  return FirstMarked(marks, first, first + text.size(),
                     [&](size_t bit) { return PieceAt(text.data(), text.size(), bit - first); });
}

size_t AppLogPrecheck::Find(std::string_view text) const {
  if (always_) return 0;
  // Marked a stretch at a time, so that a piece near the start ends the look early. A stretch is
  // marked with the byte after it, the second character of a pair at its last place.
  constexpr size_t kStretch = 1024;
  std::array<uint64_t, kStretch / 64 + 1> lf;
  std::array<uint64_t, kStretch / 64 + 1> marks;
  for (size_t a = 0; a < text.size(); a += kStretch) {
    const size_t n = std::min(text.size() - a, kStretch + 1);
    if (!MarkBuffer(text.data() + a, n, anchors_, lf.data(), marks.data())) continue;
    if (const size_t start =
            FirstMarked(marks.data(), 0, std::min(n, kStretch),
                        [&](size_t bit) { return PieceAt(text.data(), text.size(), a + bit); });
        start != std::string_view::npos) {
      return start;
    }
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
