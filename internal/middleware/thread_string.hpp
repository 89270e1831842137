// A string that keeps its storage from one request to the next, for a
// stage whose text is longer than a string holds without allocating: the
// thread's own string is lent to the request the thread serves, and a
// request served inside another finds it lent and uses one of its own.
// (Lent rather than moved out and back, which would cost two moves a request.)
#pragma once

#include <string>

namespace vantorel::middleware {

// One for each stage and thread, in a thread_local.
struct ThreadString {
  std::string text;
  bool lent = false;
};

// The string a request uses for as long as the loan lives.
class StringLoan {
 public:
  explicit StringLoan(ThreadString& lender)
      : lender_(lender), lends_(!lender.lent), text_(lends_ ? lender.text : own_) {
    lender.lent = true;
  }
  ~StringLoan() {
    if (lends_) lender_.lent = false;
  }
  StringLoan(const StringLoan&) = delete;
  StringLoan& operator=(const StringLoan&) = delete;

  // As the last request left it: the borrower clears it.
  std::string& text() { return text_; }

 private:
  ThreadString& lender_;
  bool lends_;
  std::string own_;
  std::string& text_;
};

}  // namespace vantorel::middleware
