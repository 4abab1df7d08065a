// The engine set-up end to end against loopback fakes: a download server
// serves a test archive whose server program starts the fake model server on
// the address the installer gives it. Covers the three starting states, the
// installer's refusals, the reuse of an installed copy, two set-ups at once
// and the pull stream's endings.
#include "ai/engine_bootstrap.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai/engine_installer.h"
#include "ai/model_choice.h"
#include "fakes/fake_model_server.h"
#include "platform/environment.h"
#include "support/free_port.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace zelva::ai {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;

constexpr const char* kArchiveName = "ollama-linux-amd64.tar.zst";

// Records every event; lets a test wait for the end of a number of set-ups.
class RecordingEmitter : public platform::EventEmitter {
 public:
  // Stores each event as its name, one space and the compact JSON payload, so that payloads() can
  // split it again at the first space. An event whose payload has the stage "done" or "failed"
  // counts as one ended set-up. Every emit wakes all waiters, so both wait functions re-check
  // their condition. It never reports a failure.
  Status emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(name + " " + payload.dump());
    if (payload.contains("stage") && (payload["stage"] == "done" || payload["stage"] == "failed")) ++ended_;
    cv_.notify_all();
    return ok();
  }
  // Blocks until at least `n` set-ups have ended and gives up after 60 seconds. It returns whether
  // the count was reached, so a caller can ASSERT on it rather than hang.
  bool wait_for_ends(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ >= n; });
  }
  // Waits until `n` events carry the stage `stage`; false when they never come.
  bool wait_for_stage(const std::string& stage, int n) {
    // Matches by substring against the stored compact dumps, which put no space around the colon.
    // The count is redone from the start on each wake-up, so events recorded before the call also
    // count.
    const std::string needle = "\"stage\":\"" + stage + "\"";
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      int seen = 0;
      for (const auto& e : events_) seen += e.find(needle) != std::string::npos ? 1 : 0;
      return seen >= n;
    });
  }
  // Returns a copy taken under the lock, so callers can iterate over it while other set-up threads
  // keep emitting.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of the events, in order.
  std::vector<Json> payloads() {
    std::vector<Json> out;
    // Depends on event names holding no space: everything after the first space is parsed back as
    // the payload.
    for (const auto& e : events()) out.push_back(Json::parse(e.substr(e.find(' ') + 1)));
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    // Every payload must carry a string "stage". Indexing a missing key gives null, and converting
    // null to a string throws.
    for (const auto& p : payloads()) out.push_back(p["stage"]);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int ended_ = 0;
};

// One entry of a test archive.
struct Entry {
  // The defaults describe an empty regular file with permission 0644. For links, `content` is the
  // target. With `hard` set, the entry becomes a hard link to `content`, whatever `t` says.
  Entry(std::string n, mode_t t = AE_IFREG, std::string c = "", mode_t p = 0644, bool hard = false)
      : name(std::move(n)), type(t), content(std::move(c)), perm(p), hardlink(hard) {}
  std::string name;
  mode_t type;
  std::string content;  // file text, or the target of a link
  mode_t perm;
  bool hardlink;
};

// Writes a tar archive of `entries`, compressed with zstd (or gzip).
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool zstd = true) {
  archive* a = archive_write_new();
  if (zstd) {
    archive_write_add_filter_zstd(a);
  } else {
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.content.c_str());
      // A hard link is written as a zero-size regular-file header that carries the link target and
      // no data.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
      // A character-device entry gets a device number in its header, so it is a complete
      // special-file entry.
      if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
      // Only regular files carry a size. Folders, symlinks and devices are written with size 0,
      // which matches the data guard below.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_entry_set_perm(entry, e.perm);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Writes data only for non-empty regular files, so the bytes written equal the size recorded
    // in the header.
    if (!e.hardlink && e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hashes the bytes with OpenSSL's EVP SHA-256. It then writes each digest byte as two lowercase
// hex digits, high nibble first; for example, the byte 0x3f becomes "3f". The result is 64
// characters, the form the settings digest is compared in.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0f];
  }
  return out;
}

