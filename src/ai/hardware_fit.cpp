/*
 * Reports what the machine can run. hardware_info_for turns a CPU brand and installed RAM into
 * three fixed RAM tiers (4, 8 and 24 GB), each with a text reason, and probe_hardware reads those
 * two values from the machine under `root`. The JSON functions write the results with their keys
 * in a fixed order. model_runtime_status_json grades each catalogue model green, yellow or red
 * against free RAM and recommends the largest green one, or gemma3:1b when none is green. A failed
 * memory read gives 0 GB, and callers then fall back from available to installed RAM.
 */
#include "ai/hardware_fit.h"

#include <fmt/format.h>

#include "ai/listed_models.h"
#include "platform/machine_probe.h"

namespace zelva::ai {
namespace {

// Bytes per binary gigabyte, so every "GB" shown is in fact GiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

ModelCapability tier(double ram_gb, double min_gb) {
  ModelCapability c;
  c.min_ram_gb = min_gb;
  // A machine that has exactly the minimum counts as supported. Example: 7.9 GB against a minimum
  // of 8 gives "Need ≥8 GB RAM (you have 7.9 GB)".
  c.supported = ram_gb >= min_gb;
  // The "✓" text shows the shortest form that reads back as the value (16, 17.5);
  // the "Need" text one decimal.
  c.reason = c.supported ? fmt::format("✓ {} GB RAM available", ram_gb)
                         : fmt::format("Need ≥{} GB RAM (you have {:.1f} GB)", min_gb, ram_gb);
  return c;
}

nlohmann::ordered_json capability_json(const ModelCapability& c) {
  nlohmann::ordered_json j;
  j["supported"] = c.supported;
  j["reason"] = c.reason;
  j["min_ram_gb"] = c.min_ram_gb;
  return j;
}

}  // namespace

const std::vector<ModelCatalogEntry>& model_catalog() {
  // Built once on first call. The rows are ordered by growing need, which
  // model_runtime_status_json relies on when it picks the largest model that fits.
  static const std::vector<ModelCatalogEntry> rows = {
      {"gemma3:1b", "gemma3:1b — small, fast", 0.8, 1.5},
      {"gemma3:4b", "gemma3:4b — recommended", 3.1, 4.0},
      {"gemma3:12b", "gemma3:12b — high quality", 7.0, 9.0},
      {"gemma3:27b", "gemma3:27b — best quality", 17.0, 19.0},
  };
  return rows;
}

HardwareInfo hardware_info_for(std::string cpu_brand, double ram_gb) {
  HardwareInfo info;
  info.os = platform::kBuildOs;
  info.arch = platform::kBuildArch;
  info.apple_silicon = info.os == "macos" && info.arch == "aarch64";
  info.cpu_brand = std::move(cpu_brand);
  info.ram_gb = ram_gb;
  info.e2b = tier(ram_gb, 4.0);
  info.e4b = tier(ram_gb, 8.0);
  info.b26 = tier(ram_gb, 24.0);
  return info;
}

HardwareInfo probe_hardware(const std::filesystem::path& root) {
  auto bytes = platform::read_installed_memory(root);
  // A memory size that cannot be read gives 0 GB, so all three tiers are unsupported.
  double ram_gb = bytes ? static_cast<double>(*bytes) / kGiB : 0.0;
  return hardware_info_for(platform::read_cpu_brand(root).value_or("unknown"), ram_gb);
}

double available_ram_gb(const std::filesystem::path& root) {
  auto bytes = platform::read_available_memory(root);
  return bytes ? static_cast<double>(*bytes) / kGiB : 0.0;
}

double effective_free_ram_gb(const std::filesystem::path& root) {
  double free = available_ram_gb(root);
  // An available size that cannot be read (0) falls back to the installed total.
  return free > 0 ? free : probe_hardware(root).ram_gb;
}

double model_needed_ram_gb(std::string_view tag) {
  if (tag == "gemma3:27b") return 19.0;
  if (tag == "gemma3:12b") return 9.0;
  if (tag == "gemma3:1b") return 1.5;
  // Another model needs about its weights and a working margin, as the
  // catalogue's do.
  if (auto size = listed_size_gb(tag)) return *size * 1.1 + 0.5;
  return 4.0;
}

nlohmann::ordered_json hardware_info_json(const HardwareInfo& info) {
  nlohmann::ordered_json j;
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["cpu_brand"] = info.cpu_brand;
  j["ram_gb"] = info.ram_gb;
  j["apple_silicon"] = info.apple_silicon;
  nlohmann::ordered_json gemma;
  gemma["e2b"] = capability_json(info.e2b);
  gemma["e4b"] = capability_json(info.e4b);
  gemma["b26"] = capability_json(info.b26);
  j["gemma"] = std::move(gemma);
  return j;
}

nlohmann::ordered_json model_runtime_status_json(double total_ram_gb, double free_ram_gb) {
  std::string recommended = "gemma3:1b";
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const auto& row : model_catalog()) {
    const double need = row.need_gb;
    std::string status, reason;
    if (free_ram_gb >= need + 3) {
      status = "green";
      reason = fmt::format("Fits comfortably ({:.1f} GB free)", free_ram_gb);
      // Rows come in order of growing need, so each later green row overwrites the pick. Example:
      // with 8 GB free, gemma3:1b (1.5) and gemma3:4b (4.0) are green, gemma3:12b (9.0) is red,
      // and gemma3:4b is recommended.
      recommended = row.tag;
    } else if (free_ram_gb >= need + 1) {
      status = "yellow";
      // The yellow reason shows need + 3 and the red one need + 1, in each case the free RAM the
      // next better grade would require.
      reason = fmt::format("Fits but may slow other apps ({:.1f} GB free, {:.1f} GB needed)", free_ram_gb, need + 3);
    } else {
      status = "red";
      reason = fmt::format("Not recommended — only {:.1f} GB free, {:.1f} GB needed. Extractor will auto-downgrade.",
                           free_ram_gb, need + 1);
    }
    nlohmann::ordered_json m;
    m["tag"] = row.tag;
    m["label"] = row.label;
    m["size_gb"] = row.size_gb;
    m["need_gb"] = row.need_gb;
    m["status"] = status;
    m["reason"] = reason;
    models.push_back(std::move(m));
  }
  nlohmann::ordered_json j;
  j["total_ram_gb"] = total_ram_gb;
  j["available_ram_gb"] = free_ram_gb;
  j["recommended_tag"] = recommended;
  j["models"] = std::move(models);
  return j;
}

nlohmann::ordered_json model_runtime_status(const std::filesystem::path& root) {
  const double total = probe_hardware(root).ram_gb;
  const double available = available_ram_gb(root);
  // When available memory cannot be read, the installed total stands in as the free amount.
  return model_runtime_status_json(total, available > 0 ? available : total);
}

}  // namespace zelva::ai
