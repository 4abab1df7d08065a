// The process-wide registry of extraction workers: at most one per store file,
// keyed by the file's canonical path.
//
// A worker runs the installed extraction cycle on its store's pool, pausing
// after a cycle that left nothing to do (not after a full one, and not once
// woken by new items). While its store file is not there (moved away) it runs
// no cycle and opens nothing, so that nothing makes the file again, empty; it
// looks again after each pause or wake-up and takes its items as soon as the
// file is back. Such a worker is not live (`has_extractor`), and a spawn for
// its store replaces it. A wipe ends the workers before it removes their
// files (`end_extractors`). Until a cycle is
// installed, spawning only registers the store: no thread starts and nothing
// is extracted.
//
// Each worker has a stop flag, handed to the cycle it runs: a cycle checks it
// between items and before each model request, so that a worker told to stop
// ends after the request under way, if any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// How a cycle ended: with nothing more to do for now (the worker pauses),
// or with a full batch done and more waiting (the next cycle starts at once).
enum class CycleEnd { Pause, Again };

// One extraction cycle over a store, with its worker's stop flag (set once
// the worker is to end: the cycle then starts no further item nor model
// request); a failure is logged by the worker as
// "[ashru_extractor] cycle error: {}" and followed by a pause.
using ExtractionCycle = std::function<Result<CycleEnd>(const storage::DbPool&, const std::atomic<bool>& stop)>;

// The pause after a cycle that ended with CycleEnd::Pause.
inline constexpr std::chrono::milliseconds kCyclePause{5'000};

// Installs the cycle that workers spawned from now on run, and their pause.
void set_extraction_cycle(ExtractionCycle cycle, std::chrono::milliseconds pause = kCyclePause);

// Makes sure the store served by `pool` has a worker, returning at once: does
// nothing when a live worker is already registered for its file. The worker
// holds its own handle to the pool. Never fails.
void spawn_extractor(const storage::DbPool& pool);

// Ends the pause of the worker of the store file at `store_file`, if it has
// one, so that new items are taken up at once; a worker in the middle of a
// cycle starts the next one without pausing. Safe from any thread.
void wake_extractor(const std::filesystem::path& store_file);

// Ends the pause of every worker (the model server answers again).
void wake_extractors();

// Whether a live worker is registered for the store file at `store_file`.
bool has_extractor(const std::filesystem::path& store_file);

// The number of live workers.
std::size_t extractor_count();

// Worker threads that have not yet ended (a worker waiting for its store file
// to come back among them).
std::size_t extractor_threads_running();

// Tells every worker to stop, waits until each one's thread has ended and
// joins it, and forgets the workers: stores opened from now on get new ones.
// A worker in a cycle ends after the model request under way, if any (the
// request's own time-out bounds the wait). Sign-out and wipe call it before
// they answer: nothing of the person is opened or sent from then on.
void end_extractors();

// The longest the end of the program waits for the workers' threads.
inline constexpr std::chrono::milliseconds kStopWait{2'000};

// Tells every worker to stop and spawns no new thread from now on (the end
// of the program); joins the worker threads that end within kStopWait (a
// worker between items ends at once), and detaches any still waiting for a
// model request (which may take minutes) to end with the process. Safe to
// call again.
void stop_extractors();

// Stops every worker, waits for their threads to end, and forgets the
// workers and the installed cycle. Only for tests.
void reset_extractors_for_testing();

}  // namespace zelva::ai