// A loopback download server: one path, one body; a status can be forced
// and answers can be held back until released.
class DownloadServer {
 public:
  DownloadServer() {
    // Each request first raises the count and wakes waiters. It then blocks while a hold is in
    // effect, so a test can see that a download started before letting it finish.
    auto server = zelva::testing::EventServerThread::start([this](const platform::ServerRequest& req) {
      std::unique_lock lock(mu_);
      ++requests_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      // Ignores the query string, so "/<archive>?x=1" matches "/<archive>". A forced status wins
      // over a matching path. Any other path gets 404.
      if (req.target.substr(0, req.target.find('?')) != std::string("/") + kArchiveName || status_ != 200) {
        return platform::ServerReply{status_ != 200 ? status_ : 404, "text/plain", {}, "not here"};
      }
      return platform::ServerReply{200, "application/octet-stream", {}, body_};
    });
    // A server that cannot start makes the fixture constructor throw, which fails the test before
    // SetUp.
    if (!server.ok()) throw std::runtime_error("download server: " + server.error());
    server_ = std::move(server).value();
    port_ = server_->port();
  }
  // Releases any hold first so handlers blocked in the wait can return. The server is then reset
  // explicitly while mu_ and cv_, which its handler uses, are still alive.
  ~DownloadServer() {
    release();
    server_.reset();
  }
  // The loopback URL on the port the server was given, ending in the one path it serves.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kArchiveName; }
  void serve(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  void set_status(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // A hold applies to requests already waiting and to any later ones, until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // True once any request has arrived, even one still held. False after 30 seconds.
  bool wait_for_request() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_ > 0; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<zelva::testing::EventServerThread> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  int status_ = 200;
  bool held_ = false;
  int requests_ = 0;
};

// Each test gets a temporary home whose config.json becomes the settings file through
// ZELVA_CONFIG, plus its own download server. The EngineSetup points at a closed loopback port, so
// nothing answers there unless a test substitutes a fake or the installed program binds it.
class EngineBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the previous value so TearDown can restore it, or unset it when there was none.
    saved_config_ = zelva::platform::env_var("ZELVA_CONFIG");
    zelva::platform::set_env_var("ZELVA_CONFIG", std::string((home_.home() / "config.json").c_str()));
    setup_.data_dir = home_.data_dir();
    setup_.log_dir = home_.home() / "state";
    // A closed port makes detection find no running server, which sends set-up down the install
    // path unless the test replaces `server`.
    setup_.server.base_url = "http://127.0.0.1:" + std::to_string(zelva::testing::closed_loopback_port());
    setup_.readiness_deadline = std::chrono::seconds(30);
    // A short pause between readiness checks, bounded by the 30-second deadline that some tests
    // shorten or lengthen.
    setup_.readiness_pause = std::chrono::milliseconds(20);
    setup_.progress_interval = std::chrono::hours(1);  // only the first and the last download event
    // A machine with memory to spare for every model: "done" names the model set up.
    setup_.machine_root = home_.home() / "machine";
    fs::create_directories(setup_.machine_root / "proc");
    // A fake meminfo under machine_root supplies the machine's total and available memory to
    // set-up.
    std::ofstream(setup_.machine_root / "proc" / "meminfo") << "MemTotal: 67108864 kB\nMemAvailable: 50331648 kB\n";
  }
  void TearDown() override {
    // Stops a server started by the install before restoring the environment, so no process
    // outlives the temporary home.
    stop_installed_server();
    if (saved_config_) {
      zelva::platform::set_env_var("ZELVA_CONFIG", *saved_config_);
    } else {
      zelva::platform::set_env_var("ZELVA_CONFIG", std::nullopt);
    }
  }

  // Overwrites the settings file completely. An empty `sha` leaves the digest key out, which the
  // refusal test relies on.
  void write_settings(const std::string& url, const std::string& sha) {
    Json s;
    s["ollama_archive_url"] = url;
    if (!sha.empty()) s["ollama_archive_sha256"] = sha;
    std::ofstream(home_.home() / "config.json") << s.dump();
  }

