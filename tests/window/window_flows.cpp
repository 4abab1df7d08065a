// Window flows: the real window, page and program, driven as a person would
// use them, with a fake model server that holds only the embedding model.
// Signs in through the identity provider named by ZELVA_CONFIG (the fake
// browser follows the sign-in page); sets up the engine (the chooser, a model
// pulled with its progress shown, the overlay hiding once done); creates a
// store and a nabha from a template and opens its tree, runs a command-language
// line that adds a node, and runs a developer's SQL query; adds a note whose
// pronoun the extraction leaves open, resolves it in the Review tab and reads
// the name back from the store. Then makes the window as small as it may be
// (960 x 640) and checks that every control of the header and the editor is
// in view at the default zoom, and that the settings dialog keeps the
// keyboard and gives the focus back on Escape. Adds a second nabha and checks
// that each nabha row lists its own top-level nodes. Then two people in turn:
// the first leaves a command, its result, a toast and a note waiting for
// review, signs out, and a second person signs in (the identity provider
// names another person at the second sign-in) and sees none of it. Saves
// screenshots of the download, the dashboard, the query page, the console and
// the review inbox at 1440 x 960, and of the dashboard, the query page, the
// settings, the two nabhas and both people's windows at 960 x 640. Last, at
// 960 x 640 it zooms the page step by step from 60 to 200 % and checks that
// every control of the header takes a click over its whole height.
//
//   window_flows <artifact folder> <fake browser>
//
// Run under run_window_test.sh (empty HOME, private keyring, virtual display).
// The page is driven with script of this program's own (the shipped page
// carries none). Exit code 0 when every check holds.
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.h"
#include "platform/embedded_assets.h"
#include "platform/gtk/gtk_host.h"
#include "shell/startup.h"
#include "window_test_support.h"

namespace {

using zelva::platform::gtk::GtkHost;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;
using Json = nlohmann::json;

using zelva::window_test::check;
using zelva::window_test::failures;

// Helpers every step's script starts with: waiting for the page, clicking a
// control by its text and typing into a field the way input events arrive.
// A wait ends when what it looks for shows; its bound is for a machine
// running eight times the work it has cores for.
constexpr const char* kPrelude = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, what, ms = 240000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) {
        const toasts = [...document.querySelectorAll('.toast-msg')].map((t) => t.innerText).join(' | ');
        const results = (document.querySelector('.query-main') || { textContent: '' }).textContent;
        throw new Error('timed out waiting for ' + what + '; toasts: ' + toasts + '; results: ' + results);
      }
      await sleep(100);
    }
  };
  const byText = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
  const click = async (sel, text) => (await until(() => byText(sel, text), text)).click();
  const type = (el, value) => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  };
  const has = (text) => document.body.innerText.includes(text);
  const treeText = () => (document.querySelector('.tree') || { innerText: '' }).innerText;
  // The controls of `selector` (brought into view where the page scrolls)
  // that lie outside the window.
  const outside = (selector) => [...document.querySelectorAll(selector)]
    .filter((e) => e.getClientRects().length > 0)
    .filter((e) => {
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = e.getBoundingClientRect();
      return r.width < 4 || r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5;
    })
    .map((e) => (e.title || e.textContent).trim());
)JS";

// One scripted stage. `first` runs on the native side before the script; the script's return value
// arrives in `then` as parsed JSON; a non-empty screenshot name is saved after the checks.
struct Step {
  // Printed as the step starts and put in front of a failed script's error.
  std::string name;
  std::string body;                       // script after the prelude
  std::function<void(const Json&)> then;  // checks on its answer
  std::string screenshot;                 // file name, or empty
  std::function<void()> first = nullptr;  // run before the script, when given
};

// Runs the steps strictly one after another: each step starts only from the callback of the one
// before. at_ is the index shared by next, the callbacks and advance.
class Flows {
 public:
  Flows(std::shared_ptr<GtkHost> shell, std::filesystem::path artifacts, std::vector<Step> steps)
      : shell_(std::move(shell)), artifacts_(std::move(artifacts)), steps_(std::move(steps)) {}

  // start is called from the page-loaded hook; started_ keeps a later page load from starting the
  // steps over.
  void start() {
    if (started_) return;
    started_ = true;
    next();
  }

