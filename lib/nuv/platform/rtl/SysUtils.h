/// @file
/// The base exception class, assertions and the thread's last-error value.
#pragma once

#include <exception>
#include <string>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

/// Base of every exception the library and the programs raise. Handlers that contain
/// errors catch this class only; anything else propagates.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string m) { message_ = std::move(m); }
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Declares an exception class that derives from `Base` and only carries a message.
#define NUV_DECLARE_EXCEPTION(Name, Base)                                 \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* ClassName() const noexcept override { return #Name; }     \
  }

/// A failed assertion: Message() is the asserted text, Source() the unit that asserted.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(std::string text, std::string source)
      : Exception(std::move(text)), source_(std::move(source)) {}
  const char* ClassName() const noexcept override { return "EAssertionFailed"; }
  const std::string& Source() const noexcept { return source_; }

 private:
  std::string source_;
};

/// Raises EAssertionFailed(text, source) unless cond holds.
inline void NuvAssert(bool cond, const char* text, const char* source) {
  if (!cond) throw EAssertionFailed(text, source);
}

/// The calling thread's last platform error code.
/// @{
DWORD GetLastError();
void SetLastError(DWORD code);
/// @}

/// The operating system's message for an error number (strerror-based).
std::string SysErrorMessage(int code);

/// Current local date-time as days since 1899-12-30 with the time as fraction.
double Now();

}  // namespace nuv
