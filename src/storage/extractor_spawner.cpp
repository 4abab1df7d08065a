/*
 * Keeps one process-wide spawner behind a mutex: setting replaces it under the lock, and starting
 * copies it out under the lock, then calls the copy.
 */
#include "storage/extractor_spawner.h"

#include "platform/mutex.h"

namespace zelva::storage {
namespace {

platform::Mutex spawner_mutex;
ExtractorSpawner& installed() REQUIRES(spawner_mutex) {
  static ExtractorSpawner spawner;
  return spawner;
}

}  // namespace

void set_extractor_spawner(ExtractorSpawner spawner) {
  platform::MutexLock lock(spawner_mutex);
  installed() = std::move(spawner);
}

void start_extractor(const DbPool& pool) {
  ExtractorSpawner spawner;
  {
    platform::MutexLock lock(spawner_mutex);
    // Copying before the call means the lock is never held while the spawner runs.
    spawner = installed();
  }
  if (spawner) spawner(pool);
}

}  // namespace zelva::storage