 private:
  // Once at_ passes the last step the run ends; otherwise the prelude and the body are sent
  // together, so every body can use the helpers.
  void next() {
    if (at_ == steps_.size()) return finish();
    const Step& step = steps_[at_];
    std::cout << "-- " << step.name << std::endl;
    // Runs before the script, for example the resize to 960 x 640 or letting the held pull go on.
    if (step.first) step.first();
    // The callback reads steps_[at_] again; this is valid because at_ moves only in advance, after
    // the step's work is done.
    shell_->run_page_script(std::string(kPrelude) + step.body, {}, [this](zelva::Result<std::string> r) {
      const Step& s = steps_[at_];
      // A script error, such as a wait that timed out, counts as a failure, saves what the window
      // showed and ends the run, so no later step runs.
      if (!r.ok()) {
        check(false, s.name + ": " + r.error());
        // What the window showed when the step failed.
        return shell_->snapshot(artifacts_ / "failed-step.png", [this](zelva::Result<int>) { finish(); });
      }
      // Parsing with exceptions off turns malformed text into a discarded value instead of
      // throwing.
      s.then(Json::parse(*r, nullptr, false));
      if (s.screenshot.empty()) return advance();
      // The snapshot answers a count that must be above 2 for the image to count as not blank.
      shell_->snapshot(artifacts_ / s.screenshot, [this](zelva::Result<int> colours) {
        check(colours.ok() && *colours > 2, "screenshot " + steps_[at_].screenshot + " saved and not blank");
        advance();
      });
    });
  }

  void advance() {
    ++at_;
    next();
  }

  // The exit code is 0 only when the shared failure counter is still 0.
  void finish() { shell_->exit(failures == 0 ? 0 : 1); }

  std::shared_ptr<GtkHost> shell_;
  std::filesystem::path artifacts_;
  std::vector<Step> steps_;
  // Index of the running step; it equals steps_.size() once all have run.
  std::size_t at_ = 0;
  bool started_ = false;
};

// The model the flow chooses and the size its download reports (800 MiB,
// shown as "800.0 MB").
constexpr const char* kChosenModel = "gemma3:1b";
constexpr std::uint64_t kMiB = 1048576;
// The bar in step two works out as 300 * 1048576 / (800 * 1048576) = 0.375, which the check
// expects as "37.5%".
constexpr std::uint64_t kPullTotal = 800 * kMiB;

// The fake model server holds only the embedding model: the set-up finds a
// running engine with no model to extract with and offers the chooser.
FakeModelServer::Options model_server_options() {
  FakeModelServer::Options options;
  // With only the embedding model installed, set-up finds nothing to extract with and shows the
  // chooser.
  options.models = {"nomic-embed-text:latest"};
  return options;
}

// The pull of the chosen model as the real server streams it, held after
// 300 MiB of 800 until the test lets it go on (release_delays).
FakeReply held_pull() {
  // The digest is "sha256:" followed by 64 'c's; substr(7, 12) skips the seven-character prefix
  // and takes 12 of those characters for the status text.
  const std::string digest = "sha256:" + std::string(64, 'c');
  // Each layer line reports the same total with a different completed count: 0, 300 MiB, then all
  // of it.
  auto layer = [&](std::uint64_t completed) {
    return Json{{"status", "pulling " + digest.substr(7, 12)},
                {"digest", digest},
                {"total", kPullTotal},
                {"completed", completed}}
        .dump();
  };
  FakeReply reply;
  // Six lines: the first three go out, then the hold.
  reply.lines = std::vector<std::string>{Json{{"status", "pulling manifest"}}.dump(),
                                         layer(0),
                                         layer(300 * kMiB),
                                         layer(kPullTotal),
                                         Json{{"status", "verifying sha256 digest"}}.dump(),
                                         Json{{"status", "success"}}.dump()};
  // The hold after the third line lasts up to five minutes unless release_delays ends it sooner.
  reply.delay_in_body = std::chrono::minutes(5);
  return reply;
}

// Resizes the program's window (the one toplevel with a title).
void resize_window(int width, int height) {
  // The list has to be freed with g_list_free; the windows in it are not owned by the list.
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    // Only toplevels that have a title are resized; any untitled window keeps its size.
    if (gtk_window_get_title(GTK_WINDOW(w->data)) != nullptr) gtk_window_resize(GTK_WINDOW(w->data), width, height);
  }
  g_list_free(all);
}

// The model names of the requests to `path` the fake received.
std::vector<std::string> models_asked(const FakeModelServer& fake, std::string_view path) {
  // Bodies that are not JSON objects are skipped; "model" is read first, then "name", and an empty
  // string when neither is there.
  std::vector<std::string> out;
  for (const auto& r : fake.requests_to(path)) {
    const Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object()) out.push_back(body.value("model", body.value("name", "")));
  }
  return out;
}