  // The server program of the test archive: records its arguments and
  // process id, then becomes the fake model server on the port of OLLAMA_HOST.
  std::string server_script(const std::string& models = "nomic-embed-text:latest") const {
    const std::string home = home_.home().string();
    return std::string("#!/bin/sh\n") +                              //
           "echo \"$@\" > '" + home + "/server-args'\n" +            //
           "echo \"$OLLAMA_HOST\" > '" + home + "/server-host'\n" +  //
           "echo $$ > '" + home + "/server-pid'\n" +                 //
           "exec '" + ZELVA_FAKE_MODEL_SERVER + "' --port \"${OLLAMA_HOST##*:}\" --models '" + models + "'\n";
  }
  std::vector<Entry> engine_entries(const std::string& script) const {
    // A minimal tree with folders before their contents. It has an executable bin/ollama, a
    // library file and a relative symlink to that library, which the install must keep as a link.
    return {{"bin", AE_IFDIR, "", 0755},
            {"bin/ollama", AE_IFREG, script, 0755},
            {"lib/ollama", AE_IFDIR, "", 0755},
            {"lib/ollama/libggml.so.1", AE_IFREG, "library", 0644},
            {"lib/ollama/libggml.so", AE_IFLNK, "libggml.so.1", 0777}};
  }
  // Builds the archive, serves it and configures its address and digest.
  std::string offer_archive(const std::vector<Entry>& entries, bool zstd = true) {
    // Builds the archive in the home folder, outside the install folder, so it never appears in
    // install_listing(). It returns the exact bytes served, for size and digest checks.
    const fs::path file = home_.home() / "built-archive";
    write_archive(file, entries, zstd);
    const std::string bytes = read_file(file);
    downloads_.serve(bytes);
    write_settings(downloads_.url(), sha256_hex(bytes));
    return bytes;
  }

  std::vector<Json> run(const std::string& model = "gemma3:4b") {
    // Runs a set-up synchronously with a fresh emitter, so the result holds only the events of
    // this run.
    auto emitter = std::make_shared<RecordingEmitter>();
    run_engine_bootstrap(emitter, model, setup_);
    return emitter->payloads();
  }

