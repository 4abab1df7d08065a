/*
 * Reads the processor name and memory sizes from text files under a given root. A private reader
 * loads a whole file, a strict parser accepts decimal or hex numbers, and two helpers get memory
 * either from meminfo lines or by counting online memory blocks. The public readers choose among
 * these and give no value when a source is missing or malformed.
 */
#include "platform/machine_probe.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/text.h"

namespace zelva::platform {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // A read that fails after the file opened gives nothing rather than partial text.
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  // A hex value may carry a 0x prefix. An empty rest after stripping it is refused.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be the number, so "12kB" or an overflowing value fails rather than giving
  // a prefix.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value in kB of the meminfo line "{key}:   N kB", in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::filesystem::path& root, std::string_view key) {
  auto text = read_file(root / "proc/meminfo");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = line;
    // The key must be followed at once by a colon, so a longer key that starts with it does not
    // match.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != ':') continue;
    std::istringstream words(std::string(l.substr(key.size() + 1)));
    std::string number, unit;
    words >> number >> unit;
    auto v = parse_u64(number);
    // Only the first matching line is used, and a bad number or unknown unit ends the search with
    // nothing. Example: "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216 bytes.
    if (!v) return std::nullopt;
    if (unit.empty()) return *v;
    if (unit == "kB") return *v * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

// Online memory blocks times the block size, when the memory folder exists.
std::optional<std::uint64_t> online_block_bytes(const std::filesystem::path& root) {
  const auto dir = root / "sys/devices/system/memory";
  auto block = read_file(dir / "block_size_bytes");
  if (!block) return std::nullopt;
  // block_size_bytes holds hex. Example: "8000000" is 134217728 bytes.
  auto block_size = parse_u64(trim(*block), 16);
  if (!block_size || *block_size == 0) return std::nullopt;
  std::uint64_t blocks = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries named "memory" followed by a decimal number are blocks. Other files in the
    // folder are skipped.
    if (!name.starts_with("memory") || !parse_u64(std::string_view(name).substr(6))) continue;
    auto online = read_file(entry.path() / "online");
    // Blocks without an "online" file cannot be taken offline: they count.
    if (!online || trim(*online) == "1") ++blocks;
  }
  // A listing error or zero blocks gives nothing, so read_installed_memory falls back to meminfo.
  // Example: 64 online blocks of 0x8000000 give 8 GiB.
  if (ec || blocks == 0) return std::nullopt;
  return blocks * *block_size;
}

}  // namespace

std::optional<std::string> read_cpu_brand(const std::filesystem::path& root) {
  auto text = read_file(root / "proc/cpuinfo");
  // Text that is not valid UTF-8 is refused as a whole.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim(std::string_view(line).substr(0, colon)) != "model name") continue;
    // The first "model name" line wins, and any later ones are ignored.
    return std::string(trim(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_installed_memory(const std::filesystem::path& root) {
  // The block count is used whenever it yields a value. MemTotal is read only otherwise.
  if (auto blocks = online_block_bytes(root)) return blocks;
  return meminfo_bytes(root, "MemTotal");
}

std::optional<std::uint64_t> read_available_memory(const std::filesystem::path& root) {
  return meminfo_bytes(root, "MemAvailable");
}

}  // namespace zelva::platform
