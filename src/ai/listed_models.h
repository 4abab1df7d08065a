// What the model server said of its models while the program runs: the size
// `/api/tags` lists for each, whether it lists it as an embedding model, and
// the models that refused to generate when asked. The model choice rates an
// unknown model by its listed size and never picks one that cannot generate.
//
// Process-wide, behind one mutex; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelva::ai {

// One model as `/api/tags` lists it.
struct ListedModel {
  std::string name;
  std::optional<double> size_gb;  // the listed size in GiB, when given
  bool embedding_only = false;    // its family or capabilities say it only embeds
};

// Records what the server listed (a model listed before keeps what it had
// unless listed again).
void record_listed_models(const std::vector<ListedModel>& models);

// The size in GiB the server last listed for `name`, if it did.
std::optional<double> listed_size_gb(std::string_view name);

// Records that the server refused to generate with `name`; returns whether
// that is news.
bool record_cannot_generate(std::string_view name);

// Whether `name` can generate as far as is known: no "embed" in its name, not
// listed as an embedding model, and never refused to generate.
bool can_generate(std::string_view name);

// The models that refused to generate, in name order.
std::vector<std::string> models_refusing_to_generate();

// Records whether the server's last list of its models held the embedding
// model (without it, search falls back to text).
void record_embedding_model_listed(bool listed);

// Whether the last list held the embedding model; none before any list.
std::optional<bool> embedding_model_listed();

// Records that the model server answered a look at its models.
void record_server_answered();

// How many times the model server answered a look at its models so far.
std::uint64_t server_answers_seen();

// Forgets everything recorded. Only for tests.
void forget_listed_models_for_testing();

}  // namespace zelva::ai
