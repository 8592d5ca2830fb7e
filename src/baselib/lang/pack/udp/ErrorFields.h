#pragma once

#include <string>

#include "baselib/lang/pack/udp/Fields.h"

namespace korvex::baselib::lang::pack::udp {

/// The error a step raised (empty when none) and a stack trace text.
struct ErrorFields {
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;

 protected:
  /// ErrorType, ErrorMessage, Stack.
  void ErrorGroup(Fields& f) {
    f.Text(ErrorType);
    f.Text(ErrorMessage);
    f.Text(Stack);
  }
};

}  // namespace korvex::baselib::lang::pack::udp
