// The process environment, read and changed under one lock.
//
// getenv() hands out a pointer into the environment that a setenv() on another
// thread may free or rewrite. Every read and change of a variable in the
// program (and in its tests) goes through these two functions, which copy
// the value under a process-wide lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelva::platform {

// The value of `name`, copied; nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// Sets `name` to `value`, or removes it when `value` is empty.
void set_env_var(const char* name, const std::optional<std::string>& value);

// The whole environment as NAME=VALUE texts, copied: what a started program
// inherits (hand it over as the spawn call's environment, not `environ`).
std::vector<std::string> env_entries();

// Pointers to `entries` followed by a null pointer, as the spawn and exec
// calls take them; valid while `entries` lives unchanged.
std::vector<char*> null_terminated(std::vector<std::string>& entries);

}  // namespace zelva::platform
