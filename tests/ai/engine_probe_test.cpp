// The engine probe and the quick detection against the fake model server.
#include "ai/engine_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_model_server.h"
#include "support/free_port.h"
#include "support/temp_home.h"

namespace zelva::ai {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeModelServer;
using testing::FakeReply;

// Packs a status and a body into one scripted reply; the odd-reply cases below pass no status when
// only the body is meant to be odd.
FakeReply reply(std::optional<int> status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A machine folder whose /proc/meminfo reports `available_gb` free of 64 GiB.
std::filesystem::path machine_with_free(const zelva::testing::TempHome& home, double available_gb) {
  // The folder name carries the amount, so each amount gets its own folder in one home: 16 gives
  // "machine-16.000000", because std::to_string prints a double with six decimals.
  const auto root = home.home() / ("machine-" + std::to_string(available_gb));
  std::filesystem::create_directories(root / "proc");
  // GiB are turned into kB and truncated, so 4.5 becomes 4718592 kB; MemTotal stays 67108864 kB,
  // which is 64 GiB.
  std::ofstream(root / "proc" / "meminfo")
      << "MemTotal:       67108864 kB\nMemAvailable:   " << static_cast<std::uint64_t>(available_gb * 1024 * 1024)
      << " kB\n";
  return root;
}

ModelServer nothing_listening() {
  ModelServer s;
  // The closed loopback port gives an address where the probe finds no server.
  s.base_url = "http://127.0.0.1:" + std::to_string(zelva::testing::closed_loopback_port());
  return s;
}

TEST(EngineProbe, NoServerMeansNeedsOllamaAndNotReachable) {
  const auto server = nothing_listening();
  // With no tag wanted, the recommended model in this answer is "gemma4:e4b"; without a data
  // folder, no installed engine is reported.
  EXPECT_EQ(detect_engine_state(std::nullopt, server).dump(),
            R"({"state":"NeedsOllama","ollama_version":null,"installed_models":[],"recommended_model":"gemma4:e4b",)"
            R"("engine_installed":false})");
  // An unreachable server is still an ok result from the quick check, only with "reachable" false.
  auto quick = detect_ollama(server);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(quick->dump(), R"({"reachable":false,"version":null,"models":[],"has_gemma4":false})");
}

TEST(EngineProbe, RunningServerAnswersVersionModelsAndState) {
  FakeModelServer fake;
  fake.set_models({"gemma3:4b", "gemma4:e2b", "nomic-embed-text:latest"});
  EXPECT_EQ(detect_engine_state(std::string("gemma4:e2b"), fake.model_server()).dump(),
            R"({"state":"Ready","ollama_version":"0.6.5","installed_models":["gemma3:4b","gemma4:e2b",)"
            R"("nomic-embed-text:latest"],"recommended_model":"gemma4:e2b",)"
            R"("engine_installed":false})");
  // With no tag wanted the state is NeedsModel, because the recommended "gemma4:e4b" is not among
  // the installed tags.
  EXPECT_EQ(detect_engine_state(std::nullopt, fake.model_server())["state"], "NeedsModel");
  // A tag of any length is probed; its echo holds at most its first 80 characters.
  const auto long_tag = detect_engine_state(std::string(80, 'm') + std::string(10'000, 'x'), fake.model_server());
  EXPECT_EQ(long_tag["state"], "NeedsModel");
  EXPECT_EQ(long_tag["recommended_model"], std::string(80, 'm'));
  zelva::testing::TempHome home;
  const auto plenty = machine_with_free(home, 16);
  // 16 GiB free is enough for any of the three installed models to make "has_gemma4" true.
  auto quick = detect_ollama(fake.model_server(), kDetectTimeout, plenty);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(quick->dump(), R"({"reachable":true,"version":"0.6.5","models":["gemma3:4b","gemma4:e2b",)"
                           R"("nomic-embed-text:latest"],"has_gemma4":true})");

  // "has_gemma4": a generation model that extraction can use on this machine is installed.
  struct Case {
    std::vector<std::string> installed;
    double free_gb;
    bool usable;
  };
  // Each row installs its models and sets its free memory; "usable" is the expected "has_gemma4".
  // For example, llama3.2:3b needs 4 GB plus 1, so 4.5 GB free falls short, while 24 GB is enough
  // for gemma3:27b and 3 GB is not.
  const std::vector<Case> cases = {
      {{"gemma3:4b"}, 16, true},
      {{"gemma3:1b", "nomic-embed-text:latest"}, 2, true},
      {{"gemma4:e2b", "nomic-embed-text:latest"}, 16, true},  // any installed generation model that fits
      {{"gemma3:4b-it-qat"}, 16, true},
      {{"llama3.2:3b"}, 4.5, false},  // needs 4 GB (plus 1)
      {{"gemma3:27b"}, 3, false},     // does not fit the free memory
      {{"gemma3:27b"}, 24, true},
      {{"nomic-embed-text:latest"}, 16, false},
  };
  for (const auto& c : cases) {
    fake.set_models(c.installed);
    EXPECT_EQ((*detect_ollama(fake.model_server(), kDetectTimeout, machine_with_free(home, c.free_gb)))["has_gemma4"],
              c.usable)
        << c.installed.front() << " with " << c.free_gb << " GB free";
  }
  // The probe only reads.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

TEST(EngineProbe, WantedTagMatchesTheNameExtractionAsksFor) {
  FakeModelServer fake;
  struct Case {
    std::vector<std::string> installed;
    std::string wanted;
    EngineState state;
  };
  const std::vector<Case> cases = {
      {{"gemma3:4b-it-q4_K_M"}, "gemma3:4b", EngineState::NeedsModel},  // another model
      {{"gemma3:4b"}, "gemma3:4b-it-q4_K_M", EngineState::NeedsModel},
      {{"gemma3:4b"}, "gemma3:4b", EngineState::Ready},
      {{"nomic-embed-text:latest"}, "nomic-embed-text", EngineState::Ready},
      {{"nomic-embed-text-v2-moe:latest"}, "nomic-embed-text", EngineState::NeedsModel},
      {{"gemma3:1b"}, "", EngineState::NeedsModel},
      {{}, "", EngineState::NeedsModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    fake.set_models(c.installed);
    const auto probe = probe_engine(c.wanted, fake.model_server());
    EXPECT_EQ(probe.state, c.state);
    // The probe echoes the wanted tag as given, even when it is empty.
    EXPECT_EQ(probe.model, c.wanted);
  }
}

TEST(EngineProbe, ProbeAndQuickCheckReadOddRepliesDifferently) {
  FakeModelServer fake;
  // A 404 version answer: the probe still counts a running server; the quick check does not.
  fake.script("/api/version", reply(404, R"({"version":"0.1"})"), 2);
  auto probe = probe_engine("gemma3:4b", fake.model_server());
  EXPECT_EQ(probe.state, EngineState::Ready);
  EXPECT_EQ(probe.ollama_version, "0.1");
  EXPECT_EQ((*detect_ollama(fake.model_server())).dump(),
            R"({"reachable":false,"version":null,"models":[],"has_gemma4":false})");
  // Only the probe asked for tags; the quick check stopped at the 404.
  EXPECT_EQ(fake.requests_to("/api/tags").size(), 1u);  // no tags request after a refused version

  // One malformed model entry: the probe drops the list, the quick check skips the entry.
  const std::string tags = R"({"models":[{"name":"gemma4:e4b","size":1},{"model":"x"}]})";
  // The second entry has "model" instead of "name".
  fake.script("/api/tags", reply(std::nullopt, tags), 2);
  probe = probe_engine("gemma4:e4b", fake.model_server());
  EXPECT_TRUE(probe.installed_models.empty());
  EXPECT_EQ(probe.state, EngineState::NeedsModel);
  EXPECT_EQ((*detect_ollama(fake.model_server()))["models"], Json::array({"gemma4:e4b"}));

  // Version not a string, models missing, a key given twice.
  fake.script("/api/version", reply(std::nullopt, R"({"version":6})"), 2);
  fake.script("/api/tags", reply(std::nullopt, R"({"other":[]})"), 2);
  probe = probe_engine("gemma3:4b", fake.model_server());
  EXPECT_FALSE(probe.ollama_version.has_value());
  EXPECT_TRUE(probe.installed_models.empty());
  EXPECT_EQ(probe.state, EngineState::NeedsModel);
  EXPECT_EQ((*detect_ollama(fake.model_server())).dump(),
            R"({"reachable":true,"version":null,"models":[],"has_gemma4":false})");

  // A version key given twice loses the version, and text after the JSON loses the model list, so
  // even the installed "a" is not listed.
  fake.script("/api/version", reply(std::nullopt, R"({"version":"1","version":"2"})"));
  fake.script("/api/tags", reply(std::nullopt, R"({"models":[{"name":"a"}]} trailing)"));
  probe = probe_engine("a", fake.model_server());
  EXPECT_FALSE(probe.ollama_version.has_value());
  EXPECT_TRUE(probe.installed_models.empty());
}

}  // namespace
}  // namespace zelva::ai