// The steps depend on one another in order: each uses what the one before left behind (the
// signed-in user, the "Family notes" store, the Roadmap node, the window size). The lambdas
// capture fake by reference, and it lives until main ends.
std::vector<Step> steps(FakeModelServer& fake) {
  return {
      {"sign in through the browser", R"JS(
        await until(() => has('Sign in with Google'), 'the sign-in card');
        if (byText('button', 'Skip')) await click('button', 'Skip');
        await click('button', 'Sign in with Google');
        await until(() => byText('button', 'Sign out'), 'the signed-in layout');
        return document.querySelector('.user-pill').innerText;
      )JS",
       [](const Json& r) {
         // A non-string answer gives an empty pill, so the checks fail instead of throwing.
         const std::string pill = r.is_string() ? r.get<std::string>() : "";
         check(pill.find("E2E Person") != std::string::npos, "the user pill names the user: " + pill);
         check(pill.find("DEV") != std::string::npos, "a developer carries the DEV badge");
       },
       ""},
      {"the engine set-up: choose a model, its download shows progress", R"JS(
        const overlay = () => document.querySelector('.engine-backdrop');
        await until(() => overlay()?.dataset.stage === 'choose_model', 'the model chooser');
        const title = overlay().querySelector('.engine-title').textContent;
        (await until(() => document.querySelector('.engine-model[data-tag="gemma3:1b"]'), 'the small model')).click();
        // A model the machine's free memory does not fit asks first.
        await until(() => overlay()?.dataset.stage === 'pulling_model' || byText('button', 'Continue anyway'),
                    'the download or its confirmation');
        if (byText('button', 'Continue anyway')) await click('button', 'Continue anyway');
        const shown = () => overlay()?.querySelector('.engine-progress-text')?.textContent;
        await until(() => overlay()?.dataset.stage === 'pulling_model' && shown() === '300.0 MB / 800.0 MB',
                    'the download at 300 of 800 MB');
        return {
          title,
          text: overlay().querySelector('.engine-text').textContent,
          bar: overlay().querySelector('.engine-bar-fill').style.width,
        };
      )JS",
       [](const Json& r) {
         // The title is read as the chooser opens, before the model is picked.
         check(r.value("title", "") == "Choose a Cognitive Engine", "detection offers the chooser: " + r.dump());
         check(r.value("text", "").starts_with("Downloading gemma3:1b — runs entirely on your computer"),
               "the overlay names the model it downloads: " + r.value("text", ""));
         // 300 of 800 MiB, as worked out beside kPullTotal.
         check(r.value("bar", "") == "37.5%", "the bar stands at 300 of 800: " + r.value("bar", ""));
       },
       "engine-download.png"},
      {"the download ends, the set-up is done and the overlay hides", R"JS(
        const overlay = () => document.querySelector('.engine-backdrop');
        await until(() => overlay()?.dataset.stage === 'done', 'the set-up done');
        const text = overlay().innerText;
        // No click: "done" hides by itself.
        await until(() => !overlay(), 'the overlay hidden');
        return { text, chosen: localStorage.getItem('zelva_chosen_model') };
      )JS",
       [&fake](const Json& r) {
         // This step's `first` releases the held pull before the script runs, so the stream goes
         // on past 300 MiB to success; without it the wait for the done stage would time out.
         const std::string text = r.value("text", "");
         check(text.find("Cognitive Engine Ready") != std::string::npos &&
                   text.find("gemma3:1b is loaded.") != std::string::npos,
               "the overlay reports the model ready: " + text);
         // The page stores the choice in localStorage under zelva_chosen_model, and that value
         // must equal the chosen tag.
         check(r.value("chosen", "") == kChosenModel, "the page keeps the choice: " + r.dump());
         // Exactly one pull request, for the chosen model: the embedding model already installed
         // was not pulled again.
         check(models_asked(fake, "/api/pull") == std::vector<std::string>{kChosenModel},
               "the program pulled the chosen model only (the embedding model was there)");
         // The fake's model list now has the pulled model in it.
         const auto installed = fake.models();
         check(std::find(installed.begin(), installed.end(), "gemma3:1b") != installed.end(),
               "the model server now holds the model");
       },
       "", [&fake] { fake.release_delays(); }},
      {"create a store", R"JS(
        await until(() => has('No Zelvas yet'), 'the empty store list');
        await click('button', '+ New Zelva');
        type(await until(() => document.querySelector('.layer-create input'), 'the name field'), 'Family notes');
        await click('button', 'Create Zelva');
        await until(() => !document.querySelector('.layer-create') && byText('button', 'Query →'), 'the new store, active');
        await until(() => has('Hardware'), 'the hardware section');
        return document.querySelector('.dashboard table').innerText;
      )JS",
       [](const Json& r) {
         const std::string table = r.is_string() ? r.get<std::string>() : "";
         // The dashboard table's text must contain the name typed into the create form.
         check(table.find("Family notes") != std::string::npos, "the dashboard lists the new store");
       },
       "dashboard.png"},
      {"create a nabha from a template and open its tree", R"JS(
        await click('.tab', 'Query');
        await click('button', '+ Create your first NABHA');
        type(await until(() => document.querySelector('.layer-create input'), 'the name field'), 'personal');
        await click('button', 'Create NABHA');
        const work = await until(() => [...document.querySelectorAll('.tree-node > .tree-row')]
          .find((e) => e.querySelector('.tree-name')?.textContent === 'Work'), 'the template tree');
        work.click();
        await until(() => work.parentElement.querySelectorAll('.tree-node').length > 0, 'the children of Work');
        return { tree: treeText(), children: work.parentElement.querySelectorAll('.tree-node').length };
      )JS",
       [](const Json& r) {
         const std::string tree = r.value("tree", "");
         check(tree.find("NABHA — personal") != std::string::npos, "the tree shows the nabha");
         // The personal template's top-level nodes include Family and Health beside Work.
         check(tree.find("Family") != std::string::npos && tree.find("Health") != std::string::npos,
               "the tree shows the template's top-level nodes");
         // Clicking Work must add child rows under it.
         check(r.value("children", 0) > 0, "Work expands to its children");
       },
       "query-tree.png"},
      {"a command line that adds a node", R"JS(
        type(document.querySelector('.editor textarea'), 'create graha "Roadmap" under "Day Job"');
        await click('button', '▶ Run');
        // The tree follows: "Day Job" gains a child, and expanding it shows the new node.
        const row = () => [...document.querySelectorAll('.tree-node > .tree-row')]
          .find((e) => e.querySelector('.tree-name')?.textContent === 'Day Job');
        await until(() => row()?.querySelector('.tree-count')?.textContent === '1', 'Day Job with one child');
        row().click();
        await until(() => treeText().includes('Roadmap'), 'the new node in the tree');
        return document.querySelector('.results').textContent;
      )JS",
       [](const Json& r) {
         // The command creates Roadmap under Day Job, and the results panel names it.
         const std::string results = r.is_string() ? r.get<std::string>() : "";
         check(results.find("Roadmap") != std::string::npos, "the result names the new node: " + results);
       },
       ""},
      {"a developer's SQL query", R"JS(
        type(document.querySelector('.mode-select'), 'sql');
        await until(() => has('SQL query'), 'the console');
        const db = document.querySelectorAll('.console select')[0];
        type(db, [...db.options].find((o) => o.textContent === 'Family notes').value);
        type(document.querySelector('.console textarea'), "SELECT name FROM zelva_graha WHERE name = 'Roadmap'");
        await click('button', '▶ Run');
        await until(() => has('1 row · table'), 'the result table');
        return [...document.querySelectorAll('.sql-table td')].map((td) => td.innerText);
      )JS",
       [](const Json& r) { check(r == Json::array({"Roadmap"}), "the console shows the row: " + r.dump()); },
       "console.png"},
      {"a note whose pronoun the extraction leaves open shows in the Review tab", R"JS(
        type(document.querySelector('.mode-select'), 'zelvalang');
        type(await until(() => document.querySelector('.editor textarea'), 'the editor'),
             'add "She booked the flights to Lisbon." to "Roadmap"');
        await click('button', '▶ Run');
        await until(() => document.querySelector('.results')?.textContent.includes('Added fact #1 under "Roadmap"'),
                    'the note added');
        // The extraction worker takes the note up; the inbox is fetched again
        // with each user poll.
        const tab = await until(() => [...document.querySelectorAll('.tab')]
          .find((t) => t.textContent.startsWith('Review')), 'the Review tab', 90000);
        const badge = tab.querySelector('.badge').textContent;
        tab.click();
        await until(() => document.querySelector('.review-card'), 'the review card');
        return { badge, card: document.querySelector('.review-card').innerText };
      )JS",
       [&fake](const Json& r) {
         const std::string card = r.value("card", "");
         // The badge counts one fact waiting for review.
         check(r.value("badge", "") == "1", "the Review tab counts one fact: " + r.dump());
         check(card.find("She booked the flights to Lisbon.") != std::string::npos &&
                   card.find("Who is \"she\"?") != std::string::npos && card.find("karta actor") != std::string::npos,
               "the card asks who \"she\" is: " + card);
         // back() is the latest generate request, the one that ran the extraction.
         const auto generated = models_asked(fake, "/api/generate");
         check(!generated.empty() && generated.back() == kChosenModel,
               "the extraction ran on the pulled model: " + Json(generated).dump());
       },
       "review.png"},
      {"resolve the pronoun in the Review tab", R"JS(
        type(document.querySelector('.review-name'), 'Maya');
        await click('button', 'Resolve');
        await until(() => has('✨ Inbox empty — every pronoun is resolved.'), 'the empty inbox');
        return [...document.querySelectorAll('.tab')].map((t) => t.textContent);
      )JS",
       [](const Json& r) {
         bool review_tab = false;
         // Any tab whose text starts with "Review" marks the Review tab as still shown.
         for (const auto& t : r) review_tab = review_tab || t.get<std::string>().starts_with("Review");
         check(r.is_array() && !review_tab, "the Review tab goes once nothing waits: " + r.dump());
       },
       ""},
      {"the store holds the name", R"JS(
        await click('.tab', 'Query');
        type(await until(() => document.querySelector('.mode-select'), 'the mode switch'), 'sql');
        await until(() => has('SQL query'), 'the console');
        const db = document.querySelectorAll('.console select')[0];
        type(db, [...db.options].find((o) => o.textContent === 'Family notes').value);
        type(document.querySelector('.console textarea'), 'SELECT karta_actor, pronoun_unresolved FROM zelva_ashru');
        await click('button', '▶ Run');
        const heads = () => [...document.querySelectorAll('.sql-table th')].map((th) => th.innerText).join(',');
        await until(() => heads() === 'karta_actor,pronoun_unresolved', 'the result table');
        return [...document.querySelectorAll('.sql-table td')].map((td) => td.innerText);
      )JS",
       [](const Json& r) {
         // Two cells from the one row: the name typed in the Review tab, and 0 for the unresolved
         // flag.
         check(r == Json::array({"Maya", "0"}), "the one fact names Maya and waits no more: " + r.dump());
       },
       ""},
      {"at 960 x 640 the dashboard's controls are all in view", R"JS(
        await until(() => innerWidth === 960 && innerHeight === 640, 'the window at 960 x 640');
        await click('.tab', 'Dashboard');
        await until(() => has('Your Zelvas'), 'the dashboard');
        return { size: [innerWidth, innerHeight], zoom: document.querySelector('.statusbar-right').textContent,
                 outside: outside('.header button, .header .pill, .statusbar .status-model') };
      )JS",
       [](const Json& r) {
         // The resize happens in this step's `first`, and the script waits until the page sees 960
         // x 640 before it measures.
         check(r.value("outside", Json::array()).empty(), "every header control in view: " + r.dump());
         // The status bar has to show 125 % zoom, the default this step runs at.
         check(r.value("zoom", "").starts_with("zoom 125%"), "at the default zoom: " + r.dump());
       },
       "dashboard-960.png", [] { resize_window(960, 640); }},
      {"at 960 x 640 the query page's controls are all in view", R"JS(
        await click('.tab', 'Query');
        type(await until(() => document.querySelector('.mode-select'), 'the mode switch'), 'zelvalang');
        await until(() => document.querySelector('.editor textarea'), 'the editor');
        const header = outside('.header button, .header .pill');
        const editor = outside('.editor-foot button, .view-tabs button, .mode-select, .tree-nabha .icon-btn');
        document.querySelector('.query-main').scrollTop = 0;
        return { header, editor };
      )JS",
       [](const Json& r) {
         // Both lists must be empty: every header control and every editor control lies fully
         // inside the window.
         check(r.value("header", Json::array()).empty() && r.value("editor", Json::array()).empty(),
               "every control of the query page in view: " + r.dump());
       },
       "query-960.png"},
      {"at 960 x 640 the settings keep their head in view", R"JS(
        // As a pointer or the keyboard leaves it: the focus on the button.
        const gear = await until(() => byText('button', '⚙'), 'the settings button');
        gear.focus();
        gear.click();
        const body = await until(() => document.querySelector('.settings-body'), 'the settings');
        body.scrollTop = body.scrollHeight;
        await sleep(200);
        return outside('.layer-settings .modal-x, .layer-settings .modal-title');
      )JS",
       [](const Json& r) { check(r.is_array() && r.empty(), "the settings' title and close in view: " + r.dump()); },
       "settings-960.png"},
      {"the settings hold the keyboard; Escape closes them and the focus goes back", R"JS(
        const modal = document.querySelector('.layer-settings .modal');
        const inside = modal.contains(document.activeElement);
        const key = (k, shift = false) => document.activeElement.dispatchEvent(
          new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
        let kept = true;
        for (let i = 0; i < 30; i += 1) {
          key('Tab', i % 4 === 3);
          kept = kept && modal.contains(document.activeElement);
        }
        key('Escape');
        await until(() => !document.querySelector('.layer-settings'), 'the settings closed');
        return { inside, kept, focus: document.activeElement.title };
      )JS",
       [](const Json& r) {
         // The focus entered the settings on opening and stayed inside through 30 Tab presses,
         // every fourth one with Shift.
         check(r.value("inside", false) && r.value("kept", false),
               "focus moves into the settings and stays: " + r.dump());
         // After Escape the focus is back on the button titled Settings.
         check(r.value("focus", "") == "Settings", "the focus goes back to the settings button: " + r.dump());
       },
       ""},
      {"at 960 x 640 a second nabha: each nabha row shows its own top-level nodes and count", R"JS(
        await click('.tab', 'Query');
        await click('button', '+ New NABHA');
        type(await until(() => document.querySelector('.layer-create input'), 'the name field'), 'work');
        [...document.querySelectorAll('.template-card')].find((c) => c.querySelector('.bold').textContent === 'Developer').click();
        await click('button', 'Create NABHA');
        // Both nabhas and the sixteen top-level nodes of their templates, wherever they are listed.
        await until(() => !document.querySelector('.layer-create') && document.querySelectorAll('.tree-group').length === 2 &&
                          document.querySelectorAll('.tree-group > .tree-node, .tree > .tree-node').length === 16,
                    'two nabhas and their nodes in the tree');
        const groups = [...document.querySelectorAll('.tree-group')].map((g) => ({
          name: g.querySelector('.tree-nabha .tree-name').textContent,
          count: g.querySelector('.tree-nabha .tree-count')?.textContent ?? '',
          nodes: [...g.querySelectorAll(':scope > .tree-node > .tree-row .tree-name')].map((n) => n.textContent),
        }));
        const loose = document.querySelectorAll('.tree > .tree-node').length;
        const plus = outside('.tree-nabha .icon-btn');
        // For the screenshot: the open nodes closed, both nabha rows in view.
        for (const open of [...document.querySelectorAll('.tree-group > .tree-node > .tree-row')]
          .filter((row) => row.querySelector('.twisty').textContent === '▾')) open.click();
        await until(() => ![...document.querySelectorAll('.tree .twisty')].some((t) => t.textContent === '▾'),
                    'the open nodes closed');
        document.querySelector('.tree-pane').scrollTop = 0;
        document.querySelectorAll('.tree-nabha')[1].scrollIntoView({ block: 'nearest' });
        return { groups, loose, plus };
      )JS",
       [](const Json& r) {
         const Json groups = r.value("groups", Json::array());
         // The personal template's top-level nodes, in the order the tree lists them.
         const Json personal = {"Work", "Family", "Health", "Finance", "Identity", "Social", "Logistics", "Knowledge"};
         const Json work = {"Projects",       "Architecture", "Management", "Training",
                            "Infrastructure", "Security",     "Incidents",  "Tooling"};
         // Each group lists only its own template's eight nodes, in order, with none repeated
         // across groups.
         check(groups.size() == 2 && groups[0].value("name", "") == "personal" &&
                   groups[1].value("name", "") == "work" && groups[0].value("nodes", Json()) == personal &&
                   groups[1].value("nodes", Json()) == work,
               "each nabha lists its own template's top-level nodes, once: " + r.dump());
         // Each nabha row counts its own eight nodes, not the sixteen of both.
         check(groups.size() == 2 && groups[0].value("count", "") == "8 SURYAs" &&
                   groups[1].value("count", "") == "8 SURYAs",
               "each nabha row counts its own nodes: " + r.dump());
         // 0 means no node sits straight under the tree outside a nabha group.
         check(r.value("loose", -1) == 0, "no node is listed outside its nabha: " + r.dump());
         check(r.value("plus", Json::array()).empty(), "both rows' \"+\" in view: " + r.dump());
       },
       "query-two-nabhas-960.png"},
      {"the first person's last command: a refusal as a toast, a note left open in the Review tab", R"JS(
        const area = await until(() => document.querySelector('.editor textarea'), 'the editor');
        type(area, 'open zelva "Ada private diary"');
        await click('button', '▶ Run');
        const toast = await until(() => [...document.querySelectorAll('.toast-msg')]
          .find((t) => t.textContent.includes('Ada private diary')), 'the refusal as a toast');
        type(area, 'add "He met the Porto landlord at noon." to "Day Job"');
        await click('button', '▶ Run');
        await until(() => document.querySelector('.results')?.textContent.includes('under "Day Job"'), 'the note added');
        const tab = await until(() => [...document.querySelectorAll('.tab')]
          .find((t) => t.textContent.startsWith('Review')), 'the Review tab', 90000);
        return { toast: toast.textContent, editor: area.value,
                 results: document.querySelector('.results').textContent, review: tab.textContent };
      )JS",
       [](const Json& r) {
         // The refused command shows as a toast that names the store it asked for.
         check(r.value("toast", "").find("Ada private diary") != std::string::npos,
               "the refusal is a toast: " + r.dump());
         check(r.value("editor", "").find("Porto landlord") != std::string::npos &&
                   r.value("results", "").find("Added fact") != std::string::npos,
               "the last command and its result show: " + r.dump());
         // The tab text must be exactly "Review 1", meaning one fact is waiting.
         check(r.value("review", "") == "Review 1", "one fact waits in the Review tab: " + r.dump());
       },
       "first-person-960.png"},
      {"the first person signs out, a second person signs in: nothing of the first is shown", R"JS(
        await click('button', 'Sign out');
        await until(() => byText('button', 'Sign in with Google'), 'the sign-in card');
        if (byText('button', 'Skip')) await click('button', 'Skip');
        await click('button', 'Sign in with Google');
        await until(() => document.querySelector('.user-pill')?.innerText.includes('Second Person'),
                    'the second person signed in');
        // The second person's own (empty) store list is in: the page has
        // heard from the program as this person.
        await click('.tab', 'Dashboard');
        await until(() => has('No Zelvas yet'), "the second person's empty store list");
        const seen = () => [document.body.innerText,
                            ...[...document.querySelectorAll('textarea, input, select')].map((e) => e.value)].join('\n');
        const dashboard = seen();
        await click('.tab', 'Query');
        await until(() => document.querySelector('.editor textarea'), 'the editor');
        const query = seen();
        return {
          pill: document.querySelector('.user-pill').innerText,
          shown: dashboard + '\n' + query,
          toasts: document.querySelectorAll('.toast').length,
          cards: document.querySelectorAll('.review-card').length,
          tabs: [...document.querySelectorAll('.tab')].map((t) => t.textContent),
          editor: document.querySelector('.editor textarea').value,
          results: (document.querySelector('.results') || { textContent: '' }).textContent,
        };
      )JS",
       [](const Json& r) {
         const std::string pill = r.value("pill", "");
         // The second person is shown without the DEV badge the first person carried.
         check(pill.find("Second Person") != std::string::npos && pill.find("DEV") == std::string::npos,
               "the pill names the second person, without the badge: " + pill);
         const std::string shown = r.value("shown", "");
         // Each of these texts belongs to the first person's session; none may show in the second
         // person's page text or field values.
         for (const char* text : {"Ada private diary", "Porto landlord", "Added fact", "Family notes", "Day Job",
                                  "Roadmap", "Lisbon", "E2E Person"}) {
           check(shown.find(text) == std::string::npos, std::string("the second person never sees \"") + text + "\"");
         }
         // -1 as the fallback makes a missing field fail the check.
         check(r.value("toasts", -1) == 0 && r.value("cards", -1) == 0, "no toast and no review card: " + r.dump());
         bool review_tab = false;
         for (const auto& t : r.value("tabs", Json::array()))
           review_tab = review_tab || t.get<std::string>().starts_with("Review");
         check(!review_tab, "no Review tab: " + r.value("tabs", Json::array()).dump());
         // The editor holds "list suryas", as a fresh page has it, and no result from the first
         // person's note is shown.
         check(r.value("editor", "") == "list suryas" && r.value("results", "").find("Porto") == std::string::npos,
               "the editor as a fresh page has it, and no result: " + r.dump());
       },
       "second-person-960.png"},
      {"at 960 x 640 every header control takes a click over its whole height, zoomed step by step", R"JS(
        // The page's zoom keys, one step at a time as a person presses them:
        // the header wraps to more rows as it grows, and the page below it
        // must move down with it, never cover its last row.
        const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, ctrlKey: true, bubbles: true }));
        const zoomIs = (z) => document.querySelector('.zoom-root').style.transform === `scale(${z})`;
        const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        await click('.tab', 'Dashboard');
        key('0');
        await until(() => zoomIs(1), 'zoom 100 %');
        for (let i = 0; i < 4; i += 1) key('-');
        await until(() => zoomIs(0.6), 'zoom 60 %');
        const missed = [];
        for (let step = 6; step <= 20; step += 1) {
          const z = step / 10;
          if (step > 6) {
            key('=');
            await until(() => zoomIs(z), `zoom ${z}`);
          }
          await frames();
          for (const b of document.querySelectorAll('.header button')) {
            const r = b.getBoundingClientRect();
            for (const y of [r.top + 2, r.bottom - 2]) {
              const e = document.elementFromPoint(r.left + r.width / 2, y);
              if (e !== b && !b.contains(e)) {
                missed.push(`${(b.title || b.textContent).trim()} at ${step * 10} %: ${e ? e.className || e.tagName : 'nothing'}`);
              }
            }
          }
        }
        return missed;
      )JS",
       [](const Json& r) { check(r.is_array() && r.empty(), "every header control takes a click: " + r.dump()); },
       "header-960-200.png"},
  };
}

}  // namespace

