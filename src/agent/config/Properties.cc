#include "agent/config/Properties.h"

#include <algorithm>

#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"

namespace korvex::agent::config {

namespace {

constexpr int kMaxExpansionDepth = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// True when the line (without its end) ends in an odd number of backslashes.
bool Continues(std::string_view line) {
  size_t n = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++n;
  return n % 2 == 1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 == s.size()) {
      if (c != '\\') out.push_back(c);
      continue;
    }
    c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (i + 4 >= s.size()) throw Error("malformed \\uxxxx encoding");
        uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = s[i + k];
          cp <<= 4;
          if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
          else throw Error("malformed \\uxxxx encoding");
        }
        i += 4;
        AppendUtf8(out, cp);
        break;
      }
      default: out.push_back(c);
    }
  }
  return out;
}

// Splits the joined logical line into the key as written and the value as written.
void SplitEntry(std::string_view line, std::string& rawKey, std::string& rawValue) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t start = i;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      i += 2;
      continue;
    }
    if (c == '=' || c == ':' || IsBlank(c)) break;
    ++i;
  }
  rawKey.assign(line.substr(start, i - start));
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && (line[i] == '=' || line[i] == ':')) {
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
  }
  rawValue.assign(line.substr(i));
}

}  // namespace

std::vector<PropertiesLine> ParsePropertiesLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<PropertiesLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    PropertiesLine line;
    std::string joined;
    bool first = true;
    bool comment = false;
    // Physical lines end at "\n", "\r\n" or "\r".
    while (pos < text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      size_t next;
      if (end == std::string_view::npos) {
        end = next = text.size();
      } else {
        next = end + 1;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
      }
      std::string_view phys = text.substr(pos, end - pos);
      line.raw.append(text.substr(pos, next - pos));
      pos = next;
      std::string_view content = phys;
      if (first) {
        size_t k = 0;
        while (k < content.size() && IsBlank(content[k])) ++k;
        comment = k == content.size() || content[k] == '#' || content[k] == '!';
        first = false;
        if (comment) break;
      } else {
        while (!content.empty() && IsBlank(content.front())) content.remove_prefix(1);
      }
      if (Continues(content)) {
        joined.append(content.substr(0, content.size() - 1));
        continue;
      }
      joined.append(content);
      break;
    }
    if (!comment) {
      std::string rawValue;
      SplitEntry(joined, line.rawKey, rawValue);
      line.entry = true;
      line.key = Unescape(line.rawKey);
      line.value = Unescape(rawValue);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Properties Properties::Parse(std::string_view text) {
  Properties p;
  for (auto& line : ParsePropertiesLines(text)) {
    if (line.entry) p.Set(line.key, line.value);
  }
  // Expanding once now makes a bad reference fail the load instead of a later lookup.
  for (const auto& key : p.keys_) (void)p.Get(key);
  return p;
}

bool Properties::Contains(std::string_view key) const {
  return values_.find(std::string(key)) != values_.end();
}

std::optional<std::string> Properties::GetRaw(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  std::vector<std::string> chain{it->first};
  return Expand(it->second, 0, chain);
}

void Properties::Set(const std::string& key, const std::string& value) {
  auto [it, added] = values_.insert_or_assign(key, value);
  if (added) keys_.push_back(key);
}

std::string Properties::Expand(std::string_view value, int depth,
                               std::vector<std::string>& chain) const {
  if (depth >= kMaxExpansionDepth) throw Error("expansion too deep");
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = value.find("${", pos);
    if (open == std::string_view::npos) break;
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) throw Error("malformed expression");
    out.append(value.substr(pos, open - pos));
    std::string name(value.substr(open + 2, close - open - 2));
    auto it = values_.find(name);
    if (it != values_.end()) {
      if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
        throw Error("circular reference in: " + std::string(value));
      }
      chain.push_back(name);
      out.append(Expand(it->second, depth + 1, chain));
      chain.pop_back();
    } else {
      // Environment values are taken literally: they are not part of the file's reference graph.
      out.append(baselib::util::envutil::Get(name));
    }
    pos = close + 1;
  }
  out.append(value.substr(pos));
  return out;
}

}  // namespace korvex::agent::config
