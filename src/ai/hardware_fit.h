// The machine's description and how well each generation model fits its
// memory. Used by the engine set-up screen (two commands) and by the
// extraction worker's step-down to a smaller model.
//
// Nothing here is cached: every call reads the machine afresh. Nothing fails:
// an unreadable figure gives its fallback (0 memory, "unknown" processor).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelva::ai {

// One memory tier offered for the Gemma model sizes.
struct ModelCapability {
  bool supported = false;
  std::string reason;
  double min_ram_gb = 0.0;
};

struct HardwareInfo {
  std::string os;
  std::string arch;
  std::string cpu_brand;
  double ram_gb = 0.0;  // installed memory in GiB
  bool apple_silicon = false;
  ModelCapability e2b, e4b, b26;
};

// One generation model the program offers.
struct ModelCatalogEntry {
  const char* tag;
  const char* label;
  double size_gb;
  double need_gb;
};

// The fixed catalogue, smallest first.
const std::vector<ModelCatalogEntry>& model_catalog();

// The machine read under `root` ("/" normally; a fixture folder in tests).
HardwareInfo probe_hardware(const std::filesystem::path& root = "/");

// Free memory in GiB under `root`; 0 when it cannot be read.
double available_ram_gb(const std::filesystem::path& root = "/");

// Free memory as rated: available_ram_gb when above 0, else the installed memory.
double effective_free_ram_gb(const std::filesystem::path& root = "/");

// Memory a model needs in GiB, by its whole tag: the catalogue's need, else
// for a model whose size the server listed (ai/listed_models.h) that size
// times 1.1 plus 0.5, else 4.0.
double model_needed_ram_gb(std::string_view tag);

// The tiers built for `ram_gb` (what probe_hardware fills in).
HardwareInfo hardware_info_for(std::string cpu_brand, double ram_gb);

// The reply of get_hardware_capabilities, fields in declared order.
nlohmann::ordered_json hardware_info_json(const HardwareInfo& info);

// The reply of get_model_runtime_status for installed memory `total_ram_gb`
// and free memory `free_ram_gb` (free already replaced by total when not above 0).
nlohmann::ordered_json model_runtime_status_json(double total_ram_gb, double free_ram_gb);

// get_model_runtime_status, measured under `root`.
nlohmann::ordered_json model_runtime_status(const std::filesystem::path& root = "/");

}  // namespace zelva::ai
