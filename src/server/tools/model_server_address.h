// The local model server that the tools of the local server speak to: the
// program's one model server (ai/model_server.h), the built-in address unless
// start-up (or a test, with a fake's address) sets another.
#pragma once

#include "ai/model_server.h"

namespace zelva::server {

// A copy of the tools' model server.
ai::ModelServer tool_model_server();

// Replaces the tools' model server for every later call.
void set_tool_model_server(ai::ModelServer server);

}  // namespace zelva::server
