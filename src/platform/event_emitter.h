// The one way events leave for the page.
//
// The application host implements it; the layers below the shell layer (the
// extraction worker, the engine set-up) keep a shared handle to it and only
// ever call `emit`.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::platform {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // Sends event `name` with `payload` to every page of the application and to
  // every listener registered with the host. Safe from any thread; returns
  // once the event is queued. A failure is reported; callers may ignore it.
  virtual Status emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace zelva::platform
