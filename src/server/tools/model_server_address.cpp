#include "server/tools/model_server_address.h"

#include <utility>

namespace zelva::server {

// The tools share the program's one model server with the page's commands.
ai::ModelServer tool_model_server() { return ai::program_model_server(); }

void set_tool_model_server(ai::ModelServer server) { ai::set_program_model_server(std::move(server)); }

}  // namespace zelva::server
