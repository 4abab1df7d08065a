/*
 * Checks the hardware probe and the model-fit ratings. `MachineRoot` writes fake `proc` and `sys`
 * files into a temporary folder, and `probe_hardware`, `available_ram_gb`, `model_runtime_status`
 * and `effective_free_ram_gb` read from that folder instead of the real machine. The installed RAM
 * then drives the three Gemma tiers, whose minimums are 4, 8 and 24 GB, and their reason texts.
 * `hardware_info_for` and `model_runtime_status_json` take RAM figures directly, so tier edges and
 * catalogue colours are tested without any files. The JSON outputs are compared as whole strings,
 * so key order is part of what is checked.
 */
#include "ai/hardware_fit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine_probe.h"

namespace zelva::ai {
namespace {

// A fixture root holding proc/meminfo, proc/cpuinfo and, when `blocks` > 0,
// sys/devices/system/memory with that many 1 GiB blocks (the last `offline` of them offline).
class MachineRoot {
 public:
  MachineRoot(std::string meminfo, std::string cpuinfo, int blocks = 0, int offline = 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelva-machine-XXXXXX").string();
    // `mkdtemp` fills in the XXXXXX in place, so it needs the writable buffer of a non-const
    // string.
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "proc");
    std::ofstream(root_ / "proc/meminfo") << meminfo;
    // An empty `cpuinfo` writes no file at all, which is how the "unknown" brand case is reached.
    if (!cpuinfo.empty()) std::ofstream(root_ / "proc/cpuinfo") << cpuinfo;
    if (blocks > 0) {
      const auto mem = root_ / "sys/devices/system/memory";
      std::filesystem::create_directories(mem);
      // With this block size each block counts as 1 GiB, so a test can pass the wanted GiB as the
      // block count.
      std::ofstream(mem / "block_size_bytes") << "40000000\n";
      for (int i = 0; i < blocks; ++i) {
        std::filesystem::create_directories(mem / ("memory" + std::to_string(i)));
        // The last `offline` indices get "0". With 16 blocks and 4 offline, memory12 to memory15
        // are offline.
        std::ofstream(mem / ("memory" + std::to_string(i)) / "online") << (i < blocks - offline ? "1\n" : "0\n");
      }
    }
  }
  // Removing the whole tree here means each loop case in a test cleans up before the next case
  // builds its own root.
  ~MachineRoot() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Values are in kB, as in /proc/meminfo. MemFree and Buffers are filler lines between the two
// fields that matter.
std::string meminfo(std::uint64_t total_kb, std::uint64_t available_kb) {
  return "MemTotal:       " + std::to_string(total_kb) +
         " kB\nMemFree:         123 kB\nMemAvailable:   " + std::to_string(available_kb) +
         " kB\nBuffers:           0 kB\n";
}

// The first model name ends in a space and the second processor names another CPU. The tests
// expect the trimmed first name.
const char* kCpu =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz \n\n"
    "processor\t: 1\nmodel name\t: other\n";

TEST(HardwareProbe, RatesTiersForSeveralMachines) {
  struct Case {
    int gib;
    bool e2b, e4b, b26;
    const char* e2b_reason;
    const char* b26_reason;
  } cases[] = {
      {4, true, false, false, "✓ 4 GB RAM available", "Need ≥24 GB RAM (you have 4.0 GB)"},
      {8, true, true, false, "✓ 8 GB RAM available", "Need ≥24 GB RAM (you have 8.0 GB)"},
      {16, true, true, false, "✓ 16 GB RAM available", "Need ≥24 GB RAM (you have 16.0 GB)"},
      {64, true, true, true, "✓ 64 GB RAM available", "✓ 64 GB RAM available"},
  };
  for (const auto& c : cases) {
    // Installed memory comes from the online memory blocks, not MemTotal (which
    // leaves out what the kernel keeps for itself).
    MachineRoot m(meminfo(static_cast<std::uint64_t>(c.gib) * 1024 * 1000, 1024), kCpu, c.gib);
    // MemTotal is gib·1024·1000 kB, which is below gib GiB; for 4 that is 4,096,000 kB, about 3.91
    // GiB. So `ram_gb == gib` holds only if the blocks were counted.
    HardwareInfo info = probe_hardware(m.path());
    EXPECT_EQ(info.ram_gb, c.gib) << c.gib;
    EXPECT_EQ(info.cpu_brand, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
    EXPECT_EQ(info.os, "linux");
    EXPECT_FALSE(info.apple_silicon);
    EXPECT_EQ(info.e2b.supported, c.e2b) << c.gib;
    EXPECT_EQ(info.e4b.supported, c.e4b) << c.gib;
    EXPECT_EQ(info.b26.supported, c.b26) << c.gib;
    // The ✓ reason prints 4 as "4", while the "you have" figure always shows one decimal, "4.0".
    EXPECT_EQ(info.e2b.reason, c.e2b_reason);
    EXPECT_EQ(info.b26.reason, c.b26_reason);
  }
}

TEST(HardwareProbe, MemorySources) {
  // Offline blocks do not count.
  MachineRoot blocks(meminfo(1, 1), kCpu, 16, 4);
  // 16 blocks minus 4 offline gives 12. A MemTotal of 1 kB would give almost nothing if it were
  // used.
  EXPECT_EQ(probe_hardware(blocks.path()).ram_gb, 12.0);
  // Without the memory folder, MemTotal.
  MachineRoot total(meminfo(16'773'120, 8'388'608), "");
  HardwareInfo info = probe_hardware(total.path());
  // 16,773,120 kB / 1,048,576 = 15.99609375, which is 4096 kB short of 16 GiB.
  EXPECT_EQ(info.ram_gb, 15.99609375);
  EXPECT_EQ(info.cpu_brand, "unknown");
  // The ✓ text keeps the full value, while the "Need" text on the next line rounds the same value
  // to "16.0".
  EXPECT_EQ(info.e4b.reason, "✓ 15.99609375 GB RAM available");
  EXPECT_EQ(info.b26.reason, "Need ≥24 GB RAM (you have 16.0 GB)");
  // 8,388,608 kB is exactly 8 GiB of MemAvailable.
  EXPECT_EQ(available_ram_gb(total.path()), 8.0);
  // Nothing readable: zeros, every tier unsupported with 0.0.
  MachineRoot none("garbage\n", "");
  HardwareInfo empty = probe_hardware(none.path());
  // Unparseable meminfo and no memory folder leave the RAM at 0, so every tier fails.
  EXPECT_EQ(empty.ram_gb, 0.0);
  EXPECT_FALSE(empty.e2b.supported);
  EXPECT_EQ(empty.e2b.reason, "Need ≥4 GB RAM (you have 0.0 GB)");
  EXPECT_EQ(empty.e4b.reason, "Need ≥8 GB RAM (you have 0.0 GB)");
  EXPECT_EQ(available_ram_gb(none.path()), 0.0);
}

TEST(HardwareProbe, TierBoundaries) {
  // The minimum is inclusive: exactly 8.0 passes, and 7.99 does not.
  EXPECT_TRUE(hardware_info_for("x", 8.0).e4b.supported);
  EXPECT_FALSE(hardware_info_for("x", 7.99).e4b.supported);
  // The ✓ text writes 17.5 in its short form, while the "Need" text uses one decimal.
  EXPECT_EQ(hardware_info_for("x", 17.5).e2b.reason, "✓ 17.5 GB RAM available");
  EXPECT_EQ(hardware_info_for("x", 15.7).b26.reason, "Need ≥24 GB RAM (you have 15.7 GB)");
}

TEST(HardwareProbe, JsonKeepsDeclaredOrder) {
  auto j = hardware_info_json(hardware_info_for("cpu", 8.0));
  // Only `arch` depends on the build. `os` is "linux" here, and each tier carries its
  // `min_ram_gb`.
  EXPECT_EQ(j.dump(),
            std::string(R"({"os":"linux","arch":")") + platform::kBuildArch +
                R"x(","cpu_brand":"cpu","ram_gb":8.0,"apple_silicon":false,"gemma":{)x"
                R"x("e2b":{"supported":true,"reason":"✓ 8 GB RAM available","min_ram_gb":4.0},)x"
                R"x("e4b":{"supported":true,"reason":"✓ 8 GB RAM available","min_ram_gb":8.0},)x"
                R"x("b26":{"supported":false,"reason":"Need ≥24 GB RAM (you have 8.0 GB)","min_ram_gb":24.0}}})x");
}

TEST(ModelFit, RatesTheCatalogueAgainstFreeMemory) {
  // Total RAM stays at 16 GB, so only the free figure moves the colours.
  auto status = [](double free) { return model_runtime_status_json(16.0, free); };
  auto s7 = status(7.0);
  EXPECT_EQ(s7["models"][0]["status"], "green");
  EXPECT_EQ(s7["models"][1]["status"], "green");
  EXPECT_EQ(s7["models"][1]["reason"], "Fits comfortably (7.0 GB free)");
  EXPECT_EQ(s7["models"][2]["status"], "red");
  EXPECT_EQ(s7["models"][2]["reason"],
            "Not recommended — only 7.0 GB free, 10.0 GB needed. Extractor will auto-downgrade.");
  EXPECT_EQ(s7["models"][3]["status"], "red");
  // At 7 GB free, the second row is green and the third is red, and the recommendation is
  // gemma3:4b.
  EXPECT_EQ(s7["recommended_tag"], "gemma3:4b");

  auto s11 = status(11.0);
  EXPECT_EQ(s11["models"][2]["status"], "yellow");
  EXPECT_EQ(s11["models"][2]["reason"], "Fits but may slow other apps (11.0 GB free, 12.0 GB needed)");
  // The third row is yellow at 11 GB free, yet the recommendation stays gemma3:4b, so a yellow row
  // is not recommended.
  EXPECT_EQ(s11["recommended_tag"], "gemma3:4b");

  auto s1 = status(1.0);
  for (const auto& m : s1["models"]) EXPECT_EQ(m["status"], "red");
  // Even with every row red, the smallest tag is still recommended.
  EXPECT_EQ(s1["recommended_tag"], "gemma3:1b");

  EXPECT_EQ(status(22.0)["recommended_tag"], "gemma3:27b");
  // `rfind(prefix, 0) == 0` is a starts-with test. It fixes the top-level key order and the first
  // row's field order up to its reason.
  EXPECT_EQ(s7.dump().rfind(R"({"total_ram_gb":16.0,"available_ram_gb":7.0,"recommended_tag":"gemma3:4b","models":[)"
                            R"({"tag":"gemma3:1b","label":"gemma3:1b — small, fast","size_gb":0.8,"need_gb":1.5,)"
                            R"("status":"green","reason")",
                            0),
            0u);
}

TEST(ModelFit, FreeMemoryFallsBackToInstalled) {
  // No MemAvailable line and no memory folder: both totals come from MemTotal, 8,388,608 kB = 8
  // GiB.
  MachineRoot m("MemTotal: 8388608 kB\n", kCpu);
  auto j = model_runtime_status(m.path());
  EXPECT_EQ(j["total_ram_gb"], 8.0);
  EXPECT_EQ(j["available_ram_gb"], 8.0);
  EXPECT_EQ(effective_free_ram_gb(m.path()), 8.0);
}

TEST(ModelFit, NeededMemoryByWholeTag) {
  EXPECT_EQ(model_needed_ram_gb("gemma3:27b"), 19.0);
  EXPECT_EQ(model_needed_ram_gb("gemma3:12b"), 9.0);
  EXPECT_EQ(model_needed_ram_gb("gemma3:1b"), 1.5);
  EXPECT_EQ(model_needed_ram_gb("gemma3:4b"), 4.0);
  // The lookup matches whole tags only, so a suffixed tag, an unknown one and the empty string all
  // get the 4.0 default.
  EXPECT_EQ(model_needed_ram_gb("gemma3:27b-q8"), 4.0);
  EXPECT_EQ(model_needed_ram_gb("gemma4:e4b"), 4.0);
  EXPECT_EQ(model_needed_ram_gb(""), 4.0);
  // Keeps the catalogue's `need_gb` column and the tag lookup in step.
  for (const auto& row : model_catalog()) EXPECT_EQ(model_needed_ram_gb(row.tag), row.need_gb);
}

}  // namespace
}  // namespace zelva::ai
