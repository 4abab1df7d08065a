// Where the local model server is and how long each kind of call may take.
//
// The server's address is built in; start-up may replace it for the whole
// program (the harness's --model-server), and tests hand a `ModelServer` with
// a fake's address (and shorter time-outs) to the code under test instead.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace zelva::ai {

// The local model server: plain HTTP on the loopback interface, port 11434.
inline constexpr std::string_view MODEL_SERVER_BASE_URL = "http://localhost:11434";

// The embedding model of extraction, routing and search.
inline constexpr std::string_view EMBEDDING_MODEL = "nomic-embed-text";

// Whole-exchange time-outs of the client calls.
inline constexpr std::chrono::milliseconds GENERATE_TIMEOUT{180'000};
inline constexpr std::chrono::milliseconds EMBED_TIMEOUT{30'000};

// The address of the model server and the time-outs of the calls made to it.
struct ModelServer {
  std::string base_url{MODEL_SERVER_BASE_URL};
  std::chrono::milliseconds generate_timeout = GENERATE_TIMEOUT;
  std::chrono::milliseconds embed_timeout = EMBED_TIMEOUT;
  // Set once the work these calls serve is to end (its person signed out,
  // its store wiped, the program ending): no call starts a request from then
  // on, and a request under way is cancelled. None: never stopped.
  const std::atomic<bool>* stop = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(); }

  // The base address followed by `path` (which starts with "/").
  std::string url(std::string_view path) const { return base_url + std::string(path); }

  // The host and port of the base address as written ("localhost:11434").
  std::string authority() const;
};

// The model server of the page's commands: the built-in one unless start-up
// set another. Safe from any thread.
ModelServer program_model_server();

// Replaces the model server of the page's commands. Called by start-up.
void set_program_model_server(ModelServer server);

}  // namespace zelva::ai
