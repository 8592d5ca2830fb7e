#include "logsink/watch/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/stringutil/stringutil.h"
#include "logsink/watch/AppLogPrecheck.h"
#include "test/support/TempDir.h"

namespace korvex::logsink::watch {
namespace {

constexpr size_t kBuf = LineReader::BUFFER;

struct Read {
  std::vector<std::string> lines;
  int64_t pos = 0;
};

// The lines of a whole file, cut without any buffer: NUL bytes where a line would start skipped,
// then a line up to each line feed (a carriage return before it dropped), a line longer than
// MAX_LINE_SIZE in pieces of at most that size that end on a whole UTF-8 character, and text
// after the last line feed only in such pieces while it is longer than that; the position after
// the last line, piece or NUL byte taken.
Read LinesOf(const std::string& s) {
  Read r;
  size_t b = 0;
  for (;;) {
    while (b < s.size() && s[b] == '\0') ++b;
    r.pos = static_cast<int64_t>(b);
    const size_t nl = s.find('\n', b);
    size_t len = (nl == std::string::npos ? s.size() : nl) - b;
    if (nl == std::string::npos && len <= MAX_LINE_SIZE) return r;
    if (nl != std::string::npos && len > 0 && s[nl - 1] == '\r') --len;
    if (len > MAX_LINE_SIZE) {
      const std::string_view piece = korvex::baselib::util::stringutil::CutUtf8(
          std::string_view(s).substr(b, len), MAX_LINE_SIZE);
      r.lines.emplace_back(piece);
      b += piece.size();
    } else {
      r.lines.push_back(s.substr(b, len));
      b = nl + 1;
    }
  }
}

// Text of the given length made of short lines, so a line feed falls at every place of a
// 64-byte block somewhere.
std::string Filler(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

Read ReadAll(const std::string& content, const AppLogPrecheck* precheck = nullptr) {
  korvex::test::support::TempDir dir;
  const std::string path = dir.Write("app.log", content).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Read r;
  {
    LineReader reader(fd, path, 0, static_cast<int64_t>(content.size()), precheck, INT64_MAX);
    for (std::string_view line; reader.Next(line);) r.lines.emplace_back(line);
    r.pos = reader.Pos();
  }
  ::close(fd);
  return r;
}

// The buffer's edges are where a scan goes wrong: a line feed at its last byte or just after,
// a line across it, lines longer than a buffer, a file ending without a line feed. Runs of NUL
// bytes (a sparse file's holes) are skipped where a line would start, however far they reach.
TEST(LineReaderTest, CutsLinesAsTheWholeFileWouldBeCut) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::string long_line(3 * kBuf / 2, 'x');
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one line", "abc\n"},
      {"no line feed at the end", "abc\ndef"},
      {"carriage returns", "a\r\n\r\nb\rc\r\n"},
      {"blank lines", "\n\n\n"},
      {"line feed at the buffer's last byte", Filler(kBuf - 1) + "\n" + "next\n"},
      {"line feed just after the buffer", Filler(kBuf) + "\n" + "next\n"},
      {"line across the buffer", Filler(kBuf - 10) + "0123456789abcdefghij\nnext\n"},
      {"carriage return at the buffer's last byte", Filler(kBuf - 1) + "\r\n" + "next\n"},
      {"line longer than a buffer", "first\n" + long_line + "\nlast\n"},
      {"line of exactly the longest size", std::string(MAX_LINE_SIZE, 'y') + "\r\nz\n"},
      {"longest size and one, carriage return", std::string(MAX_LINE_SIZE + 1, 'y') + "\r\nz\n"},
      {"long text without a line feed", "a\n" + std::string(2 * MAX_LINE_SIZE + 5, 'q')},
      {"text of the longest size without a line feed", "a\n" + std::string(MAX_LINE_SIZE, 'q')},
      {"a character across the longest size",
       std::string(MAX_LINE_SIZE - 1, 'a') + "\xC3\xA9" + "b\n"},
      {"a four-byte character across the longest size",
       std::string(MAX_LINE_SIZE - 2, 'a') + "\xF0\x9F\x98\x80\n"},
      {"a character across the longest size, no line feed yet",
       std::string(MAX_LINE_SIZE - 2, 'a') + "\xE2\x82\xAC" + "cd"},
      {"a character across the longest size, at the buffer's end",
       Filler(kBuf - MAX_LINE_SIZE - 1) + "\n" + std::string(MAX_LINE_SIZE - 1, 'a') +
           "\xC3\xA9 and more\n"},
      {"many buffers", Filler(3 * kBuf + 333)},
      {"a hole of buffers between lines", "a\n" + std::string(3 * kBuf + 5, '\0') + "b\n"},
      {"a hole up to the end", "a\n" + std::string(kBuf + 7, '\0')},
      {"only a hole", std::string(100, '\0')},
      {"a hole before an unfinished line",
       std::string(10, '\0') + "a\n" + std::string(9, '\0') + "b"},
      {"a hole before a line feed", std::string(5, '\0') + "\n\0x\n"},
      {"NUL bytes inside a line are kept", std::string("a\0b\0\n", 5) + "c\n"},
      {"a hole after a piece", std::string(MAX_LINE_SIZE, 'x') + std::string(70, '\0') + "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadAll(c.content);
    const Read want = LinesOf(c.content);
    ASSERT_EQ(r.lines.size(), want.lines.size());
    for (size_t i = 0; i < want.lines.size(); ++i) {
      ASSERT_EQ(r.lines[i], want.lines[i]) << "line " << i;
    }
    // Where the next pass starts.
    EXPECT_EQ(r.pos, want.pos);
  }
}

TEST(LineReaderTest, HandWrittenLines) {
  const Read r = ReadAll("a\r\n\r\nb\rc\r\nunfinished");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "", "b\rc"}));
  EXPECT_EQ(r.pos, 10);
}

