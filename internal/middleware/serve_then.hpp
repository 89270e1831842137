// How a stage closes what it opened around the inner stages and handlers:
// the closing step runs whether they return or throw, and a failure then
// goes on outward.
#pragma once

#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

// Calls next, then finish, on both paths. A catch and rethrow rather than a
// destructor: finish may write to the response, which can throw, and a
// throw from finish then takes the failure's place instead of ending the
// process.
template <typename Finish>
void serveThen(const httpd::Handler& next, httpd::ResponseWriter& response, httpd::Request& request, Finish&& finish) {
  try {
    next(response, request);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace vantorel::middleware
