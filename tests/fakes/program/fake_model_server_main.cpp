// The fake model server as a program of its own, for tests that run the
// application in another process (the end-to-end harness, browser tests).
//
//   fake_model_server [--port N] [--models a,b,...] [--dimension N] [--version V] [--embed-models-only]
//
// Prints its address ("http://127.0.0.1:PORT") as the first line of standard
// output once it listens, then serves until SIGTERM or SIGINT. Scripting goes
// through its /__fake/ control endpoints (see fakes/fake_model_server.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_model_server.h"

int main(int argc, char** argv) {
  zelva::testing::FakeModelServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--dimension" && has_value) {
      options.dimension = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (arg == "--embed-models-only") {
      options.embed_models_only = true;
    } else if (arg == "--version" && has_value) {
      options.version = argv[++i];
    } else if (arg == "--models" && has_value) {
      options.models.clear();
      std::string list = argv[++i];
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) options.models.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      std::cerr << "usage: fake_model_server [--port N] [--models a,b] [--dimension N] [--version V] "
                   "[--embed-models-only]\n";
      return 2;
    }
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    zelva::testing::FakeModelServer server(options);
    std::cout << server.url() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& ex) {
    std::cerr << "fake_model_server: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
