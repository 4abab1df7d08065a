#include "storage/extractor_spawner.h"

#include <mutex>

namespace zelva::storage {
namespace {

std::mutex spawner_mutex;
ExtractorSpawner& installed() {
  static ExtractorSpawner spawner;
  return spawner;
}

}  // namespace

void set_extractor_spawner(ExtractorSpawner spawner) {
  std::lock_guard lock(spawner_mutex);
  installed() = std::move(spawner);
}

void start_extractor(const DbPool& pool) {
  ExtractorSpawner spawner;
  {
    std::lock_guard lock(spawner_mutex);
    spawner = installed();
  }
  if (spawner) spawner(pool);
}

}  // namespace zelva::storage
