#pragma once

#include <cstdint>
#include <string>

namespace korvex::baselib::lang::pack {

/// One text dictionary record: the text that other packs name by its hash.
/// Wire form: Div (1 byte), Hash (int32), Text (text).
struct TextRec {
  uint8_t Div = 0;  // text kind, TEXT_SERVICE ...
  int32_t Hash = 0;
  std::string Text;
};

}  // namespace korvex::baselib::lang::pack
