// The nearest installed generation model, and the installed-models request.
#include "ai/model_choice.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_model_server.h"
#include "support/temp_home.h"

namespace zelva::ai {
namespace {

using Names = std::vector<std::string>;

TEST(ModelChoice, NearestInstalledLadderModel) {
  struct Case {
    const char* wanted;
    Names installed;
    std::optional<std::string> expected;
  };
  // Each case names the wanted tag, the server's installed names and the pick. Names outside the
  // ladder, such as embedding models, are never chosen here.
  const std::vector<Case> cases = {
      {"gemma3:4b", {"gemma3:4b", "gemma3:1b"}, "gemma3:4b"},                  // installed: itself
      {"gemma3:4b", {"gemma3:1b", "nomic-embed-text:latest"}, "gemma3:1b"},    // largest not larger
      {"gemma3:27b", {"gemma3:1b", "gemma3:12b", "gemma3:4b"}, "gemma3:12b"},  // not the first listed
      {"gemma3:4b", {"gemma3:27b", "gemma3:12b"}, "gemma3:12b"},               // else smallest larger
      {"gemma3:1b", {"gemma3:4b"}, "gemma3:4b"},
      {"gemma3:4b", {"nomic-embed-text:latest", "llama3:8b"}, std::nullopt},  // no ladder model
      {"gemma3:4b", {}, std::nullopt},
      {"gemma3:4b", {"gemma3:4b-it-qat", "gemma3:1b"}, "gemma3:1b"},  // a longer name is another model
      {"gemma4:e4b", {"gemma3:12b", "gemma3:4b"}, "gemma3:4b"},       // outside the ladder: by memory need
      {"mistral", {"mistral:latest"}, "mistral"},                     // ":latest" stands for no version
  };
  for (const auto& c : cases) {
    // `wanted` is streamed so a failing case names itself.
    EXPECT_EQ(nearest_installed_model(c.wanted, c.installed), c.expected) << c.wanted;
  }
}

TEST(ModelChoice, NeverAboveTheCeilingThatMemorySets) {
  struct Case {
    const char* ceiling;
    Names installed;
    std::optional<std::string> expected;
  };
  // `largest_installed_within` only looks at or below the ceiling. When nothing there is
  // installed, it gives nullopt rather than stepping up.
  const std::vector<Case> cases = {
      {"gemma3:12b", {"gemma3:12b", "gemma3:4b"}, "gemma3:12b"},
      {"gemma3:12b", {"gemma3:27b", "gemma3:4b", "gemma3:1b"}, "gemma3:4b"},
      {"gemma3:1b", {"gemma3:27b"}, std::nullopt},  // never the larger one
      {"gemma3:4b", {"gemma3:4b-it-qat"}, std::nullopt},
      {"gemma3:4b", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largest_installed_within(c.ceiling, c.installed), c.expected) << c.ceiling;
  }
  // One ladder name among others is enough for true. Near names such as "gemma3:4b-it-qat" and
  // tags of another family do not count.
  EXPECT_TRUE(installed_ladder_model({"nomic-embed-text:latest", "gemma3:27b"}));
  EXPECT_FALSE(installed_ladder_model({"nomic-embed-text:latest", "gemma3:4b-it-qat", "gemma4:e4b"}));
}

TEST(ModelChoice, TheChosenModelWhenInstalledAndFittingElseTheNearestInstalledOneThatFits) {
  struct Case {
    const char* chosen;
    Names installed;
    double free_gb;
    std::optional<std::string> expected;
  };
  // The arguments are the chosen tag, the installed names and the free GB. A chosen model that is
  // installed and fits is kept even outside the ladder; otherwise a fitting ladder model is
  // preferred to other installed names, and embedding names are never returned.
  const std::vector<Case> cases = {
      {"gemma3:4b-it-qat", {"gemma3:4b-it-qat", "nomic-embed-text:latest"}, 16, "gemma3:4b-it-qat"},
      {"llama3.2:3b", {"gemma3:1b", "llama3.2:3b"}, 16, "llama3.2:3b"},              // outside the ladder: itself
      {"mistral", {"mistral:latest"}, 16, "mistral"},                                // as the server resolves it
      {"gemma3:4b", {"gemma3:12b", "nomic-embed-text:latest"}, 16, "gemma3:12b"},    // only a larger one fits
      {"gemma3:4b", {"gemma3:27b", "gemma3:12b"}, 16, "gemma3:12b"},                 // the smallest larger
      {"gemma3:27b", {"gemma3:27b", "gemma3:4b", "gemma3:12b"}, 12, "gemma3:12b"},   // steps down by memory
      {"gemma3:12b", {"gemma3:12b", "llama3.2:3b", "gemma3:1b"}, 6, "llama3.2:3b"},  // among installed names
      {"gemma3:12b", {"llama3.2:3b", "gemma3:4b", "gemma3:12b"}, 6, "gemma3:4b"},    // a ladder model first
      {"gemma3:4b", {"gemma3:4b", "gemma3:1b"}, 3, "gemma3:1b"},
      {"gemma3:4b", {"gemma3:4b"}, 3, std::nullopt},  // nothing that fits
      {"gemma3:4b", {"gemma3:27b"}, 3, std::nullopt},
      {"gemma3:4b", {"nomic-embed-text:latest", "mxbai-EMBED-large"}, 64, std::nullopt},  // never an embedding model
      {"gemma3:1b", {"gemma3:1b"}, 0.5, "gemma3:1b"},  // a small model without a check
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_extraction_model(c.chosen, c.installed, c.free_gb), c.expected)
        << c.chosen << " with " << c.free_gb << " GB free";
  }
  // A tag outside the ladder is its own ceiling. Ladder tags step down to the largest that the
  // free memory allows.
  EXPECT_EQ(memory_ceiling("llama3.2:3b", 60), "llama3.2:3b");
  EXPECT_EQ(memory_ceiling("gemma3:27b", 12), "gemma3:12b");
  EXPECT_EQ(memory_ceiling("gemma3:4b", 2), "gemma3:1b");
}

TEST(ModelChoice, TheChosenModelIsKeptInTheDataFolder) {
  zelva::testing::TempHome home;
  const auto dir = home.data_dir();
  EXPECT_EQ(read_chosen_model(dir), std::nullopt);
  // An empty data path reads as nothing chosen.
  EXPECT_EQ(read_chosen_model(std::filesystem::path()), std::nullopt);
  for (const char* tag : {"gemma3:1b", "gemma3:4b", "gemma3:12b", "gemma3:27b"}) {
    // Each save overwrites the last, so after the loop the file holds "gemma3:27b".
    ASSERT_TRUE(save_chosen_model(dir, tag).ok()) << tag;
    EXPECT_EQ(read_chosen_model(dir), tag);
  }
  // Tags with whitespace and empty tags are refused, and the refused save leaves the stored tag in
  // place.
  EXPECT_FALSE(save_chosen_model(dir, "two words").ok());
  EXPECT_FALSE(save_chosen_model(dir, "").ok());
  EXPECT_EQ(read_chosen_model(dir), "gemma3:27b");  // unchanged by a refused one
  std::ofstream(dir / kChosenModelFile) << "\n";
  // A file holding only a newline reads as nothing chosen.
  EXPECT_EQ(read_chosen_model(dir), std::nullopt);
}

TEST(ModelChoice, InstalledNamesAsTheServerResolvesThem) {
  // A bare name matches its ":latest" entry, as the server resolves it. Another version, a bare
  // family name or a longer name does not match.
  EXPECT_TRUE(model_installed("nomic-embed-text", {"nomic-embed-text:latest"}));
  EXPECT_TRUE(model_installed("nomic-embed-text:latest", {"nomic-embed-text:latest"}));
  EXPECT_FALSE(model_installed("nomic-embed-text:v1.5", {"nomic-embed-text:latest"}));
  EXPECT_FALSE(model_installed("gemma3", {"gemma3:4b"}));
  EXPECT_FALSE(model_installed("gemma3:4b", {"gemma3:4b-it-qat"}));
  EXPECT_FALSE(model_installed("nomic-embed-text", {"nomic-embed-text-v2-moe:latest"}));
}

TEST(ModelChoice, ListsTheServersModels) {
  zelva::testing::FakeModelServer::Options options;
  options.models = {"gemma3:1b", "nomic-embed-text:latest"};
  zelva::testing::FakeModelServer fake(options);
  // The names come back in the server's own order.
  auto names = list_installed_models(fake.model_server());
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (Names{"gemma3:1b", "nomic-embed-text:latest"}));

  zelva::testing::FakeReply failing;
  failing.status = 500;
  fake.script("/api/tags", failing);
  auto bad = list_installed_models(fake.model_server());
  ASSERT_FALSE(bad.ok());
  // A failing status becomes the status line as the error text.
  EXPECT_EQ(bad.error(), "status 500 Internal Server Error");
  zelva::testing::FakeReply odd;
  odd.body = "{\"models\": 3}";
  fake.script("/api/tags", odd);
  // A body whose "models" is not a list is refused.
  EXPECT_FALSE(list_installed_models(fake.model_server()).ok());

  ModelServer gone;
  // Port 1 on loopback is expected to refuse the connection, so the failure comes from the request
  // layer and its error starts with "request: ".
  gone.base_url = "http://127.0.0.1:1";
  auto none = list_installed_models(gone);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("request: ", 0), 0u) << none.error();
}

}  // namespace
}  // namespace zelva::ai
