#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace korvex::baselib::util::hmap {

// Values for the maps under test.
inline std::shared_ptr<std::string> T(const std::string& s) {
  return std::make_shared<std::string>(s);
}
inline std::shared_ptr<std::string> T(int i) { return T(std::to_string(i)); }

// A value that counts the living ones, to tell one freed once from one freed never or early.
struct Counted {
  explicit Counted(std::string t) : text(std::move(t)) { ++Alive(); }
  ~Counted() { --Alive(); }
  static std::atomic<int>& Alive() {
    static std::atomic<int> alive{0};
    return alive;
  }
  std::string text;
};

}  // namespace korvex::baselib::util::hmap