  fs::path install_dir() const { return home_.data_dir() / "install"; }
  // The files of the install folder, by name.
  std::vector<std::string> install_listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing install folder into an empty listing instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(install_dir(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads the pid the script wrote and removes the file, so a second call does nothing. It sends
  // SIGTERM, then polls with signal 0 up to 1000 times 10 ms (10 seconds) until the process is
  // gone.
  void stop_installed_server() {
    const fs::path pid_file = home_.home() / "server-pid";
    if (!fs::exists(pid_file)) return;
    // std::stoi stops at the trailing newline that echo wrote.
    const pid_t pid = std::stoi(read_file(pid_file));
    fs::remove(pid_file);
    ::kill(pid, SIGTERM);
    // Gone once our reaper collected it.
    for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Declared first, so the temporary home is built before and destroyed after the download server
  // and the setup that refer to it.
  zelva::testing::TempHome home_;
  std::optional<std::string> saved_config_;
  DownloadServer downloads_;
  EngineSetup setup_;
};

FakeModelServer::Options with_models(std::vector<std::string> models) {
  FakeModelServer::Options o;
  o.models = std::move(models);
  return o;
}

// Scripts a pull reply for the fake. The lines are sent in order, then `tail` without a closing
// newline, and with `close` set the connection drops in the middle of the body.
FakeReply pull_lines(std::vector<std::string> lines, std::string tail = "", bool close = false) {
  FakeReply r;
  r.lines = std::move(lines);
  r.unterminated_tail = std::move(tail);
  r.close_mid_body = close;
  return r;
}

// A pull reply that is only an HTTP status with no progress lines.
FakeReply status_only(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

// Builds a JSON object from key/value pairs. Comparison with parsed payloads ignores key order.
Json event(std::initializer_list<std::pair<const std::string, Json>> members) { return Json(Json::object_t(members)); }

TEST(PullProgressReader, StrictLines) {
  // A line with all known fields fills status, total and completed and leaves error unset.
  auto p = read_pull_progress(R"({"status":"pulling abc","digest":"sha256:x","total":10,"completed":4})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, "pulling abc");
  EXPECT_EQ(p->total, 10u);
  EXPECT_EQ(p->completed, 4u);
  EXPECT_FALSE(p->error.has_value());

  auto empty = read_pull_progress("{}");
  ASSERT_TRUE(empty.has_value());
  // An empty object is readable, with every field unset.
  EXPECT_FALSE(empty->status || empty->total || empty->completed);
  auto error = read_pull_progress(R"({"error":"pull model manifest: file does not exist"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error, "pull model manifest: file does not exist");

  // Each of these lines is refused: negative, fractional or quoted numbers, a non-string status, a
  // repeated key, trailing text, a non-object, non-JSON, and a total one past the largest 64-bit
  // unsigned value.
  for (const char* unreadable : {R"({"total":-1})", R"({"completed":1.5})", R"({"total":"10"})", R"({"status":3})",
                                 R"({"status":"a","status":"b"})", R"({"status":"a"} x)", "[1]", "not json",
                                 R"({"total":18446744073709551616})"}) {
    EXPECT_FALSE(read_pull_progress(unreadable).has_value()) << unreadable;
  }
}

TEST_F(EngineBootstrapTest, ServerRunningWithBothModelsIsDoneAtOnce) {
  FakeModelServer fake(with_models({"gemma3:4b", "nomic-embed-text:latest"}));
  // Points set-up at the fake, which already has both models, so only detection and the final
  // event are expected.
  setup_.server = fake.model_server();
  EXPECT_EQ(run(), (std::vector<Json>{
                       event({{"stage", "detect"},
                              {"installed_models", {"gemma3:4b", "nomic-embed-text:latest"}},
                              {"ollama_version", "0.6.5"}}),
                       event({{"stage", "done"}, {"model", "gemma3:4b"}}),
                   }));
  EXPECT_TRUE(fake.requests_to("/api/pull").empty());
}

TEST_F(EngineBootstrapTest, ServerWithoutModelsPullsTheEmbeddingModelFirst) {
  // An empty model list forces two pulls: the embedding model first, then the chosen one.
  FakeModelServer fake(with_models({}));
  setup_.server = fake.model_server();
  const auto got = run();
  // Each pull sends one event per progress line of the fake: manifest, three layer
  // lines, digest, manifest, success.
  const std::vector<std::pair<std::string, std::uint64_t>> lines = {{"pulling manifest", 0},
                                                                    {"pulling bbbbbbbbbbbb", 0},
                                                                    {"pulling bbbbbbbbbbbb", 400},
                                                                    {"pulling bbbbbbbbbbbb", 1000},
                                                                    {"verifying sha256 digest", 0},
                                                                    {"writing manifest", 0},
                                                                    {"success", 0}};
  std::vector<Json> expected = {
      event({{"stage", "detect"}, {"installed_models", Json::array()}, {"ollama_version", "0.6.5"}})};
  // The embedding model is requested without a ":latest" tag, while detection lists installed
  // names with tags.
  for (const char* model : {"nomic-embed-text", "gemma3:4b"}) {
    for (const auto& [status, done] : lines) {
      // Only the three layer lines carry a byte count, with a total of 1000. Every other status
      // reports 0 for both counts.
      const bool layer = status.rfind("pulling bb", 0) == 0;
      expected.push_back(event({{"stage", "pulling_model"},
                                {"model", model},
                                {"ollama_status", status},
                                {"bytes_done", done},
                                {"bytes_total", layer ? 1000 : 0}}));
    }
  }
  expected.push_back(event({{"stage", "done"}, {"model", "gemma3:4b"}}));
  EXPECT_EQ(got, expected);
  // The pull bodies show the order and the exact names requested, each with streaming turned on.
  const auto pulls = fake.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].body, R"({"name":"nomic-embed-text","stream":true})");
  EXPECT_EQ(pulls[1].body, R"({"name":"gemma3:4b","stream":true})");
  // Keys of every event are written sorted.
  auto emitter = std::make_shared<RecordingEmitter>();
  // A second run against the same fake. Its last recorded string is the event name followed by the
  // compact payload, with keys in sorted order.
  run_engine_bootstrap(emitter, "gemma3:4b", setup_);
  EXPECT_EQ(emitter->events().back(), R"(engine_progress {"model":"gemma3:4b","stage":"done"})");
}

TEST_F(EngineBootstrapTest, PullEndingsThatAreNotSuccess) {
  FakeModelServer fake(with_models({"nomic-embed-text:latest"}));
  setup_.server = fake.model_server();
  // Each case pairs a scripted pull reply with the exact failure message it must produce.
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // An error line ends the pull with its text. A negative total is an unreadable line, and
  // together with a success sent without a newline it ends as "pull ended before success". A bare
  // 500 quotes the status line.
  const std::vector<Case> cases = {
      {pull_lines({R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})"}),
       "Model pull failed: pull model manifest: file does not exist"},
      {pull_lines({R"({"status":"pulling manifest"})", R"({"total":-1})"}, R"({"status":"success"})"),
       "Model pull failed: pull ended before success"},
      {status_only(500), "Model pull failed: pull HTTP 500 Internal Server Error"},
  };
  // The same fake is rescripted for each case. Its model list must stay as it was, so a failed
  // pull adds no model.
  for (const auto& c : cases) {
    fake.script("/api/pull", c.reply);
    const auto got = run();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), event({{"stage", "failed"}, {"message", c.message}})) << c.message;
    EXPECT_EQ(fake.models(), (std::vector<std::string>{"nomic-embed-text:latest"}));
  }

  // A stream cut off before "success".
  fake.script("/api/pull",
              pull_lines({R"({"status":"pulling manifest"})", R"({"status":"pulling x","total":9,"completed":1})"}, "",
                         /*close=*/true));
  const auto cut = run();
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back()["stage"], "failed");
  // Only the prefix is checked, because the wording of a cut-off stream is not fixed here.
  EXPECT_EQ(cut.back()["message"].get<std::string>().rfind("Model pull failed: ", 0), 0u) << cut.back();
}

TEST_F(EngineBootstrapTest, MissingServerIsInstalledStartedAndThenReused) {
  // No fake server: the script inside the offered archive becomes the model server once installed.
  const std::string bytes = offer_archive(engine_entries(server_script()));
  const auto got = run();
  ASSERT_GE(got.size(), 6u) << Json(got).dump();
  // With no server answering, detection reports an empty model list and a null version.
  EXPECT_EQ(got[0], event({{"stage", "detect"}, {"installed_models", Json::array()}, {"ollama_version", nullptr}}));
  EXPECT_EQ(got[1], event({{"stage", "downloading_ollama"}, {"message", "Downloading local AI engine\u2026"}}));
  // With an interval of an hour, the download sends only its first event and one final event,
  // where both counts equal the archive size.
  EXPECT_EQ(got[2], event({{"stage", "downloading_ollama"},
                           {"message", "Downloading local AI engine\u2026"},
                           {"bytes_done", bytes.size()},
                           {"bytes_total", bytes.size()}}));
  EXPECT_EQ(got[3], event({{"stage", "waiting_ollama"}, {"message", "Starting AI engine\u2026"}}));
  // Every event between the start and the end is a pull of the chosen model. The script's fake
  // already serves the embedding model by default.
  for (std::size_t i = 4; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i]["stage"], "pulling_model");
    EXPECT_EQ(got[i]["model"], "gemma3:4b");  // the embedding model came with the server
  }
  EXPECT_EQ(got.back(), event({{"stage", "done"}, {"model", "gemma3:4b"}}));

  // Installed in place, started by absolute path with `serve` on the given address.
  const fs::path program = install_dir() / "ollama" / "bin" / "ollama";
  EXPECT_EQ(program, engine_program_path(home_.data_dir()));
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_TRUE(fs::is_symlink(install_dir() / "ollama" / "lib" / "ollama" / "libggml.so"));
  // The install records the archive digest with a trailing newline next to the program.
  EXPECT_EQ(read_file(install_dir() / "ollama" / ".archive-sha256"), sha256_hex(bytes) + "\n");
  EXPECT_EQ(install_listing(), std::vector<std::string>{"ollama"});  // no partial file, no archive left
  EXPECT_EQ(read_file(home_.home() / "server-args"), "serve\n");
  EXPECT_EQ(read_file(home_.home() / "server-host"), setup_.server.base_url.substr(7) + "\n");
  EXPECT_TRUE(fs::exists(setup_.log_dir / "ollama.log"));
  EXPECT_EQ(downloads_.requests(), 1);

  // Stopped, then set up again: the installed copy starts without a download
  // (and without saying it downloads).
  stop_installed_server();
  const auto again = run();
  std::vector<std::string> stages;
  for (const auto& e : again) stages.push_back(e["stage"]);
  // Seven pulling_model events match the fake's seven progress lines for one pull, of the chosen
  // model only.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"detect", "waiting_ollama", "pulling_model", "pulling_model", "pulling_model",
                                      "pulling_model", "pulling_model", "pulling_model", "pulling_model", "done"}));
  EXPECT_EQ(downloads_.requests(), 1);
}

