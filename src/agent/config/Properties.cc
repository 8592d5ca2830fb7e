/*
 * Turns properties text into an ordered set of keys whose values have their references replaced.
 * Parse splits the text into logical lines, stores each entry through Set, then runs one Expander
 * over all keys, so shared references are worked out once and failures land in the problem list.
 * Reads then come from the expanded values until a Set discards them; after that, Get expands on
 * demand. NewProblems compares the problem lists of two parsed texts.
 */
#include "agent/config/Properties.h"

#include <algorithm>

#include "baselib/util/envutil/envutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::agent::config {

namespace {

// Line ends are left out on purpose, since the line splitter has already consumed them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// True when the line (without its end) ends in an odd number of backslashes.
bool Continues(std::string_view line) {
  // Backslashes pair up from the left: two at the end are one escaped backslash and the line is
  // complete, while three leave one over that joins the next line.
  size_t n = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++n;
  return n % 2 == 1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash with nothing after it is dropped.
    if (c != '\\' || i + 1 == s.size()) {
      if (c != '\\') out.push_back(c);
      continue;
    }
    c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // i stands on the u, so the last digit is at i + 4 and must lie inside the text.
        if (i + 4 >= s.size()) throw Error("malformed \\uxxxx encoding");
        uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = s[i + k];
          cp <<= 4;
          if (h >= '0' && h <= '9')
            cp |= static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f')
            cp |= static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            cp |= static_cast<uint32_t>(h - 'A' + 10);
          else
            throw Error("malformed \\uxxxx encoding");
        }
        // Stops on the last digit; the loop's own increment moves past it.
        i += 4;
        // Four hex digits: at most U+FFFF, a lone surrogate written as it stands.
        korvex::baselib::util::stringutil::AppendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(c);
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
    // Steps over the escaped character too, so a\=b=c gives the key a\=b and the value c.
    if (c == '\\' && i + 1 < line.size()) {
      i += 2;
      continue;
    }
    if (c == '=' || c == ':' || IsBlank(c)) break;
    ++i;
  }
  rawKey.assign(line.substr(start, i - start));
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Takes one separator at most: "a = = b" has the value "= b". Without any, the blank itself
  // separates key and value.
  if (i < line.size() && (line[i] == '=' || line[i] == ':')) {
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
  }
  // Blanks at the end of the value are kept.
  rawValue.assign(line.substr(i));
}

}  // namespace

