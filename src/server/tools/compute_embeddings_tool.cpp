/*
 * Runs the path-embedding pass over the owner's kept active store and reports it as counts, a
 * message and an ok flag. report_message and ok both use nothing_computed. So a pass that failed
 * some requests and computed none is the only one reported as not ok, and its message explains
 * why.
 */
#include "server/tools/compute_embeddings_tool.h"

#include <fmt/format.h>

#include "ai/path_embeddings.h"
#include "server/tools/model_server_address.h"
#include "server/tools/store_access.h"

namespace zelva::server {
namespace {

// Whether the pass computed nothing because its requests failed.
bool nothing_computed(const ai::PathEmbeddingReport& r) { return r.failed > 0 && r.computed == 0; }

std::string report_message(const ai::PathEmbeddingReport& r) {
  // For example, computed 0 and failed 4: the message gives the failure's own text when it is not
  // of kind kOffline, and otherwise the fixed advice to start Ollama.
  if (nothing_computed(r)) {
    // A model server that answered keeps its reason.
    if (r.failure && r.failure->kind != ErrorKind::kOffline) {
      return fmt::format("No path embeddings computed: {}", r.failure->text);
    }
    return "Ollama unreachable or `nomic-embed-text` not pulled. Start Ollama and pull the model first.";
  }
  // Skipped 12, computed 0, failed 0 gives the force=true advice. An empty store, with every count
  // zero, falls through to the counts line with ok true.
  if (r.skipped > 0 && r.computed == 0) {
    return "All paths already embedded with the current model. Pass force=true to recompute.";
  }
  return fmt::format("Computed embeddings for {} nodes, skipped {} (already embedded), {} failed of {} total.",
                     r.computed, r.skipped, r.failed, r.total);
}

}  // namespace

Result<Json> handle_zelva_compute_embeddings(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                             const std::string& owner, const Json& arguments,
                                             const ai::ModelServer& server) {
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));
  bool force = false;
  if (arguments.is_object()) {
    auto it = arguments.find("force");
    // Only a JSON true turns force on. A missing key, a string "true" or non-object arguments all
    // leave it false.
    force = it != arguments.end() && it->is_boolean() && it->get<bool>();
  }
  ZELVA_ASSIGN(const auto report, ai::embed_graha_paths(store, force, server));
  Json result;
  result["computed"] = report.computed;
  result["failed"] = report.failed;
  result["message"] = report_message(report);
  result["ok"] = !nothing_computed(report);
  result["skipped"] = report.skipped;
  result["total"] = report.total;
  return result;
}

Result<Json> handle_zelva_compute_embeddings(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                             const std::string& owner, const Json& arguments) {
  // Reads the tools' model server at each call, so a server set later is used by every later call.
  return handle_zelva_compute_embeddings(master, data_dir, owner, arguments, tool_model_server());
}

}  // namespace zelva::server