// Two arguments are required; otherwise the usage line is printed and the exit code is 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: window_flows <artifact folder> <fake browser>\n";
    return 2;
  }
  const std::filesystem::path artifacts = argv[1];
  const std::string browser = argv[2];
  // Creates the artifact folder and any missing parents before the first screenshot is saved.
  std::filesystem::create_directories(artifacts);

  zelva::platform::gtk::GtkHostOptions options;
  // The page's files come from the embedded assets, with the program's own content security
  // policy.
  options.load_asset = [](std::string_view path) { return zelva::platform::load_asset(path); };
  options.content_security_policy = zelva::platform::content_security_policy();
  // Sign-in opens its URL through the fake browser, started without waiting for it to finish; a
  // failed start becomes a failed Status carrying GLib's message, and the GError is freed.
  options.opener = [browser](const std::string& url) -> zelva::Status {
    // g_spawn_async takes a non-const argv, hence the casts; the list ends with nullptr.
    gchar* command[] = {const_cast<gchar*>(browser.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_SEARCH_PATH, the browser argument is used as a path and is not looked up in
    // PATH.
    if (!g_spawn_async(nullptr, command, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      return zelva::fail("fake browser: " + text);
    }
    return zelva::ok();
  };
  FakeModelServer fake(model_server_options());
  // The held pull is scripted before the program starts, so the first pull request already gets
  // it.
  fake.script("/api/pull", held_pull());

  std::shared_ptr<Flows> flows;
  // The hook dereferences flows, so flows has to be set before the page can load; it is assigned
  // below, before run_program is called.
  options.on_page_loaded = [&flows] { flows->start(); };
  auto shell = GtkHost::create(std::move(options));
  // steps(fake) binds the fake by reference into the checks; the fake lives until main ends.
  flows = std::make_shared<Flows>(shell, artifacts, steps(fake));

  // Against a hang only: on a machine eight times oversubscribed the flows take minutes.
  zelva::window_test::give_up_after(*shell, 1700, "the flows never finished");
  zelva::shell::StartupOptions startup = zelva::window_test::startup_options();
  // The program is pointed at the fake model server instead of a real one.
  startup.model_server = fake.url();
  const int code = zelva::shell::run_program(shell, startup);
  // Reports on the checks alone; the program's own code is added only at the end.
  std::cout << (failures == 0 ? "all window flows passed" : "window flows failed") << std::endl;
  // The extraction workers and the local server are never joined: end as the
  // program does, without destroying what they may still be using.
  zelva::shell::end_program(failures == 0 && code == 0 ? 0 : 1);
}
