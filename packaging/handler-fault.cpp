// A library that packaging/test-package.sh preloads into the installed hub
// to make one of its request handlers fail, so that the test can read the
// failure report of a stripped binary whose debug information comes from
// vantorel-hub-dbgsym.
//
// It replaces operator new: an allocation made directly from the code at
// offsets [HANDLER_FAULT_FROM, HANDLER_FAULT_TO) of the main program (hex,
// from its load address; the test takes them from the symbol table in the
// debug file) throws std::bad_alloc, every other one is malloc's. The test
// points it at the router's routingPath(), which the API mount calls inside
// the recovery stage to copy a request's path (allocated when it has 16
// bytes or more).
#include <cstdint>
#include <cstdlib>
#include <new>

#include <link.h>

namespace {

std::uintptr_t faultFrom = 0;
std::uintptr_t faultTo = 0;
std::uintptr_t programBase = 0;

std::uintptr_t hexVariable(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtoull(text, nullptr, 16);
}

[[gnu::constructor]] void readRange() {
  faultFrom = hexVariable("HANDLER_FAULT_FROM");
  faultTo = hexVariable("HANDLER_FAULT_TO");
  // The first entry of the dynamic linker's list is the main program.
  programBase = _r_debug.r_map->l_addr;
}

}  // namespace

void* operator new(std::size_t size) {
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - programBase;
  if (caller >= faultFrom && caller < faultTo) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
