// Feeds any bytes to the strict JSON reader. Besides crashes and sanitizer
// reports, it checks what the reader promises: a value read is valid UTF-8
// all through, and reading its own compact text again gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sorted = zelva::platform::read_json_strict(text);
  auto ordered = zelva::platform::read_json_strict<nlohmann::ordered_json>(text, 8);
  if (ordered.ok() && !sorted.ok()) std::abort();  // a smaller depth limit never accepts more
  if (!sorted.ok()) return 0;
  if (text.find('\0') != std::string_view::npos) std::abort();  // a NUL is never JSON
  const std::string again = sorted->dump();                     // throws on ill-formed UTF-8: none may get through
  auto reread = zelva::platform::read_json_strict(again);
  if (!reread.ok() || *reread != *sorted) std::abort();
  return 0;
}
