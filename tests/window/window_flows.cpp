// Window flows: the real window, page and program, driven as a person would
// use them. Signs in through the identity provider named by ZELVA_CONFIG (the
// fake browser follows the sign-in page), creates a store and a nabha from a
// template and opens its tree, runs a command-language line that adds a node,
// and runs a developer's SQL query; saves screenshots of the dashboard, the
// query page and the console.
//
//   window_flows <artifact folder> <fake browser>
//
// Run under run_window_test.sh (empty HOME, private keyring, virtual display).
// The page is driven with script of this program's own (the shipped page
// carries none). Exit code 0 when every check holds.
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_shell.h"
#include "platform/embedded_assets.h"
#include "shell/startup.h"
#include "window_test_support.h"

namespace {

using zelva::platform::gtk::GtkShell;
using Json = nlohmann::json;

using zelva::window_test::check;
using zelva::window_test::failures;

// Helpers every step's script starts with: waiting for the page, clicking a
// control by its text and typing into a field the way input events arrive.
constexpr const char* kPrelude = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, what, ms = 20000) => {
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
)JS";

struct Step {
  std::string name;
  std::string body;                       // script after the prelude
  std::function<void(const Json&)> then;  // checks on its answer
  std::string screenshot;                 // file name, or empty
};

class Flows {
 public:
  Flows(std::shared_ptr<GtkShell> shell, std::filesystem::path artifacts, std::vector<Step> steps)
      : shell_(std::move(shell)), artifacts_(std::move(artifacts)), steps_(std::move(steps)) {}

  void start() {
    if (started_) return;
    started_ = true;
    next();
  }

 private:
  void next() {
    if (at_ == steps_.size()) return finish();
    const Step& step = steps_[at_];
    std::cout << "-- " << step.name << std::endl;
    shell_->run_page_script(std::string(kPrelude) + step.body, {},
                            [this](zelva::Result<std::string> r) {
                              const Step& s = steps_[at_];
                              if (!r.ok()) {
                                check(false, s.name + ": " + r.error());
                                // What the window showed when the step failed.
                                return shell_->snapshot(artifacts_ / "failed-step.png",
                                                        [this](zelva::Result<int>) { finish(); });
                              }
                              s.then(Json::parse(*r, nullptr, false));
                              if (s.screenshot.empty()) return advance();
                              shell_->snapshot(artifacts_ / s.screenshot, [this](zelva::Result<int> colours) {
                                check(colours.ok() && *colours > 2,
                                      "screenshot " + steps_[at_].screenshot + " saved and not blank");
                                advance();
                              });
                            });
  }

  void advance() {
    ++at_;
    next();
  }

  void finish() { shell_->exit(failures == 0 ? 0 : 1); }

  std::shared_ptr<GtkShell> shell_;
  std::filesystem::path artifacts_;
  std::vector<Step> steps_;
  std::size_t at_ = 0;
  bool started_ = false;
};

std::vector<Step> steps() {
  return {
      {"sign in through the browser", R"JS(
        await until(() => has('Sign in with Google'), 'the sign-in card');
        if (byText('button', 'Skip')) await click('button', 'Skip');
        await click('button', 'Sign in with Google');
        await until(() => byText('button', 'Sign out'), 'the signed-in layout', 60000);
        return document.querySelector('.user-pill').innerText;
      )JS",
       [](const Json& r) {
         const std::string pill = r.is_string() ? r.get<std::string>() : "";
         check(pill.find("E2E Person") != std::string::npos, "the user pill names the user: " + pill);
         check(pill.find("DEV") != std::string::npos, "a developer carries the DEV badge");
       },
       ""},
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
         check(tree.find("Family") != std::string::npos && tree.find("Health") != std::string::npos,
               "the tree shows the template's top-level nodes");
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
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: window_flows <artifact folder> <fake browser>\n";
    return 2;
  }
  const std::filesystem::path artifacts = argv[1];
  const std::string browser = argv[2];
  std::filesystem::create_directories(artifacts);

  zelva::platform::gtk::GtkShellOptions options;
  options.load_asset = [](std::string_view path) { return zelva::shell::load_asset(path); };
  options.content_security_policy = zelva::shell::content_security_policy();
  options.opener = [browser](const std::string& url) -> zelva::Status {
    gchar* command[] = {const_cast<gchar*>(browser.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, command, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      return zelva::fail("fake browser: " + text);
    }
    return zelva::ok();
  };
  std::shared_ptr<Flows> flows;
  options.on_page_loaded = [&flows] { flows->start(); };
  auto shell = GtkShell::create(std::move(options));
  flows = std::make_shared<Flows>(shell, artifacts, steps());

  zelva::window_test::give_up_after(*shell, 150, "the flows never finished");
  const int code = zelva::shell::run_program(shell, zelva::window_test::startup_options());
  std::cout << (failures == 0 ? "all window flows passed" : "window flows failed") << std::endl;
  return failures == 0 && code == 0 ? 0 : 1;
}
