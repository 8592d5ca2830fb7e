/*
 * Wraps text in a red or green ANSI escape and a closing reset, or returns it plain while the
 * process-wide switch is off.
 */
#include "baselib/util/ansi/ansi.h"

#include <atomic>

namespace korvex::baselib::util::ansi {

namespace {
std::atomic<bool> enable{true};

std::string Wrap(std::string_view colour, std::string_view text) {
  if (!enable.load(std::memory_order_relaxed)) return std::string(text);
  std::string out;
  // The 9 extra bytes are ESC, a 4-byte colour such as [31m, and the 4-byte reset.
  out.reserve(text.size() + 9);
  out += '\x1b';
  out += colour;
  out += text;
  out += "\x1b[0m";
  return out;
}
}  // namespace

bool Enabled() { return enable.load(std::memory_order_relaxed); }
void SetEnabled(bool on) { enable.store(on, std::memory_order_relaxed); }

std::string Red(std::string_view text) { return Wrap("[31m", text); }
std::string Green(std::string_view text) { return Wrap("[32m", text); }

}  // namespace korvex::baselib::util::ansi
