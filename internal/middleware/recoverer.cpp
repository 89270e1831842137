/*
 * Turns an exception that escapes a handler into a failure report in the process log and an answer
 * with status 500. The wrapper lets the abort exception through and sends the rest to the recovery
 * step, which has to run inside the catch block because it asks for the current exception. That
 * step takes the throw's stack first, then writes the report, and answers last.
 */
#include "internal/middleware/recoverer.hpp"

#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include "internal/log/log.hpp"
#include "internal/failure/failure_report.hpp"
#include "internal/middleware/log_line.hpp"
#include "internal/middleware/request_log.hpp"
#include "internal/failure/throw_stack.hpp"

namespace vantorel::middleware {

namespace {

constexpr int failureStatus = 500;
constexpr std::string_view connectionField = "Connection";
// A connection being upgraded belongs to the handler that upgrades it:
// writing a status on it would corrupt the other protocol.
constexpr std::string_view upgradeValue = "Upgrade";
constexpr std::string_view unknownFailurePrefix = "exception of type ";

std::string typeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return type->name();
  // The demangled name is malloc'ed and owned here, so it is copied before being freed.
  std::string name(readable);
  std::free(readable);
  return name;
}

// The address of the thrown object, when the failure's type tells it.
const void* thrownObject(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& known) {
    // Casting to void gives the start of the complete object; the address of the std::exception
    // base can differ from it under multiple inheritance.
    return dynamic_cast<const void*>(&known);
  } catch (...) {
    return nullptr;
  }
}

void recover(httpd::ResponseWriter& response, httpd::Request& request) {
  std::exception_ptr thrown = std::current_exception();
  // First, before anything else here can throw and replace it.
  std::vector<failure::StackFrame> frames = failure::takeThrowStack(thrownObject(thrown));
  log::process().report(failure::failureReport(failureText(thrown), frames, colourMode()));

  if (request.header.get(connectionField) == upgradeValue) return;
  // The log entry's recorder is preferred to the response passed in; without an entry the response
  // takes the status itself.
  LogEntry* entry = request.context.value(logEntryKey);
  httpd::ResponseWriter& recorder = entry != nullptr ? *entry->recorder : response;
  recorder.writeHeader(failureStatus);
}

}  // namespace

// Rethrows to let the catch clauses sort the type, so thrown must not be null.
std::string failureText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& known) {
    return known.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    // The current exception's type can be asked for only inside a handler. A thrown 42 gives
    // "exception of type int".
    return std::string(unknownFailurePrefix) + typeName(abi::__cxa_current_exception_type());
  }
}

httpd::Handler recoverer(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
    try {
      // Handlers are tried in order, so the abort clause has to stand before the catch-all.
      next(response, request);
    } catch (const httpd::AbortResponse&) {
      throw;
    } catch (...) {
      recover(response, request);
    }
  };
}

}  // namespace vantorel::middleware
