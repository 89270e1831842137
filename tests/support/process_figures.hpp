// Figures of a running process read from /proc, and the test process's own
// descriptor limit, for tests that watch the hub's resources under load.
#pragma once

#include <cstddef>
#include <optional>

#include <sys/resource.h>

namespace vantorel::testing {

// VmRSS of process pid in KiB; nullopt when it cannot be read.
std::optional<long> residentKilobytes(int pid);

// Entries of /proc/pid/fd; nullopt when it cannot be read.
std::optional<std::size_t> openDescriptors(int pid);

// Raises this process's soft RLIMIT_NOFILE to at least wanted, as far as the
// hard limit allows; whether it now is at least wanted.
bool raiseOpenFileLimit(rlim_t wanted);

}  // namespace vantorel::testing
