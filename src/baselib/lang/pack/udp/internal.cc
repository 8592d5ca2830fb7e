#include "baselib/lang/pack/udp/internal.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "baselib/lang/pack/udp/udp.h"
#include "baselib/util/paramtext/ParamKV.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::lang::pack::udp::detail {

namespace paramtext = korvex::baselib::util::paramtext;
namespace stringutil = korvex::baselib::util::stringutil;

namespace {

constexpr char kMask[] = "#";

bool IsPasswordKey(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k == "password" || k == "pwd" || k == "passwd";
}

// One pass: the text split at `sep` into tokens, pairs rebuilt as trimmed key=value.
std::string HidePairs(const std::string& text, const std::string& sep) {
  paramtext::ParamKV kv = paramtext::NewParamKVSeperate(text, sep, "=");
  std::map<std::string, std::string> masks;
  for (const std::string& key : kv.GetKeys()) {
    if (IsPasswordKey(key)) masks[key] = kMask;
  }
  return kv.ToStringMap(masks);
}

// "scheme://user:secret@host" keeps the user and masks the secret; the authority ends at the
// first "/", "?", "#", blank or ";" after the scheme.
std::string HideUserInfo(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    at += 3;
    const size_t end = std::min(text.find_first_of("/?# ;", at), text.size());
    const size_t atsign = text.rfind('@', end - 1);
    if (atsign == std::string::npos || atsign < at) continue;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon > atsign) continue;
    text.replace(colon + 1, atsign - colon - 1, kMask);
    at = colon + 1;
  }
  return text;
}

}  // namespace

urlutil::URL ServiceUrl(const std::string& host, const std::string& uri) {
  if (!uri.empty() && uri[0] == '/') return urlutil::NewURL(host + uri);
  return urlutil::NewURL(host + "/" + uri);
}

void ParseStatic(const std::string& text, bool& flag) {
  if (text.empty()) {
    flag = false;
    return;
  }
  if (const std::optional<bool> b = stringutil::ParseBool(text)) flag = *b;
}

std::string HidePassword(const std::string& dbc) {
  return HideUserInfo(HidePairs(HidePairs(HidePairs(dbc, " "), ";"), "&"));
}

void MarkLongQuery(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::string out;
  for (const auto& [label, value] : labels) {
    out += label;
    out += value;
  }
  return out;
}

}  // namespace korvex::baselib::lang::pack::udp::detail
