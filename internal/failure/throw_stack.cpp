#include "internal/failure/throw_stack.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <boost/stacktrace/safe_dump_to.hpp>

namespace vantorel::failure {

namespace {

constexpr std::size_t deepestStack = 64;

// Plain addresses in a fixed array: recording allocates nothing, so a throw
// of std::bad_alloc records like any other, and the thread-local needs no
// destructor, so a throw late in a thread's (or the process's) teardown
// finds it still usable.
struct RecordedThrow {
  const void* object = nullptr;
  std::size_t depth = 0;
  std::array<const void*, deepestStack + 1> frames{};  // and the terminating null
};

thread_local RecordedThrow latestThrow;

using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction realThrow() {
  static const auto real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string text(readable);
  std::free(readable);
  return text;
}

// libbacktrace keeps what it reads of the debug information in one state;
// reports are rare, so one state behind a lock is enough.
std::mutex resolverMutex;

void ignoreError(void*, const char*, int) {}

backtrace_state* resolverState() {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
  return state;
}

struct Resolved {
  std::uintptr_t pc;
  std::string module;
  std::vector<StackFrame> located;  // from the line tables, innermost first
  std::string symbol;               // from the symbol table
};

int onLocation(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& resolved = *static_cast<Resolved*>(data);
  if (file == nullptr && function == nullptr) return 0;
  StackFrame frame;
  frame.function = demangled(function);
  if (file != nullptr && line > 0) {
    frame.file = file;
    frame.line = static_cast<unsigned>(line);
  }
  frame.module = resolved.module;
  frame.address = resolved.pc;
  resolved.located.push_back(std::move(frame));
  return 0;
}

void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<Resolved*>(data)->symbol = symbol;
}

void resolve(std::uintptr_t returnAddress, std::vector<StackFrame>& frames) {
  // A return address points after the call, which for a call that never
  // returns (a throw) may already be the next line or the next function.
  std::uintptr_t pc = returnAddress - 1;
  Resolved resolved{pc, {}, {}, {}};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) resolved.module = info.dli_fname;
  if (backtrace_state* state = resolverState(); state != nullptr) {
    // Innermost first: a function inlined at this address comes before the
    // function it was inlined into.
    backtrace_pcinfo(state, pc, onLocation, ignoreError, &resolved);
    backtrace_syminfo(state, pc, onSymbol, ignoreError, &resolved);
  }
  // The line tables name a function of internal linkage by its bare name
  // ("failingHandler"); the symbol table has its whole qualified name.
  if (resolved.located.empty()) resolved.located.push_back({{}, {}, 0, resolved.module, pc});
  if (!resolved.symbol.empty()) resolved.located.back().function = demangled(resolved.symbol.c_str());
  for (StackFrame& frame : resolved.located) frames.push_back(std::move(frame));
}

}  // namespace

std::vector<StackFrame> takeThrowStack(const void* thrownObject) {
  RecordedThrow recorded = latestThrow;
  latestThrow.object = nullptr;
  latestThrow.depth = 0;
  std::vector<StackFrame> frames;
  if (thrownObject != nullptr && recorded.object != thrownObject) return frames;
  std::lock_guard lock(resolverMutex);
  for (std::size_t i = 0; i < recorded.depth; ++i) {
    resolve(reinterpret_cast<std::uintptr_t>(recorded.frames[i]), frames);
  }
  return frames;
}

}  // namespace vantorel::failure

// Every C++ throw of the process passes here, before any unwinding: record
// the stack above this function, then throw for real. The type is void* as
// in the declaration g++ makes for itself when it compiles a throw.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using vantorel::failure::latestThrow;
  latestThrow.object = object;
  // Skips this function; the count includes the terminating null.
  std::size_t stored = boost::stacktrace::safe_dump_to(1, latestThrow.frames.data(), sizeof latestThrow.frames);
  latestThrow.depth = stored > 0 ? stored - 1 : 0;
  vantorel::failure::realThrow()(object, type, destroy);
  __builtin_unreachable();
}
