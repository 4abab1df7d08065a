// Feeds any bytes, as one line, to the command-language reader: reading never
// fails, and what it reads is plain text cut from the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tree/lang_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const zelva::tree::LangCommand read = zelva::tree::read_query(line);
  // Arguments are cut from the line: never longer than it.
  if (read.first.size() > size || read.second.size() > size) std::abort();
  if (read.template_word && read.template_word->size() > size) std::abort();
  if (read.kind == zelva::tree::LangCommandKind::kEmpty && (!read.first.empty() || !read.second.empty())) {
    std::abort();
  }
  return 0;
}
