// The catalogue of the MCP tools: each tool's name, its description (the only
// instructions an assistant gets about the memory) and its argument schema.
#pragma once

#include <string>
#include <vector>

#include "server/json_value.h"

namespace zelva::server {

// The current tool names, in catalogue order.
const std::vector<std::string>& current_tool_names();

// The result of "tools/list": {"tools":[ToolDescriptor, ...]}, built afresh
// for each request.
Json list_tools();

}  // namespace zelva::server