// A reader reads at most its share of NUL bytes to skip them; a reader from where it stopped goes
// on. A hole the file system reports is not read at all: the line after it comes in one pass.
TEST(LineReaderTest, ReadsAtMostItsShareOfNulBytes) {
  struct Pass {
    std::vector<std::string> lines;
    int64_t pos;
  };
  const auto passes = [](const std::string& path, int64_t size, int64_t max_nul) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<Pass> out;
    for (int64_t pos = 0; pos < size && out.size() < 10;) {
      LineReader reader(fd, path, pos, size, nullptr, max_nul);
      Pass p;
      for (std::string_view line; reader.Next(line);) p.lines.emplace_back(line);
      pos = p.pos = reader.Pos();
      out.push_back(std::move(p));
    }
    ::close(fd);
    return out;
  };
  korvex::test::support::TempDir dir;
  const std::string written = "a\n" + std::string(3 * kBuf + 5, '\0') + "b\n";
  const std::string path = dir.Write("written.log", written).string();
  const std::vector<Pass> got = passes(path, static_cast<int64_t>(written.size()), kBuf);
  ASSERT_EQ(got.size(), 4u);
  const int64_t share = static_cast<int64_t>(kBuf);
  EXPECT_EQ(got[0].lines, std::vector<std::string>{"a"});
  EXPECT_EQ(got[0].pos, 2 + share);
  EXPECT_TRUE(got[1].lines.empty());
  EXPECT_EQ(got[1].pos, 2 + 2 * share);
  EXPECT_TRUE(got[2].lines.empty());
  EXPECT_EQ(got[2].pos, 2 + 3 * share);
  EXPECT_EQ(got[3].lines, std::vector<std::string>{"b"});
  EXPECT_EQ(got[3].pos, static_cast<int64_t>(written.size()));

  // 1 GiB of hole between the lines, and one up to the end.
  const std::string holed = (dir.Path() / "holed.log").string();
  const int fd = ::open(holed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int64_t kGiB = int64_t{1} << 30;
  ASSERT_EQ(::pwrite(fd, "a\n", 2, 0), 2);
  ASSERT_EQ(::pwrite(fd, "b\n", 2, kGiB), 2);
  ASSERT_EQ(::ftruncate(fd, 2 * kGiB), 0);
  ::close(fd);
  // The first pass reads a buffer of NUL bytes after each line before it asks for the data.
  const std::vector<Pass> jumped = passes(holed, 2 * kGiB, kBuf);
  ASSERT_EQ(jumped.size(), 2u);
  EXPECT_EQ(jumped[0].lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(jumped[1].lines.empty());
  EXPECT_EQ(jumped[1].pos, 2 * kGiB);
}

// A reader holds a mark of what the file held where it last read: a read that the file no longer
// holds the mark after (truncated and written again meanwhile, as while a pass waits for room) is
// not used, and the reader stops at the last line it took of what it read before; a file that
// only grew is read whole, the mark moving to its end. Lines of one width that differ only in
// their first bytes (a sequence number, then the same text) tell the new text from the old where
// their line ends fall alike: the mark holds the whole line, not only its last bytes.
TEST(LineReaderTest, AReaderStopsWhereTheFileNoLongerHoldsItsMark) {
  struct Case {
    const char* name;
    bool rewrite_first;  // the file is written again before the reader's first read
    bool rewrite;        // ... or once it has taken its first read's lines
    bool marked;         // the reader starts with the mark of a reader before it
    bool alike = false;  // lines of 128 bytes, the same text after their number
  };
  const Case cases[] = {
      {"truncated and written again between two reads", false, true, false},
      {"truncated and written again since an earlier reader", true, false, true},
      {"only grown", false, false, true},
      {"lines alike but for their number, written again between two reads", false, true, false,
       true},
      {"lines alike but for their number, written again since an earlier reader", true, false, true,
       true},
      {"lines alike but for their number, only grown", false, false, true, true},
  };
  // 128 bytes a line: the first read ends at a line's end.
  static_assert(kBuf % 128 == 0);
  const auto numbered = [](const std::string& prefix, size_t bytes, bool alike) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) {
      std::string line = prefix + std::to_string(i);
      if (alike) {
        line = prefix + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i) +
               " GET /healthz HTTP/1.1 200 kube-probe/1.27";
        line.resize(127, '.');
      }
      s += line + "\n";
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = numbered("old ", kBuf + 5000, c.alike);
    const std::string fresh = numbered("new ", 2 * kBuf, c.alike);
    const std::string grown = old + numbered("more ", 1000, c.alike);
    korvex::test::support::TempDir dir;
    const std::string path = dir.Write("app.log", old).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineReader::Mark mark;
    if (c.marked) mark.Take(fd, 100);
    const std::string& now = c.rewrite || c.rewrite_first ? fresh : grown;
    if (c.rewrite_first) (void)dir.Write("app.log", now);
    if (!c.rewrite && !c.rewrite_first) (void)dir.Write("app.log", now);
    LineReader reader(fd, path, 0, static_cast<int64_t>(now.size()), nullptr, INT64_MAX, &mark);
    std::vector<std::string> lines;
    std::string_view line;
    // The first read's lines, all but those near its end, before the file is written again.
    while (reader.Pos() < static_cast<int64_t>(kBuf) - 100 && reader.Next(line)) {
      lines.emplace_back(line);
    }
    if (c.rewrite) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      (void)dir.Write("app.log", now);
    }
    while (reader.Next(line)) lines.emplace_back(line);
    const Read want = LinesOf(c.rewrite_first ? std::string()
                              : c.rewrite     ? old.substr(0, kBuf)
                                              : now);
    EXPECT_EQ(lines, want.lines);
    EXPECT_EQ(reader.Pos(), want.pos);
    EXPECT_EQ(reader.Cut(), c.rewrite || c.rewrite_first);
    if (!c.rewrite && !c.rewrite_first) {
      EXPECT_EQ(mark.at, static_cast<int64_t>(now.size()));
      EXPECT_TRUE(mark.Holds(fd));
    }
    ::close(fd);
  }

  // NUL bytes at the end of a read (a hole, or room a writer fills in later) are not marked: the
  // mark stays on the text before them, which the file still holds once they are written over.
  korvex::test::support::TempDir dir;
  const std::string path = dir.Write("app.log", "first\n" + std::string(1000, '\0')).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader::Mark mark;
  {
    LineReader reader(fd, path, 0, 1006, nullptr, INT64_MAX, &mark);
    for (std::string_view line; reader.Next(line);) {
    }
    EXPECT_EQ(reader.Pos(), 1006);
  }
  EXPECT_EQ(mark.at, 6);
  ASSERT_EQ(::pwrite(fd, "filled\n", 7, 6), 7);
  EXPECT_TRUE(mark.Holds(fd));
  LineReader::Mark taken;
  taken.Take(fd, 1006);
  // The mark looks back as far as a line may be long, past the NUL bytes to the text.
  EXPECT_EQ(taken.at, 13);
  EXPECT_EQ(taken.text, "first\nfilled\n");
  ::close(fd);
}

