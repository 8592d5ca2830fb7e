#pragma once

#include <exception>
#include <string>

namespace korvex::baselib::util::exception {

/// An error value built from an application's exception report (class, message, stack and escape
/// text); what() is Error().
class CustomException : public std::exception {
 public:
  CustomException(std::string t, std::string msg, std::string stack, std::string esc);

  /// "name:%s\n,message:%s\n,esc:%s\n,stack:%s" — the escape text comes before the stack.
  std::string Error() const;
  const char* what() const noexcept override;

  std::string ErrorClassName;
  std::string ErrorMessage;
  std::string ErrorStack;
  std::string ErrorEsc;

 private:
  mutable std::string what_;
};

CustomException NewCustomException(std::string t, std::string msg, std::string stack,
                                   std::string esc);

}  // namespace korvex::baselib::util::exception
