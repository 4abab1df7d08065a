// The process environment, read and changed under one lock.
//
// getenv() hands out a pointer into the environment that a setenv() on another
// thread may free or rewrite. Every read and change of a variable in the
// program (and in its tests) goes through these two functions, which copy
// the value under a process-wide lock.
#pragma once

#include <optional>
#include <string>

namespace zelva::platform {

// The value of `name`, copied; nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// Sets `name` to `value`, or removes it when `value` is empty.
void set_env_var(const char* name, const std::optional<std::string>& value);

}  // namespace zelva::platform
