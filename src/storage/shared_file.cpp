/*
 * Hands every pool of one database file the same SharedFile through a process-wide registry of
 * weak pointers keyed by the file's canonical path, so the object lives only while some pool holds
 * it.
 */
#include "storage/shared_file.h"

#include <string>
#include <unordered_map>

#include "platform/mutex.h"

namespace zelva::storage {

std::shared_ptr<SharedFile> SharedFile::of(const std::filesystem::path& path) {
  static platform::Mutex registry_mu;
  static auto* const registry PT_GUARDED_BY(registry_mu) =
      new std::unordered_map<std::string, std::weak_ptr<SharedFile>>();
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  const std::string key = ec ? path.lexically_normal().string() : canonical.string();
  platform::MutexLock lock(registry_mu);
  for (auto it = registry->begin(); it != registry->end();) {
    // Expired entries are swept on every call, which keeps the map to files some pool still holds.
    it = it->second.expired() ? registry->erase(it) : std::next(it);
  }
  auto& slot = (*registry)[key];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<SharedFile>();
  slot = fresh;
  return fresh;
}

}  // namespace zelva::storage
