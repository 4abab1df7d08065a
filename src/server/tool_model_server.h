// The local model server that the tools of the local server speak to. The
// built-in address unless the program (or a test, with a fake's address) sets
// another before the tools run.
#pragma once

#include "ai/model_server.h"

namespace zelva::server {

// A copy of the tools' model server.
ai::ModelServer tool_model_server();

// Replaces the tools' model server for every later call.
void set_tool_model_server(ai::ModelServer server);

}  // namespace zelva::server