// The places the precheck looks at come from the same look as the line feeds: what FindPiece
// answers for each line equals Find over the buffered text, also for pieces across a 64-byte
// block, at the end of what was read and across the buffer's edge.
TEST(LineReaderTest, FindsPiecesAsThePrecheckDoes) {
  // One anchor without letters, one folded, two folded, more than are marked, none at all.
  for (const char* pattern : {DEFAULT_APPLOG_PATTERN, "(?i)trace: (\\{.*\\})", "(?i)(ab|zq=)x",
                              "(foo|bar|qux|zed|wam)x", "(x*)"}) {
    SCOPED_TRACE(pattern);
    const AppLogPrecheck precheck{re2::RE2(pattern)};
    std::string content = Filler(kBuf - 40);
    std::vector<size_t> places = {100, 127, 190, 1000, kBuf - 43};
    for (size_t at : places) content.replace(at, 6, at % 2 == 0 ? "-- {zq" : "ABx{ -");
    content += "x -- {\"a\":\"b\"} -- Trace: {} zQ=x wamx\n";  // across the buffer's edge
    content += Filler(200) + "-- {";                           // the last bytes read
    places.push_back(kBuf);
    places.push_back(content.size());
    // Find looks through all that is held from a line on, up to the whole buffer: over every one of
    // the file's 30000 short lines that takes minutes under ThreadSanitizer. The lines near a
    // piece, the buffer's edge or the end are checked, and every 61st line elsewhere.
    const auto checked = [&](size_t at, int line) {
      return line % 61 == 0 || std::any_of(places.begin(), places.end(), [at](size_t p) {
               return at + 512 >= p && at <= p + 512;
             });
    };
    korvex::test::support::TempDir dir;
    const std::string path = dir.Write("app.log", content).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineReader reader(fd, path, 0, static_cast<int64_t>(content.size()), &precheck, INT64_MAX);
    int found = 0;
    int index = 0;
    for (std::string_view line; reader.Next(line);) {
      const size_t at = static_cast<size_t>(reader.OffsetOf(line.data()));
      if (!checked(at, index++)) continue;
      // What the reader holds from the line on is a prefix of the file from there on.
      const auto [piece, length] = reader.FindPiece(line.data());
      ASSERT_LE(at + length, content.size());
      ASSERT_EQ(piece, precheck.Find(std::string_view(content).substr(at, length))) << at;
      found += piece != std::string_view::npos && piece < line.size() ? 1 : 0;
    }
    ::close(fd);
    EXPECT_GT(found, 0);
  }
}

}  // namespace
}  // namespace korvex::logsink::watch
