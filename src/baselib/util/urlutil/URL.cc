/*
 * Splits a URL's text into its fields and builds strings back from them. NewURL fills Url and
 * hands it to CutURL, which derives the other fields; the text builders and ParseQuery then work
 * from those fields, not from Url. Changing Url alone therefore changes nothing else until CutURL
 * runs again.
 */
#include "baselib/util/urlutil/URL.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/urlutil/urlutil.h"

namespace korvex::baselib::util::urlutil {

namespace {

using korvex::baselib::util::stringutil::IsDecimal;

// A signed decimal, saturated at the 64-bit limits; 0 for anything else.
int64_t ParsePortNumber(const std::string& s) {
  if (!IsDecimal(s)) return 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  // strtoll already saturates to LLONG_MIN/LLONG_MAX on ERANGE.
  return static_cast<int64_t>(v);
}

void AppendDomain(const URL& u, std::string& out) {
  if (!u.Protocol.empty()) {
    out += u.Protocol;
    out += "://";
  }
  out += u.Host;
}

}  // namespace

void CutURL(URL& u) {
  // Each field is assigned in place from a view of the text (or emptied), so a URL filled again
  // reuses its strings' storage: a URL of every pack passes here.
  std::string_view rest = u.Url;

  std::string_view raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.RawQuery.assign(raw_query);
  const auto slash = rest.rfind('/');
  u.File.assign(slash != std::string_view::npos ? rest.substr(slash) : std::string_view());
  std::string_view protocol;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    protocol = rest.substr(0, p);
    rest = rest.substr(p + 3);
  }
  u.Protocol.assign(protocol);
  std::string_view host_port = rest;
  std::string_view raw_path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    raw_path = rest.substr(s);
    host_port = rest.substr(0, s);
  }
  u.RawPath.assign(raw_path);

  // The host and port split as ParsePort splits them.
  if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    u.Host.assign(host_port.substr(0, colon));
    u.RawPort.assign(host_port.substr(colon + 1));
    u.Port = ParsePortNumber(u.RawPort);
  } else {
    u.Host.assign(host_port);
    u.RawPort.clear();
    // RawPort stays empty for a default port, so DomainPath() does not print one that the text did
    // not have.
    u.Port = u.Protocol == "https" ? 443 : 80;
  }

  // Text that cannot be unescaped is kept in its raw form, so a bad escape does not make the cut
  // fail.
  if (!UnescapeInto(u.RawPath, false, u.Path)) u.Path = u.RawPath;
  if (!UnescapeInto(u.RawQuery, true, u.Query)) u.Query = u.RawQuery;
}

URL NewURL(const std::string& url) {
  URL u;
  u.Url = url;
  CutURL(u);
  return u;
}

URL NewURL(std::string&& url) {
  URL u;
  u.Url = std::move(url);
  CutURL(u);
  return u;
}

std::string URL::String() const {
  std::string out = DomainPath();
  if (!Query.empty()) {
    out += '?';
    out += Query;
  }
  return out;
}

std::string URL::Domain() const {
  std::string out;
  AppendDomain(*this, out);
  return out;
}

std::string URL::DomainPath() const {
  std::string out;
  AppendDomain(*this, out);
  if (!RawPort.empty()) {
    out += ':';
    out += RawPort;
  }
  out += Path;
  return out;
}

std::string URL::HostPort() const {
  // Ports 80 and 443 are left out whatever the protocol, as is a port that came out as 0 or
  // negative.
  if (Port <= 0 || Port == 443 || Port == 80) return Host;
  return Host + ":" + std::to_string(Port);
}

// Measures capacity, not length: a field refilled with short text may keep the storage of an
// earlier long one.
size_t URL::LargestRoom() const {
  size_t most = 0;
  for (const std::string* s :
       {&Url, &Protocol, &Host, &RawPath, &Path, &RawPort, &RawQuery, &Query, &File}) {
    most = std::max(most, s->capacity());
  }
  return most;
}

// "a=1&a=2&b" gives a the values "1" and "2" in that order, and b one empty value. One bad part
// discards the whole result, so an empty map can mean either no parameters or a failure.
std::map<std::string, std::vector<std::string>> URL::ParseQuery() const {
  std::map<std::string, std::vector<std::string>> out;
  bool failed = false;
  std::string_view rest = Query;
  while (!rest.empty()) {
    std::string_view part = rest;
    if (auto amp = rest.find('&'); amp != std::string_view::npos) {
      part = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    } else {
      rest = {};
    }
    if (part.find(';') != std::string_view::npos) {
      failed = true;
      continue;
    }
    if (part.empty()) continue;
    std::string_view key = part, value;
    // Only the first equals sign splits, so "a=b=c" has the key "a" and the value "b=c".
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) {
      failed = true;
      continue;
    }
    out[std::move(*k)].push_back(std::move(*v));
  }
  if (failed) return {};
  return out;
}

}  // namespace korvex::baselib::util::urlutil
