// The MCP endpoint over real HTTP: JSON-RPC framing and errors, the
// handshake, the tool catalogue, resources and the tool-call layer.
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tools/model_server_address.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// Each body is empty, has trailing text, is truncated, repeats "id", holds invalid UTF-8, or has
// junk after a NUL. Each gets HTTP 200 with JSON-RPC error -32700, a message starting "parse
// error: ", and a null id, even when the text held an id.
TEST_F(ServerTest, MalformedBodiesAreParseErrors) {
  for (const std::string& body : {std::string(""), std::string("{\"method\":\"ping\"} x"), std::string("{"),
                                  std::string("{\"id\":1,\"id\":2,\"method\":\"ping\"}"), std::string("\"\xff\""),
                                  // A NUL byte does not end the body: what follows it is refused.
                                  std::string("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}") +
                                      std::string(1, '\0') + "{\"junk\":"}) {
    auto reply = send("POST", "/mcp", body);
    EXPECT_EQ(reply.status, 200) << body;
    auto j = reply.json();
    EXPECT_EQ(j["error"]["code"], -32700) << body;
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u) << body;
    EXPECT_EQ(j["id"], nullptr);
    EXPECT_EQ(j["jsonrpc"], "2.0");
  }
}

// Each message gets -32601 with its id returned as sent, whatever its JSON type. A batch array
// gets a null id. A non-string method leaves the name empty after "Unknown method: ". Method names
// are case-sensitive, and a message without an id still gets a reply.
TEST_F(ServerTest, UnknownMethodsAndIdsComeBackUnchanged) {
  struct Case {
    json message;
    json id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::array({{{"method", "ping"}, {"id", 1}}}), nullptr, "Unknown method: "},
      {{{"id", 7}, {"method", 5}}, 7, "Unknown method: "},
      {{{"id", "a"}, {"method", "Initialize"}}, "a", "Unknown method: Initialize"},
      {{{"id", {{"k", 1}}}, {"method", "resources/read"}}, {{"k", 1}}, "Unknown method: resources/read"},
      {{{"method", "notifications/cancelled"}}, nullptr, "Unknown method: notifications/cancelled"},
  };
  for (const auto& c : cases) {
    auto reply = mcp(c.message);
    EXPECT_EQ(reply.status, 200);
    auto j = reply.json();
    EXPECT_EQ(j["error"]["code"], -32601) << c.message;
    EXPECT_EQ(j["error"]["message"], c.text) << c.message;
    EXPECT_EQ(j["id"], c.id) << c.message;
  }
}

// The client asks for a future protocol version, and the server answers with its own.
// notifications/initialized gets 204 with no body even though it carries an id. A ping with
// neither id nor jsonrpc still gets a result with a null id.
TEST_F(ServerTest, HandshakeAndPing) {
  auto init =
      mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2099-01-01"}}}});
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(init.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{"listChanged":false,"subscribe":false},)"
            R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"zelva",)"
            "\"title\":\"ZELVA \xE2\x80\x94 Structured Storage for AI Memory\",\"version\":\"1.5.0\"}}}");

  auto initialized = mcp({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "notifications/initialized"}});
  EXPECT_EQ(initialized.status, 204);
  EXPECT_EQ(initialized.body, "");
  EXPECT_FALSE(initialized.header("Content-Type"));

  auto ping = mcp({{"method", "ping"}});
  EXPECT_EQ(ping.body, R"({"id":null,"jsonrpc":"2.0","result":{}})");
}