TEST_F(EngineBootstrapTest, AGzipArchiveWorksToo) {
  // The gzip variant lists both models in the script, so set-up ends with no pull at all.
  offer_archive(engine_entries(server_script("nomic-embed-text:latest,gemma3:4b")), /*zstd=*/false);
  const auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), event({{"stage", "done"}, {"model", "gemma3:4b"}}));
}

TEST_F(EngineBootstrapTest, InstallerRefusals) {
  offer_archive(engine_entries(server_script()));
  const std::string url = downloads_.url();
  const std::string file = kArchiveName;

  // No digest, or a malformed one: refused before any download.
  for (const char* sha : {"", "abc", "zz"}) {
    write_settings(url, sha);
    const auto got = run();
    EXPECT_EQ(got.back(), event({{"stage", "failed"},
                                 {"message",
                                  "Install failed: no digest configured for the engine archive "
                                  "(ollama_archive_sha256 in the settings file)"}}));
  }
  EXPECT_EQ(downloads_.requests(), 0);

  // Wrong digest: the partial file is removed, nothing unpacked or run.
  const std::string wrong(64, 'a');
  // A well-formed digest that cannot match: the download happens and then fails the check.
  write_settings(url, wrong);
  auto got = run();
  const std::string message = got.back()["message"];
  EXPECT_EQ(message.rfind("Install failed: engine archive digest mismatch: expected " + wrong + ", got ", 0), 0u)
      << message;
  // An empty folder means no partial download and no unpacked copy remain. The missing pid file
  // shows the program never ran.
  EXPECT_EQ(install_listing(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home_.home() / "server-pid"));

  // 404.
  offer_archive(engine_entries(server_script()));
  downloads_.set_status(404);
  got = run();
  EXPECT_EQ(got.back(), event({{"stage", "failed"}, {"message", "Install failed: " + file + " HTTP 404 Not Found"}}));
  EXPECT_EQ(install_listing(), std::vector<std::string>{});

  // Plain http to another host is never fetched.
  write_settings("http://example.com/" + file, wrong);
  got = run();
  EXPECT_EQ(std::string(got.back()["message"]).rfind("Install failed: download " + file + ": plain http", 0), 0u)
      << got.back();
}