// Comments and blank lines are returned as well, with entry false, so joining the raw parts gives
// back the text except for a leading byte order mark.
std::vector<PropertiesLine> ParsePropertiesLines(std::string_view text) {
  // Left in place, the mark would become part of the first key.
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
        // The length test must come first, as content[k] does not exist on a blank line.
        comment = k == content.size() || content[k] == '#' || content[k] == '!';
        first = false;
        // A comment ends with its own line, even after a trailing backslash. A continuation line
        // starting with # is content, because this test is made on the first line only.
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
      // Splitting comes before unescaping; otherwise an escaped separator could no longer be told
      // from a real one.
      SplitEntry(joined, line.rawKey, rawValue);
      line.entry = true;
      line.key = Unescape(line.rawKey);
      line.value = Unescape(rawValue);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Expands the values of one key map, each key at most once: a value met again is taken from
// `done`, and a key that failed fails every value that refers to it.
class Expander {
 public:
  // Keeps a reference, so the map must outlive this object and stay unchanged while it is used.
  explicit Expander(const std::unordered_map<std::string, std::string>& raw) : raw_(raw) {}

  // The expanded value, or null with the reason in `failed_`.
  const std::string* Expand(const std::string& key, int depth) {
    // The pointer stays good while more keys are added, because unordered_map does not move its
    // elements on a rehash.
    if (auto it = done_.find(key); it != done_.end()) return &it->second;
    if (failed_.contains(key)) return nullptr;
    const std::string& value = raw_.at(key);
    if (value.find("${") == std::string::npos) return &done_.emplace(key, value).first->second;
    // With a=${b} and b=${a}, expanding a reaches b and then a again, which is still in chain_.
    if (std::find(chain_.begin(), chain_.end(), key) != chain_.end()) {
      return Fail(key, "circular reference");
    }
    if (depth >= Properties::kMaxDepth) return Fail(key, "expansion too deep");
    chain_.push_back(key);
    std::string out;
    std::string why;
    size_t pos = 0;
    while (why.empty()) {
      size_t open = value.find("${", pos);
      if (open == std::string::npos) {
        // Appends everything from pos to the end of the value.
        out.append(value, pos);
        break;
      }
      size_t close = value.find('}', open + 2);
      if (close == std::string::npos) {
        why = "malformed expression";
        break;
      }
      out.append(value, pos, open - pos);
      std::string name = value.substr(open + 2, close - open - 2);
      // A key of the file hides an environment variable of the same name, even if that key fails
      // to expand.
      if (raw_.contains(name)) {
        if (const std::string* sub = Expand(name, depth + 1)) {
          out.append(*sub);
        } else {
          // In a cycle the nested call has already recorded this key's own failure, so that more
          // exact reason is kept.
          why = failed_.contains(key) ? failed_[key] : "refers to a key that does not expand";
        }
      } else {
        // Environment values are taken literally: they are not part of the file's reference graph.
        out.append(baselib::util::envutil::Get(name));
      }
      pos = close + 1;
      // Checked after each reference, so values that double at each level are stopped early.
      if (out.size() > Properties::kMaxValueBytes) why = "expanded value too large";
    }
    // Both breaks also lead here, so chain_ is back to the keys of the callers.
    chain_.pop_back();
    // work_ is not lowered after a failure: once past the limit, each further value with
    // references fails, while plain values still load.
    if (why.empty() && (work_ += out.size()) > Properties::kMaxFileExpansionBytes) {
      why = "expansions of the file too large";
    }
    if (!why.empty()) return Fail(key, why);
    return &done_.emplace(key, std::move(out)).first->second;
  }

  std::unordered_map<std::string, std::string>& Done() { return done_; }
  const std::string& Reason(const std::string& key) const { return failed_.at(key); }

 private:
  const std::string* Fail(const std::string& key, const std::string& why) {
    // emplace keeps the first reason if the key fails twice.
    failed_.emplace(key, why);
    return nullptr;
  }

  const std::unordered_map<std::string, std::string>& raw_;
  std::unordered_map<std::string, std::string> done_;
  std::unordered_map<std::string, std::string> failed_;
  // Keys being expanded at the moment, outermost first.
  std::vector<std::string> chain_;
  size_t work_ = 0;
};

// For a repeated key the last value counts, at the position of the first.
Properties Properties::Parse(std::string_view text) {
  Properties p;
  for (auto& line : ParsePropertiesLines(text)) {
    if (line.entry) p.Set(line.key, line.value);
  }
  Expander ex(p.values_);
  // Failed keys are collected and removed later: the loop walks keys_, and a key missing from the
  // map would be looked up in the environment by later values.
  std::vector<std::string> bad;
  for (const auto& key : p.keys_) {
    if (ex.Expand(key, 0) == nullptr) {
      bad.push_back(key);
      p.problems_.push_back({key, ex.Reason(key)});
    }
  }
  p.expanded_ = std::move(ex.Done());
  for (const auto& key : bad) p.Remove(key);
  // Set cleared this flag for each entry. Removing keys does not spoil the cache, since a value
  // referring to a failed key has failed as well.
  p.expanded_valid_ = true;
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
  std::string k(key);
  if (!values_.contains(k)) return std::nullopt;
  if (expanded_valid_) {
    auto it = expanded_.find(k);
    if (it == expanded_.end()) return std::nullopt;
    return it->second;
  }
  // After a Set, each call expands afresh with its own limits, and a value that fails reads as
  // absent.
  Expander ex(values_);
  const std::string* v = ex.Expand(k, 0);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void Properties::Set(const std::string& key, const std::string& value) {
  auto [it, added] = values_.insert_or_assign(key, value);
  if (added) keys_.push_back(key);
  expanded_valid_ = false;
  // Any other value may refer to the changed key, so the whole cache goes.
  expanded_.clear();
}

void Properties::Remove(const std::string& key) {
  values_.erase(key);
  expanded_.erase(key);
  keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end());
}

std::string NewProblems(const Properties& current, const Properties& candidate) {
  std::string out;
  for (const auto& p : candidate.Problems()) {
    // Compared by key alone: a key that fails for a different reason than before is not new.
    bool known = std::any_of(current.Problems().begin(), current.Problems().end(),
                             [&](const PropertiesProblem& q) { return q.key == p.key; });
    if (known) continue;
    if (!out.empty()) out += ", ";
    out += p.key + " (" + p.reason + ")";
  }
  return out;
}

}  // namespace korvex::agent::config
