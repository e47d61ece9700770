// Arbitrary bytes as a Polars list literal (an Arrow IPC stream): the
// decoder must return a list or an error value, never crash or read past
// the buffer it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "dsl/arrow_value.h"
#include "dsl/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so ASan sees any read past the end.
  auto bytes = std::make_unique<uint8_t[]>(size);
  if (size) std::memcpy(bytes.get(), data, size);
  auto value = tarnwick::dsl::ipc_list_literal_to_value(std::span<const uint8_t>(bytes.get(), size));
  if (value) {
    if (!value->is_list()) __builtin_trap();
    (void)tarnwick::dsl::to_json(*value);
    (void)value->debug();
  } else if (value.error().to_string().empty()) {
    __builtin_trap();
  }
  return 0;
}