TEST_F(EngineBootstrapTest, UnsafeArchivesAreRefusedAndNothingIsUnpacked) {
  const std::string script = server_script();
  const std::string file = kArchiveName;
  struct Case {
    std::vector<Entry> extra;
    std::string why;
  };
  // Each case adds entries to an otherwise valid tree. In the "hop" case, lib/ollama/up points to
  // "..", that is lib. The text lib/ollama/up/../.. reduces to lib, but followed on disk it goes
  // lib, then the tree root, then outside.
  const std::vector<Case> cases = {
      {{{"../evil", AE_IFREG, "x"}}, "../evil: path leads out of the folder"},
      {{{"bin/../../evil", AE_IFREG, "x"}}, "bin/../../evil: path leads out of the folder"},
      {{{"/tmp/evil", AE_IFREG, "x"}}, "/tmp/evil: absolute path"},
      {{{"lib/out", AE_IFLNK, "../../../outside"}}, "lib/out: link leads out of the folder"},
      {{{"lib/abs", AE_IFLNK, "/etc/passwd"}}, "lib/abs: link leads out of the folder"},
      // Each link stays inside by its text; followed on disk they lead out.
      {{{"lib/ollama/up", AE_IFLNK, "..", 0777}, {"hop", AE_IFLNK, "lib/ollama/up/../..", 0777}},
       "hop: link leads out of the folder"},
      {{{"lib/dir", AE_IFLNK, "ollama", 0777}, {"lib/dir/file", AE_IFREG, "x"}},
       "lib/dir/file: path runs through a link"},
      {{{"lib/hard", AE_IFREG, "../../etc/passwd", 0644, true}}, "lib/hard: hard link path leads out of the folder"},
      {{{"dev/null", AE_IFCHR, ""}}, "dev/null: device node or special file"},
      {{{"bin/su", AE_IFREG, "x", 04755}}, "bin/su: setuid or setgid bit"},
      {{{"bin/sg", AE_IFREG, "x", 02755}}, "bin/sg: setuid or setgid bit"},
  };
  for (const auto& c : cases) {
    // A fresh valid tree for each case, so cases do not accumulate entries.
    auto entries = engine_entries(script);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    offer_archive(entries);
    const auto got = run();
    EXPECT_EQ(got.back(),
              event({{"stage", "failed"}, {"message", "Install failed: unsafe entry in " + file + ": " + c.why}}))
        << c.why;
    // After every refusal the install folder is empty and the program was never started.
    EXPECT_EQ(install_listing(), std::vector<std::string>{}) << c.why;
    EXPECT_FALSE(fs::exists(home_.home() / "server-pid")) << c.why;
  }
}

