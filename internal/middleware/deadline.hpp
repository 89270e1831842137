// The request deadline stage: bounds each request by the write time-out,
// so that handlers can see when to stop, and answers 504 for a request that
// ran past it without answering.
#pragma once

#include "internal/duration/duration.hpp"
#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

// The middleware for writeTimeout; zero or less gives a deadline that has
// already passed when the handler starts.
httpd::Middleware deadline(duration::Duration writeTimeout);

}  // namespace vantorel::middleware
