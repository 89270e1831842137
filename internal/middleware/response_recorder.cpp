#include "internal/middleware/response_recorder.hpp"

namespace vantorel::middleware {

void ResponseRecorder::writeHeader(int status) {
  bool informational = status >= 100 && status < 200 && status != 101;
  if (informational) {
    inner_.writeHeader(status);
    return;
  }
  if (status_ != 0) return;
  // Passed on first: a status the server refuses (it throws) is not recorded.
  inner_.writeHeader(status);
  status_ = status;
}

std::size_t ResponseRecorder::write(std::string_view bytes) {
  if (status_ == 0) {
    // writeHeader(200), without its tests for statuses that 200 is not.
    inner_.writeHeader(200);
    status_ = 200;
  }
  std::size_t written = inner_.write(bytes);
  bytes_ += written;
  return written;
}

}  // namespace vantorel::middleware