TEST_F(EngineBootstrapTest, AServerThatNeverAnswersEndsTheWait) {
  const std::string home = home_.home().string();
  // This program records its pid and then sleeps without listening, so readiness never arrives.
  offer_archive(engine_entries("#!/bin/sh\necho $$ > '" + home + "/server-pid'\nexec sleep 120\n"));
  // A one-second deadline keeps the test short and appears in the message as "1 seconds".
  setup_.readiness_deadline = std::chrono::seconds(1);
  const auto got = run();
  EXPECT_EQ(got.back(), event({{"stage", "failed"},
                               {"message", "AI engine didn't start: Ollama did not become ready within 1 seconds"}}));
}

TEST_F(EngineBootstrapTest, AServerThatEndsAtOnceEndsTheSetUpWithItsStatusAndLastLogLine) {
  // As when the port is taken: the server says why in its log and exits.
  offer_archive(
      engine_entries("#!/bin/sh\necho 'starting'\n"
                     "echo 'Error: listen tcp 127.0.0.1:11434: bind: address already in use' >&2\n"
                     "exit 3\n"));
  setup_.readiness_deadline = std::chrono::minutes(10);  // the wait must not be what ends it
  const auto got = run();
  EXPECT_EQ(got.back(), event({{"stage", "failed"},
                               {"message",
                                "AI engine didn't start: Ollama exited with status 3: Error: listen tcp "
                                "127.0.0.1:11434: bind: address already in use"}}));
}

TEST_F(EngineBootstrapTest, AnArchiveWithoutTheServerProgramIsNotInstalled) {
  // A tree with a library but no bin/ollama is refused after unpacking the archive.
  offer_archive({{"lib", AE_IFDIR, "", 0755},
                 {"lib/ollama", AE_IFDIR, "", 0755},
                 {"lib/ollama/libggml.so.1", AE_IFREG, "library", 0644}});
  const auto got = run();
  EXPECT_EQ(got.back(),
            event({{"stage", "failed"},
                   {"message", std::string("Install failed: ") + kArchiveName + " holds no bin/ollama program"}}));
  EXPECT_EQ(install_listing(), std::vector<std::string>{});  // nothing recorded as installed
}

TEST_F(EngineBootstrapTest, AModelServerElsewhereIsRefusedBeforeAnyDownload) {
  offer_archive(engine_entries(server_script()));
  // A non-loopback model server address stops set-up before any download or "downloading" event.
  setup_.server.base_url = "http://example.com:11434";
  const auto got = run();
  EXPECT_EQ(got.back(), event({{"stage", "failed"},
                               {"message",
                                "AI engine didn't start: the model server http://example.com:11434 "
                                "is not on this computer"}}));
  EXPECT_EQ(downloads_.requests(), 0);
  for (const auto& e : got) EXPECT_NE(e["stage"], "downloading_ollama") << e;
}

TEST_F(EngineBootstrapTest, FoldersLeftByAnInterruptedUnpackAreRemoved) {
  FakeModelServer fake(with_models({"gemma3:4b", "nomic-embed-text:latest"}));
  setup_.server = fake.model_server();
  // Leftover ".new-" and ".old-" folders are removed at the start of set-up even when a running
  // server makes any install unnecessary. The existing "ollama" folder is kept.
  for (const char* stale : {"ollama.new-a1B2c3/bin", "ollama.old-Z9y8x7/ollama/lib"}) {
    fs::create_directories(install_dir() / stale);
    std::ofstream(install_dir() / stale / "piece") << "left over";
  }
  fs::create_directories(install_dir() / "ollama" / "bin");
  const auto got = run();
  EXPECT_EQ(got.back(), event({{"stage", "done"}, {"model", "gemma3:4b"}}));
  EXPECT_EQ(install_listing(), std::vector<std::string>{"ollama"});  // the installed copy stays
}

