#pragma once

#include <string>
#include <string_view>

// Colouring of console texts: red for error lines, green for the zip threads' lines.
namespace korvex::baselib::util::ansi {

// On from process start and never cleared; kept as a switch so the plain form stays reachable.
bool Enabled();
void SetEnabled(bool on);

std::string Red(std::string_view text);
std::string Green(std::string_view text);

}  // namespace korvex::baselib::util::ansi