// The eight tools come in a fixed order. Each has an object schema with a required array, and
// every property is a string or boolean with a description.
TEST_F(ServerTest, ToolCatalogue) {
  auto j = mcp({{"id", 2}, {"method", "tools/list"}}).json();
  const auto& tools = j["result"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zelva_create", "zelva_create_nabha", "zelva_create_graha",
                                             "zelva_ingest_patra", "zelva_search_memory", "zelva_compute_embeddings",
                                             "zelva_supersede_node", "zelva_converse"}));
  for (const auto& t : tools) {
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_TRUE(t["inputSchema"]["required"].is_array()) << t["name"];
    for (const auto& [key, prop] : t["inputSchema"]["properties"].items()) {
      EXPECT_TRUE(prop["type"] == "string" || prop["type"] == "boolean") << key;
      EXPECT_TRUE(prop["description"].is_string()) << key;
    }
  }
  // By that order, index 1 is zelva_create_nabha, 3 is zelva_ingest_patra, 4 is
  // zelva_search_memory (nothing required) and 6 is zelva_supersede_node.
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["template"]["enum"],
            json::array({"empty", "enterprise", "developer"}));
  EXPECT_EQ(tools[6]["inputSchema"]["required"], json::array({"old_patra_id", "new_content"}));
  EXPECT_EQ(tools[4]["inputSchema"]["required"], json::array());
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["auto_route"]["type"], "boolean");
  // The limit ingest applies: 20,483 characters are the most within the token cap.
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["content"]["description"],
            "The paragraph or fact. Max ~5120 tokens (20483 chars).");
  const std::string nabha = tools[1]["description"];
  EXPECT_NE(nabha.find("tree:\n\xE2\x80\xA2 empty       \xE2\x86\x92 0 nodes (build your own tree)\n"),
            std::string::npos);
  // The multi-line description ends on its last letter.
  EXPECT_EQ(nabha.back(), 's');  // no line feed after the last line

  // The embeddings tool names the model server the tools speak to, as configured.
  const ai::ModelServer configured = tool_model_server();
  ai::ModelServer elsewhere;
  elsewhere.base_url = "http://127.0.0.1:12345";
  set_tool_model_server(elsewhere);
  const std::string embeddings = mcp({{"id", 3}, {"method", "tools/list"}}).json()["result"]["tools"][5]["description"];
  set_tool_model_server(configured);
  EXPECT_NE(embeddings.find("Requires Ollama running on 127.0.0.1:12345 with `nomic-embed-text` pulled."),
            std::string::npos)
      << embeddings;
  EXPECT_EQ(embeddings.find("localhost:11434"), std::string::npos) << embeddings;
}

// The list starts empty. Stores of user "1" are ordered by display name, so Alpha comes before
// Zeta though added later. The store of user "2" is left out, even though it is marked active.
TEST_F(ServerTest, ResourcesListTheSignedInPersonsStoresByName) {
  EXPECT_EQ(mcp({{"id", 1}, {"method", "resources/list"}}).body,
            R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})");
  const auto zeta = add_store(add_user("1"), "Zeta", false);
  const auto alpha = add_store(add_user("1"), "Alpha", false);
  const auto theirs = add_store(add_user("2"), "Beta", true);
  const auto reply = mcp({{"id", 1}, {"method", "resources/list"}});
  auto resources = reply.json()["result"]["resources"];
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0], json({{"description", "ZELVA storage unit: Alpha (" + alpha + ".db)"},
                                {"mimeType", "application/x-zelva-sqlite"},
                                {"name", "Alpha"},
                                {"uri", "zelva://" + alpha}}));
  EXPECT_EQ(resources[1]["uri"], "zelva://" + zeta);
  EXPECT_EQ(reply.body.find(theirs), std::string::npos);
}

// A missing or null params, a non-string name, or an array params each gives -32601 "missing
// 'name'" and keeps the request id.
TEST_F(ServerTest, ToolsCallWithoutANameIsAJsonRpcError) {
  for (const json& message :
       {json{{"id", 1}, {"method", "tools/call"}}, json{{"id", 1}, {"method", "tools/call"}, {"params", nullptr}},
        json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", 3}}}},
        json{{"id", 1}, {"method", "tools/call"}, {"params", json::array()}}}) {
    auto j = mcp(message).json();
    EXPECT_EQ(j["error"], json({{"code", -32601}, {"message", "missing 'name'"}})) << message;
    EXPECT_EQ(j["id"], 1);
  }
}

// An unknown name, including the empty one and a wrong letter case, gets a normal result with
// isError true, not a JSON-RPC error. The text lists every available tool.
TEST_F(ServerTest, UnknownToolIsAnErrorResult) {
  const std::string available =
      ". Available: zelva_create, zelva_create_nabha, zelva_create_graha, zelva_ingest_patra, "
      "zelva_search_memory, zelva_compute_embeddings, zelva_supersede_node, zelva_converse.";
  for (const char* name : {"Zelva_Search_Memory", "", "zelva_delete"}) {
    auto result = call_tool(name);
    EXPECT_EQ(result,
              json({{"content",
                     json::array({{{"text", "Unknown tool: " + std::string(name) + available}, {"type", "text"}}})},
                    {"isError", true}}));
  }
}

TEST_F(ServerTest, OlderToolNamesReachTheBuiltTools) {
  // Every tool has a body now: an older name reaches it and gets the tool's
  // own answer, never a "not available" one.
  for (const std::string name : {"zelva.add_fact", "zelva_converse", "zelva_supersede_node"}) {
    // Only "question" is passed. A tool may still answer with its own error, but never the "not
    // available" one.
    auto result = call_tool(name, {{"question", "q"}});
    const std::string text = result["content"][0]["text"];
    EXPECT_EQ(text.find("is not available in this build"), std::string::npos) << name << ": " << text;
  }
}

}  // namespace
}  // namespace zelva::server::testing
