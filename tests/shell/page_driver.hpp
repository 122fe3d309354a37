// Drives real web views from a test on the main thread: the shell's options
// for a test, runs the GTK loop until something holds, runs script in a page
// and reads its answer, takes a picture of a page.
#pragma once

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/launch.hpp"
#include "shell/shell.hpp"

namespace pellcove::test {

// A shell's folders under `dir`; the pages run in WebKit's sandbox unless the
// session says the machine cannot.
inline gtk::ShellOptions shell_options(const std::filesystem::path& dir) {
  return {dir / "app", dir / "cache", dir / "runtime", web_sandbox_wanted()};
}

// Runs the main loop until `done` or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

// How long a call into the page may take to answer before the test gives up
// on it. Each wait ends as soon as the answer comes; the bound only has to
// outlast a loaded machine that keeps the page's process waiting.
inline constexpr std::chrono::milliseconds kPageAnswerTime = std::chrono::seconds(30);

// Runs `body` as an async function in the page; its result as JSON.
inline nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json_text = "null";
    std::string error;
  };
  // Shared with the callback: an answer that comes after the test gave up
  // on it lands here, never in a frame that has returned.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          if (char* text = jsc_value_to_json(value, 0)) {
            out.json_text = text;
            g_free(text);
          }
          g_object_unref(value);
        } else {
          out.error = error->message;
          g_error_free(error);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, kPageAnswerTime)) {
    ADD_FAILURE() << "the page did not answer: " << body;
    return nullptr;
  }
  EXPECT_EQ(outcome->error, "") << body;
  return nlohmann::json::parse(outcome->json_text);
}

// Runs the loop until the page's script `condition` (an expression) is true.
inline bool pump_until_page(WebKitWebView* view, const std::string& condition,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return pump_until([&] { return run_js(view, "return !!(" + condition + ");") == true; }, timeout);
}

// What keeps the page's controls from being whole and reachable, as a list
// of texts (empty when all is well). `groups` maps the selector of an area
// ("window" for the whole window) to the selectors of the controls that must
// lie inside it: each, once scrolled to, is shown, inside its area, not
// under another element, its text on one line, and overlaps no other control
// of its group.
inline nlohmann::json control_problems(WebKitWebView* view, const nlohmann::json& groups) {
  return run_js(view, "const groups = " + groups.dump() + ";" + R"js(
    const problems = [];
    const lines = (element) => {
      let most = 1;
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        most = Math.max(most, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size);
      }
      return most;
    };
    const round = (r) => [r.left, r.top, r.width, r.height].map(Math.round).join(',');
    for (const [inside, selectors] of Object.entries(groups)) {
      const seen = [];
      for (const selector of selectors) {
        const element = document.querySelector(selector);
        if (!element) { problems.push(selector + ': missing'); continue; }
        // As the user scrolls to it, where the page scrolls.
        element.scrollIntoView({block: 'nearest', inline: 'nearest'});
        const area = inside === 'window' ? new DOMRect(0, 0, innerWidth, innerHeight)
                                         : document.querySelector(inside).getBoundingClientRect();
        const box = element.getBoundingClientRect();
        if (box.width < 1 || box.height < 1) { problems.push(selector + ': not shown'); continue; }
        if (box.left < area.left - 0.5 || box.right > area.right + 0.5 ||
            box.top < area.top - 0.5 || box.bottom > area.bottom + 0.5)
          problems.push(`${selector} at ${round(box)} outside ${inside} at ${round(area)}`);
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        if (!hit || !element.contains(hit)) problems.push(`${selector} under ${hit ? hit.outerHTML.slice(0, 60) : 'nothing'}`);
        if (lines(element) > 1) problems.push(`${selector} wraps onto ${lines(element)} lines`);
        // In the page's own coordinates: the page may have scrolled between two.
        const at = new DOMRect(box.left + scrollX, box.top + scrollY, box.width, box.height);
        for (const [other, was] of seen) {
          if (at.left < was.right - 0.5 && was.left < at.right - 0.5 && at.top < was.bottom - 0.5 && was.top < at.bottom - 0.5)
            problems.push(`${selector} overlaps ${other}`);
        }
        seen.push([selector, at]);
      }
    }
    return problems;)js");
}

// Resizes the window and waits until its page has the new size.
inline bool resize_page(GtkWindow* window, WebKitWebView* view, int width, int height) {
  gtk_window_resize(window, width, height);
  return pump_until([&] {
    return run_js(view, "return innerWidth === " + std::to_string(width) + " && innerHeight === " +
                            std::to_string(height) + ";") == true;
  });
}

inline bool page_loaded(WebKitWebView* view, std::string_view page) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).ends_with(page) && !webkit_web_view_is_loading(view);
}

// Writes a picture of the whole page to `file` (PNG); false when the web
// view could not give one.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    ~Outcome() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  // Shared with the callback, as in run_js.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        (*held)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, kPageAnswerTime) || !outcome->surface) return false;
  std::filesystem::create_directories(file.parent_path());
  return cairo_surface_write_to_png(outcome->surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Writes a picture of the page, once its last change is painted, to `name`
// under screenshots/ in the test's working folder (in the build folder).
inline void screenshot(WebKitWebView* view, const std::string& name) {
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(save_snapshot(view, std::filesystem::current_path() / "screenshots" / name)) << name;
}

}  // namespace pellcove::test
