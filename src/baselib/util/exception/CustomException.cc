#include "baselib/util/exception/CustomException.h"

#include <utility>

namespace korvex::baselib::util::exception {

CustomException::CustomException(std::string t, std::string msg, std::string stack, std::string esc)
    : ErrorClassName(std::move(t)),
      ErrorMessage(std::move(msg)),
      ErrorStack(std::move(stack)),
      ErrorEsc(std::move(esc)) {}

std::string CustomException::Error() const {
  return "name:" + ErrorClassName + "\n,message:" + ErrorMessage + "\n,esc:" + ErrorEsc +
         "\n,stack:" + ErrorStack;
}

// The fields are public and may change after construction, so the text is made on each call.
const char* CustomException::what() const noexcept {
  try {
    what_ = Error();
  } catch (...) {
    // No memory for the text: the type's name still says what was thrown.
    return "CustomException";
  }
  return what_.c_str();
}

CustomException NewCustomException(std::string t, std::string msg, std::string stack,
                                   std::string esc) {
  return CustomException(std::move(t), std::move(msg), std::move(stack), std::move(esc));
}

}  // namespace korvex::baselib::util::exception
