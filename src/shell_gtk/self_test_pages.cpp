// The self-test's tour of the tool pages in real WebKit windows: each page loads and
// draws its own controls, the Markdown editor takes typed text into its preview, and
// every page is photographed in Chinese with the light appearance, then in English with
// the dark one (a change made in one window that the others follow).
#include <string>

#include "shell_gtk/self_test.hpp"
#include "shell_gtk/self_test_scripts.hpp"
#include "webui/assets.hpp"

namespace shell_gtk {
namespace {

struct ToolPage {
  const char* id;
  // Shown only once the page itself has rendered (not the frame around it).
  const char* marker;
};

constexpr ToolPage kToolPages[] = {
    {"markdown", ".md-preview"}, {"api", ".tool-toolbar"},    {"database", ".tool-toolbar-actions"},
    {"network", ".net-run"},     {"ssh", ".tool-toolbar-actions"}, {"json", ".jy-toolbar-group"},
    {"developer", ".dev-list"},
};

// Finds the first match in the document or any shadow root below it (the code editors
// mount in shadow roots of their own).
constexpr char kDeepQuery[] = R"JS(
const deep = (selector, root = document) => {
  const found = root.querySelector(selector);
  if (found) return found;
  for (const el of root.querySelectorAll('*')) {
    if (!el.shadowRoot) continue;
    const inner = deep(selector, el.shadowRoot);
    if (inner) return inner;
  }
  return null;
};
)JS";

std::string page_rendered(const char* marker) {
  return std::string(kDeepQuery) +
         "const close = document.querySelector('button[aria-label]');"
         "const h1 = document.querySelector('h1');"
         "return [!!close, !!(h1 && h1.textContent.trim()), !!deep('" +
         marker + "')];";
}

// Types a heading into the editor the way an input method hands over text, once, and
// reads what the preview made of it.
constexpr char kTypeIntoMarkdown[] = R"JS(
if (!window.__selfTestTyped) {
  const content = deep('.cm-content');
  if (!content) return 'no editor';
  content.focus();
  document.execCommand('insertText', false, '# 窗口自检');
  window.__selfTestTyped = true;
}
const h1 = deep('.md-preview h1');
return h1 ? h1.textContent : null;
)JS";

// Hands the JSON page a document above its worker threshold (1 MiB), once, and answers
// what the page made of it.
constexpr char kBigJson[] = R"JS(
if (!window.__selfTestBigJson) {
  const content = deep('.cm-content');
  if (!content) return 'no editor';
  const items = Array.from({length: 60000}, (_, i) => `{"id":${i},"name":"item ${i}"}`);
  content.focus();
  document.execCommand('insertText', false, '[' + items.join(',') + ']');
  window.__selfTestBigJson = true;
}
const ok = deep('.jy-ok');
return ok ? ok.textContent : null;
)JS";

// Starts each of the interface's worker scripts as a module worker from the app's own
// scheme, under its content policy, and answers those that failed to load (none, when
// the pages' workers work in this web view).
std::string workers_load() {
  std::string paths = "[";
  for (const webui::EmbeddedAsset& asset : webui::embedded_assets()) {
    const std::string_view path = asset.path;
    if (!path.starts_with("/assets/") || !path.ends_with(".js") || path.find("worker") == std::string_view::npos) {
      continue;
    }
    paths += (paths.size() > 1 ? ",'" : "'") + std::string(path) + "'";
  }
  paths += "]";
  return "const paths = " + paths + R"JS(;
if (!paths.length) return 'no worker scripts';
const failed = [];
await Promise.all(paths.map((path) => new Promise((done) => {
  let worker;
  try {
    worker = new Worker(path, {type: 'module'});
  } catch (e) {
    failed.push(path + ': ' + e);
    return done();
  }
  worker.onerror = (e) => { failed.push(path + ': ' + (e.message || 'error')); worker.terminate(); done(); };
  setTimeout(() => { worker.terminate(); done(); }, 1500);
})));
return failed;
)JS";
}

constexpr char kSwitchToDarkEnglish[] =
    "localStorage.setItem('kavo.theme', 'graphite'); localStorage.setItem('kavo.language', 'en'); return true;";
constexpr char kDarkEnglishShown[] =
    "return [document.documentElement.dataset.scheme, document.documentElement.lang];";

std::string label_of(const ToolPage& page) { return std::string("tool-") + page.id; }

}  // namespace

void SelfTest::add_tool_page_steps() {
  for (const ToolPage& page : kToolPages) {
    steps_.push_back({std::string("the ") + page.id + " page renders in its own window", [page](SelfTest& t) {
                        if (t.stage_ == 0) {
                          std::string args = std::string("{toolId: '") + page.id + "'}";
                          auto p = t.expect_js("main", invoke("open_tool_window", args), "null");
                          if (p == Poll::kDone) ++t.stage_;
                          return p == Poll::kFailed ? p : Poll::kPending;
                        }
                        if (!t.shell_.has_window(label_of(page))) return Poll::kFailed;
                        return t.expect_js(label_of(page), page_rendered(page.marker), "[true,true,true]");
                      }});
  }
  add_terminal_steps();
  steps_.push_back({"typed Markdown reaches the preview", [](SelfTest& t) {
                      return t.expect_js("tool-markdown", std::string(kDeepQuery) + kTypeIntoMarkdown,
                                         "\"窗口自检\"");
                    }});
  steps_.push_back({"the pages' worker scripts load as module workers", [](SelfTest& t) {
                      return t.expect_js("tool-json", workers_load(), "[]");
                    }});
  steps_.push_back({"a big JSON document is read (in the page's worker)", [](SelfTest& t) {
                      return t.expect_js("tool-json", std::string(kDeepQuery) + kBigJson, "\"有效的 JSON\"");
                    }});
  for (const ToolPage& page : kToolPages) {
    steps_.push_back({std::string("screenshot of the ") + page.id + " page", [page](SelfTest& t) {
                        return t.screenshot(label_of(page), label_of(page) + ".png");
                      }});
  }
  steps_.push_back({"the dark appearance and English, chosen in one window, reach the tool windows",
                    [](SelfTest& t) {
                      if (t.stage_ == 0) {
                        if (t.expect_js("main", kSwitchToDarkEnglish, "true") == Poll::kDone) ++t.stage_;
                        return Poll::kPending;
                      }
                      const std::size_t index = static_cast<std::size_t>(t.stage_ - 1);
                      if (index == std::size(kToolPages)) return Poll::kDone;
                      if (t.expect_js(label_of(kToolPages[index]), kDarkEnglishShown, R"(["dark","en-US"])") ==
                          Poll::kDone) {
                        ++t.stage_;
                      }
                      return Poll::kPending;
                    }});
  for (const ToolPage& page : kToolPages) {
    steps_.push_back({std::string("screenshot of the ") + page.id + " page, dark and in English",
                      [page](SelfTest& t) { return t.screenshot(label_of(page), label_of(page) + "-dark-en.png"); }});
  }
}

std::vector<std::string> SelfTest::tool_page_labels() {
  std::vector<std::string> labels;
  for (const ToolPage& page : kToolPages) labels.push_back(label_of(page));
  return labels;
}

}  // namespace shell_gtk
