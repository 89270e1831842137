// Errors as values: a text for the operator and, where one error wraps
// another, the cause it was made from. Fallible functions return
// std::expected<T, Error>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::errors {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context: cause", keeping the cause attached.
  static Error wrap(std::string_view context, Error cause) {
    Error wrapped(std::string(context) + ": " + cause.text_);
    wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
    return wrapped;
  }

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// The system's text for an errno value, starting lower-case as error texts
// here do: "no such file or directory", "permission denied".
std::string systemErrorText(int errnum);

// The text between double quotes, with backslash escapes for the quote, the
// backslash, control and invisible characters and bytes that are not valid
// UTF-8: how error texts show a value that may hold anything.
std::string quote(std::string_view text);

// "operation path: reason" for a failed system call on a path.
Error pathError(std::string_view operation, std::string_view path, int errnum);

}  // namespace vantorel::errors
