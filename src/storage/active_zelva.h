// The open store: its registry id, display name, file path and pool.
#pragma once

#include <filesystem>
#include <string>

#include "storage/db_pool.h"

namespace zelva::storage {

struct ActiveZelva {
  std::string id;            // the registry id (z_…)
  std::string display_name;  // as the user typed it
  std::filesystem::path path;
  DbPool pool;               // 5 connections
};

}  // namespace zelva::storage
