// Counting the words of a text.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelva::platform {

// The number of non-empty pieces of `s` split at code points with the Unicode
// White_Space property (each ill-formed byte counts as part of a word).
std::size_t count_words(std::string_view s);

}  // namespace zelva::platform
