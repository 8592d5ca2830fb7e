#include "logsink/watch/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "logsink/watch/AppLogPrecheck.h"
#include "test/support/TempDir.h"

namespace korvex::logsink::watch {
namespace {

constexpr size_t kBuf = LineReader::BUFFER;

// The lines of a whole file, cut without any buffer: at each line feed (a carriage return before
// it dropped), a line longer than MAX_LINE_SIZE in pieces of that size, and text after the last
// line feed only in whole pieces of that size.
std::vector<std::string> LinesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    const size_t nl = s.find('\n', b);
    if (nl == std::string::npos) {
      for (; s.size() - b >= MAX_LINE_SIZE; b += MAX_LINE_SIZE)
        out.push_back(s.substr(b, MAX_LINE_SIZE));
      return out;
    }
    size_t len = nl - b;
    if (len > 0 && s[nl - 1] == '\r') --len;
    if (len > MAX_LINE_SIZE) {
      out.push_back(s.substr(b, MAX_LINE_SIZE));
      b += MAX_LINE_SIZE;
    } else {
      out.push_back(s.substr(b, len));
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

struct Read {
  std::vector<std::string> lines;
  int64_t pos = 0;
};

Read ReadAll(const std::string& content, const AppLogPrecheck* precheck = nullptr) {
  korvex::test::support::TempDir dir;
  const std::string path = dir.Write("app.log", content).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Read r;
  {
    LineReader reader(fd, 0, static_cast<int64_t>(content.size()), precheck);
    for (std::string_view line; reader.Next(line);) r.lines.emplace_back(line);
    r.pos = reader.Pos();
  }
  ::close(fd);
  return r;
}

// The buffer's edges are where a scan goes wrong: a line feed at its last byte or just after,
// a line across it, lines longer than a buffer, a file ending without a line feed.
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
      {"many buffers", Filler(3 * kBuf + 333)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadAll(c.content);
    const std::vector<std::string> want = LinesOf(c.content);
    ASSERT_EQ(r.lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(r.lines[i], want[i]) << "line " << i;
    // Where the next pass starts: after the last line feed or piece taken.
    const size_t tail = c.content.size() - c.content.rfind('\n') - 1;
    if (c.content.find('\n') != std::string::npos && tail < MAX_LINE_SIZE) {
      EXPECT_EQ(r.pos, static_cast<int64_t>(c.content.size() - tail));
    }
  }
}

TEST(LineReaderTest, HandWrittenLines) {
  const Read r = ReadAll("a\r\n\r\nb\rc\r\nunfinished");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "", "b\rc"}));
  EXPECT_EQ(r.pos, 10);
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
    LineReader reader(fd, 0, static_cast<int64_t>(content.size()), &precheck);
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
