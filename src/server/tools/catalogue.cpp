/*
 * Builds the tools/list answer from fixed descriptions and one argument schema per tool.
 * descriptor turns a name, a description and a list of Property entries into one tool object. Its
 * inputSchema is an object schema giving each property's description and type, its enumeration
 * when there is one, and the required keys. list_tools calls descriptor once per tool, in the same
 * order as current_tool_names, so the two lists must change together. Every description is fixed
 * text except that of zelva_compute_embeddings, which names the tools' model server as it is set
 * when the list is built.
 */
#include "server/tools/catalogue.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/tools/model_server_address.h"
#include "server/tools/text_limits.h"

namespace zelva::server {
namespace {

// One argument of a tool. An empty enumeration writes no "enum" key, so the argument takes any
// value of its type.
struct Property {
  const char* key;
  const char* type;
  std::string description;
  std::vector<std::string> enumeration;
};

// Gives {"description", "inputSchema": {"properties", "required", "type": "object"}, "name"}. The
// required list is written even when empty, as for zelva_search_memory and
// zelva_compute_embeddings.
Json descriptor(const char* name, const std::string& description, const std::vector<Property>& properties,
                const std::vector<std::string>& required) {
  // Started as an explicit object, so "properties" is an object even for a tool that takes no
  // arguments.
  Json props = Json::object();
  for (const auto& p : properties) {
    Json prop;
    prop["description"] = p.description;
    if (!p.enumeration.empty()) prop["enum"] = p.enumeration;
    prop["type"] = p.type;
    props[p.key] = std::move(prop);
  }
  Json schema;
  schema["properties"] = std::move(props);
  schema["required"] = required;
  schema["type"] = "object";
  Json tool;
  tool["description"] = description;
  tool["inputSchema"] = std::move(schema);
  tool["name"] = name;
  return tool;
}

constexpr const char* kCreateDescription =
    "Create a new top-level Zelva (the SQLCipher-encrypted storage unit). Each user can have many Zelvas — "
    "Personal, Work, SideProject, etc. A Zelva is just the encrypted database; structure (spheres) lives inside "
    "Nabhas. After creating the Zelva, call zelva_create_nabha to add a workspace.";

// The "\n" breaks put each template on its own line, and the three names here are also the
// enumeration of the template argument.
constexpr const char* kCreateNabhaDescription =
    "Create a workspace (Nabha) inside an existing Zelva. Up to 8 Nabhas per Zelva. A Nabha is a workspace within "
    "a Zelva — e.g. 'work', 'family', 'side-hustle'. Pick a template — it seeds the initial sphere tree:\n"
    "• empty       → 0 nodes (build your own tree)\n"
    "• enterprise  → 8 human-lifestyle SURYAs + 64 sub-spheres\n"
    "• developer   → 8 SDLC SURYAs + 64 sub-spheres";

constexpr const char* kCreateGrahaDescription =
    "Create a sphere (Graha) inside a Nabha. Up to 8 children per parent (octree shape). Each Graha is a "
    "folder/topic/sphere — recursive 8-deep. Top-level (depth 0) Grahas are called SURYAs by convention. Returns "
    "the new Graha's id, depth, position (1-8), and full path.";

constexpr const char* kIngestDescription =
    "Save a paragraph (Patra) into ZELVA's structured memory. Default mode: `content` AND `hint` are required "
    "(structure-on-write). If you don't know where the fact belongs, call zelva_search_memory() first. "
    "Self-driving mode: pass `auto_route: true` to let ZELVA pick the sphere via nomic-embed-text path-embedding "
    "cosine "
    "(requires zelva_compute_embeddings to have run). Returns the parent path and position 1..8. The Patra is "
    "saved into zelva_patra; karaka triples (Ashrus) are extracted asynchronously and linked.";

constexpr const char* kSearchDescription =
    "Read from ZELVA's memory. Four call patterns:\n"
    "• No args → overview: all 8 SURYAs with counts + 10 most recent facts.\n"
    "• Only `scope` → direct children of that node with counts + content previews.\n"
    "• Only `query` → case-insensitive search across the active Zelva; returns hits with parent paths.\n"
    "• Both `query` + `scope` → search restricted to that subtree.\n"
    "On 0 hits, falls back to scope summary (caller never receives empty).\n"
    "Superseded Patras (corrected via zelva_supersede_node) are filtered OUT.";

// Names the model server the tools speak to, as configured.
std::string compute_embeddings_description() {
  // Rebuilt at every list_tools call, so a server set later with set_tool_model_server shows up in
  // the next list.
  return "Compute path embeddings for every Graha in the active Zelva. Required before "
         "zelva_ingest_patra(auto_route=true) can work. Re-running is cheap — skips nodes already embedded with the "
         "current model unless `force=true`. Requires Ollama running on " +
         tool_model_server().authority() + " with `nomic-embed-text` pulled.";
}

constexpr const char* kSupersedeDescription =
    "Append a corrected version of an existing Patra. The original is NEVER deleted — it stays in zelva_patra "
    "forever (audit trail / Defabulation). The new Patra carries supersedes_patra_id pointing to the old one. All "
    "future searches return only the latest version (via the zelva_patra_current view). Use this whenever the "
    "user says 'actually X is wrong, the truth is Y'.";

constexpr const char* kConverseDescription =
    "Ask ZELVA a natural-language question and get a prose answer back. ZELVA runs an internal "
    "zelva_search_memory then pipes the top-K hits into local Gemma to generate the reply. The prose generation "
    "happens 100% on-device; no data leaves the user's machine. Useful for non-Claude MCP clients (n8n, Cursor, "
    "custom scripts) that want one round-trip 'ask my memory' instead of orchestrating multiple search calls. "
    "Returns prose + citation Patra IDs.";

}  // namespace

const std::vector<std::string>& current_tool_names() {
  // Built once on first use. The order must match the order of the pushes in list_tools.
  static const std::vector<std::string> names = {
      "zelva_create",        "zelva_create_nabha",       "zelva_create_graha",   "zelva_ingest_patra",
      "zelva_search_memory", "zelva_compute_embeddings", "zelva_supersede_node", "zelva_converse"};
  return names;
}

Json list_tools() {
  Json tools = Json::array();
  // The Zelva takes only its display name, so that is the one required key.
  tools.push_back(descriptor("zelva_create", kCreateDescription,
                             {{"name", "string", "Display name for the new Zelva (e.g. 'Side Project').", {}}},
                             {"name"}));
  // template only accepts the three names in its enumeration. zelva_id is optional, so only name
  // is required.
  tools.push_back(descriptor("zelva_create_nabha", kCreateNabhaDescription,
                             {{"name", "string", "Display name for the Nabha.", {}},
                              {"template",
                               "string",
                               "Seed template for the Nabha's initial Grahas. Default: empty.",
                               {"empty", "enterprise", "developer"}},
                              {"zelva_id", "string", "Optional. Defaults to the active Zelva.", {}}},
                             {"name"}));
  // nabha_id and parent_path are both optional, so only name is required; leaving out parent_path
  // is how a depth-0 Graha is asked for.
  tools.push_back(descriptor(
      "zelva_create_graha", kCreateGrahaDescription,
      {{"nabha_id", "string", "Optional. Defaults to the active Nabha.", {}},
       {"name", "string", "Display name for the Graha (e.g. 'Suppliers').", {}},
       {"parent_path",
        "string",
        "Optional. Slash- or chevron-separated path to the parent Graha (e.g. 'Work' or 'Work/Day Job'). Omit for "
        "a depth-0 (SURYA) Graha.",
        {}}},
      {"name"}));
  // Only content is required. hint is needed unless auto_route is true, but this schema cannot
  // express that condition, so only the descriptions state it. The content limits are formatted in
  // from text_limits.h, so this text follows those constants.
  tools.push_back(descriptor(
      "zelva_ingest_patra", kIngestDescription,
      {{"auto_route",
        "boolean",
        "Optional. ZELVA picks the sphere via nomic-embed-text path-embedding cosine. Default false.",
        {}},
       {"content",
        "string",
        fmt::format("The paragraph or fact. Max ~{} tokens ({} chars).", kIngestMaxTokens, kIngestMaxChars),
        {}},
       {"hint", "string", "Required unless auto_route=true. Name of the sphere/sub-sphere (case-insensitive).", {}}},
      {"content"}));
  // Nothing is required: the four call patterns come from which of query and scope are given.
  tools.push_back(descriptor("zelva_search_memory", kSearchDescription,
                             {{"query", "string", "Optional text to search for.", {}},
                              {"scope", "string", "Optional. Limit search to this sphere/sub-sphere subtree.", {}}},
                             {}));
  // Unlike the others, this description is computed at each call, from the current tools' model
  // server.
  tools.push_back(descriptor("zelva_compute_embeddings", compute_embeddings_description(),
                             {{"force", "boolean", "Optional. Re-embed every node even if cached. Default false.", {}}},
                             {}));
  // Both the old item's id and the corrected text are required.
  tools.push_back(descriptor("zelva_supersede_node", kSupersedeDescription,
                             {{"new_content", "string", "The corrected text.", {}},
                              {"old_patra_id", "string", "ID of the Patra being corrected.", {}}},
                             {"old_patra_id", "new_content"}));
  // question is required. scope is optional, as it is for zelva_search_memory.
  tools.push_back(
      descriptor("zelva_converse", kConverseDescription,
                 {{"question", "string", "The natural-language question.", {}},
                  {"scope", "string", "Optional. Limit the search to a sphere subtree before generating prose.", {}}},
                 {"question"}));
  // Wrapped under "tools", the shape of the tools/list result.
  Json out;
  out["tools"] = std::move(tools);
  return out;
}

}  // namespace zelva::server
