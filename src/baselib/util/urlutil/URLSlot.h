#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/util/urlutil/URL.h"

namespace korvex::baselib::util::urlutil {

/// A URL that is set or not, read as a std::optional<URL> is; emptied or set again, its strings
/// keep their storage, so a record kept in a pool parses the next URL without allocating. A slot
/// emptied while it holds a string of more than MAX_KEPT bytes gives the storage back: a peer's
/// one long URL is not kept for the life of the pool.
class URLSlot {
 public:
  static constexpr size_t MAX_KEPT = 4096;

  URLSlot() = default;
  URLSlot(const URLSlot& o) : url_(o.url_), set_(o.set_) {}
  URLSlot& operator=(const URLSlot& o) {
    if (this == &o) return *this;
    if (o.set_) {
      url_ = o.url_;  // string assignment reuses the storage that fits
    } else if (url_.LargestRoom() > MAX_KEPT) {
      URL fresh;  // assigning it would keep the storage
      std::swap(url_, fresh);
    }
    set_ = o.set_;
    return *this;
  }

  bool has_value() const { return set_; }
  explicit operator bool() const { return set_; }
  const URL& operator*() const { return url_; }
  const URL* operator->() const { return &url_; }
  void reset() { *this = URLSlot{}; }

  /// Set to the URL of text.
  const URL& Set(std::string_view text) {
    url_.Url.assign(text);
    return Cut();
  }
  /// Set to the URL whose text write(std::string&) appends to an emptied string.
  template <class Write>
  const URL& SetWritten(Write&& write) {
    url_.Url.clear();
    write(url_.Url);
    return Cut();
  }

 private:
  const URL& Cut() {
    CutURL(url_);
    set_ = true;
    return url_;
  }
  URL url_;
  bool set_ = false;
};

}  // namespace korvex::baselib::util::urlutil
