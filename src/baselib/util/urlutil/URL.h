#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvex::baselib::util::urlutil {

// A URL text cut by plain text searches, without validation: every text gives a record.
// Filled once when made, then only read.
struct URL {
  std::string Url;
  std::string Protocol;
  std::string Host;
  std::string RawPath;
  // RawPath percent-decoded, or RawPath when an escape is malformed.
  std::string Path;
  std::string RawPort;
  int64_t Port = 0;
  std::string RawQuery;
  // RawQuery query-decoded ("+" is a blank), or RawQuery when an escape is malformed.
  std::string Query;
  // The last path part from its "/", taken before the protocol is cut off ("http://h" gives "/h").
  std::string File;

  std::string String() const;
  std::string Domain() const;
  std::string DomainPath() const;
  // Host alone for the default ports 80 and 443 (whatever the protocol) and for ports <= 0.
  std::string HostPort() const;
  // Query parameters of the decoded Query; empty when any part fails to parse.
  std::map<std::string, std::vector<std::string>> ParseQuery() const;
  // The largest storage one of its strings holds: what a URL kept for reuse keeps.
  size_t LargestRoom() const;
};

URL NewURL(const std::string& url);
// The same, the text moved into Url instead of copied.
URL NewURL(std::string&& url);
// Cuts u.Url again into every other field, which keep their storage: a URL refilled in place
// allocates only for a text longer than it held before.
void CutURL(URL& u);

}  // namespace korvex::baselib::util::urlutil