TEST_F(EngineBootstrapTest, DoneMeansTheWorkerFindsTheModelsUnderTheNamesItAsksFor) {
  // Longer names are other models: set-up pulls the ones extraction asks for.
  FakeModelServer fake(with_models({"gemma3:4b-it-qat", "nomic-embed-text-v2-moe:latest"}));
  setup_.server = fake.model_server();
  const auto got = run();
  EXPECT_EQ(got.back(), event({{"stage", "done"}, {"model", "gemma3:4b"}}));
  const auto pulls = fake.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].body, R"({"name":"nomic-embed-text","stream":true})");
  EXPECT_EQ(pulls[1].body, R"({"name":"gemma3:4b","stream":true})");
  // model_installed accepts the fake's resulting list for both the chosen model and the embedding
  // model.
  EXPECT_TRUE(model_installed("gemma3:4b", fake.models()));
  EXPECT_TRUE(model_installed(EMBEDDING_MODEL, fake.models()));
  // The model set up is the one extraction uses.
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:4b");

  // Another choice, a larger model: recorded too.
  fake.set_models({"gemma3:27b", "nomic-embed-text:latest"});
  EXPECT_EQ(run("gemma3:27b").back(), event({{"stage", "done"}, {"model", "gemma3:27b"}}));
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:27b");

  // A set-up that fails records nothing.
  fake.script("/api/pull", status_only(500));
  EXPECT_EQ(run("gemma3:12b").back()["stage"], "failed");
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:27b");
}

TEST_F(EngineBootstrapTest, TwoSetUpsAtOnceInstallOnce) {
  offer_archive(engine_entries(server_script("nomic-embed-text:latest,gemma3:4b")));
  // Holding the download keeps the first set-up in its download while the second one starts.
  downloads_.hold();
  auto emitter = std::make_shared<RecordingEmitter>();
  // Starts set-up asynchronously with no model given. The final events still name a model.
  ASSERT_TRUE(start_engine_bootstrap(emitter, std::nullopt, setup_).ok());
  ASSERT_TRUE(downloads_.wait_for_request());  // the first is downloading
  ASSERT_TRUE(start_engine_bootstrap(emitter, std::nullopt, setup_).ok());
  // The second sends its "detect", then waits for its turn.
  ASSERT_TRUE(emitter->wait_for_stage("detect", 2));
  downloads_.release();
  ASSERT_TRUE(emitter->wait_for_ends(2));
  std::map<std::string, int> counts;
  for (const auto& s : emitter->stages()) ++counts[s];
  EXPECT_EQ(counts["detect"], 2);
  EXPECT_EQ(counts["downloading_ollama"], 2);  // the first run's message and its progress
  // Only one start of the installed program: the second run finds the first one's server.
  EXPECT_EQ(counts["waiting_ollama"], 1);
  EXPECT_EQ(counts["done"], 2);
  EXPECT_EQ(counts["failed"], 0);
  // The second run reuses the first run's install, so the archive is fetched once.
  EXPECT_EQ(downloads_.requests(), 1);
  EXPECT_EQ(emitter->payloads().back(), event({{"stage", "done"}, {"model", "gemma3:4b"}}));
}

TEST(EngineListenAddress, LoopbackHostAndPortOfTheModelServer) {
  EXPECT_EQ(engine_listen_address("http://localhost:11434").value(), "127.0.0.1:11434");
  EXPECT_EQ(engine_listen_address("http://127.0.0.1:5000/").value(), "127.0.0.1:5000");
  EXPECT_EQ(engine_listen_address("http://[::1]:7000").value(), "[::1]:7000");
  EXPECT_EQ(engine_listen_address("http://localhost").value(), "127.0.0.1:11434");
  EXPECT_FALSE(engine_listen_address("http://example.com:11434").ok());
}

}  // namespace
}  // namespace zelva::ai
