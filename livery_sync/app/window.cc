/*
 * Shows the interface in a GTK window with a WebKit view and joins the page's script to Api. A
 * page call travels from the injected script to on_message_, runs in Api on a thread of its own
 * and returns through g_idle_add to the interface thread, where _reply settles the promise. Other
 * threads reach GTK and WebKit through such queued functions. run_window and run_uitest build the
 * window, run gtk_main under StopOnSignal and take things down in a set order. Without KV_WINDOW
 * both just log and return 1.
 */
#include "livery_sync/app/window.h"

#include "livery_sync/engine/paths.h"

#if KV_WINDOW
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/platform/signals.h"
#include "livery_sync/app/selftest.h"
#include "livery_sync/engine/acc.h"
#endif

namespace livery {

const std::string UA =
    std::string(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0 KORVELTA-LiverySync/") +
    VERSION;

#if KV_WINDOW

namespace {

namespace fs = std::filesystem;

// Installs window.kvBridge.api before the page's scripts run: one function per operation,
// each answering a promise that the program resolves through kvBridge._reply.
std::string bridge_script() {
  std::string names;
  for (const std::string& n : Api::operation_names()) {
    // Internal operations get no function in the page; on_message_ refuses them again for a page
    // that posts the name by hand.
    if (n.starts_with("_")) continue;
    // dump() quotes and escapes the name, so the list can stand in the script as JavaScript string
    // literals.
    names += (names.empty() ? "" : ",") + ojson(n).dump();
  }
  // Each call stores its resolve function under a fresh number, and _reply removes it before use,
  // so a second reply to the same number does nothing. Replies may arrive in another order than
  // the calls. The frozen object and the read-only property keep page scripts from replacing the
  // bridge.
  return R"JS((function () {
  "use strict";
  var pending = new Map(), next = 1, api = {};
  function call(name, args) {
    return new Promise(function (resolve) {
      var id = next++;
      pending.set(id, resolve);
      window.webkit.messageHandlers.kv.postMessage(JSON.stringify({ id: id, name: name, args: args }));
    });
  }
  [)JS" + names +
         R"JS(].forEach(function (name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(api);
  Object.defineProperty(window, "kvBridge", {
    value: Object.freeze({
      api: api,
      _reply: function (id, reply) {
        var resolve = pending.get(id);
        pending.delete(id);
        if (resolve) resolve(reply);
      },
    }),
  });
})();)JS";
}

// The window's dialogs, shown on the interface thread while the calling thread waits.
class GtkDialogs : public Window {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
  std::vector<std::string> choose_folder(const std::string& start_dir) override {
    return run_(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, start_dir, "");
  }
  std::vector<std::string> choose_file(const std::string& filter) override {
    return run_(GTK_FILE_CHOOSER_ACTION_OPEN, "", filter);
  }

 private:
  struct Ask {
    GtkDialogs* self;
    GtkFileChooserAction action;
    std::string start, filter;
    std::vector<std::string> chosen;
    std::promise<void> done;
  };
  // Must not be called on the interface thread: it waits for a function that only that thread's
  // loop can run, and would wait for good. Calls from the page meet this, since on_message_ runs
  // them on threads of their own. A cancelled dialog gives an empty list.
  std::vector<std::string> run_(GtkFileChooserAction action, std::string start,
                                std::string filter) {
    // Ask may live on this stack because the function does not return before done is set.
    Ask ask{this, action, std::move(start), std::move(filter), {}, {}};
    auto finished = ask.done.get_future();
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* a = static_cast<Ask*>(p);
          GtkWidget* d = gtk_file_chooser_dialog_new(APP_NAME, a->self->parent_, a->action,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                     GTK_RESPONSE_ACCEPT, nullptr);
          if (!a->start.empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), a->start.c_str());
          // The filter text is just the name shown in the dialog; the patterns are the same
          // whatever it says. Both letter cases are listed because patterns are matched by case.
          if (!a->filter.empty()) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, a->filter.c_str());
            for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.PNG", "*.JPG", "*.JPEG"})
              gtk_file_filter_add_pattern(f, pattern);
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), f);
          }
          // gtk_dialog_run turns a nested main loop, so replies and other queued functions go on
          // running while the dialog is open.
          if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              a->chosen.emplace_back(name);
              g_free(name);
            }
          }
          gtk_widget_destroy(d);
          // This has to be the last use of a: the waiting thread may return at once, and the Ask
          // on its stack ends with it.
          a->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &ask);
    finished.wait();
    return ask.chosen;
  }
  GtkWindow* parent_;
};

// One window with its web view and the script bridge to an Api.
class WebWindow {
 public:
  // Runs on the interface thread after init_gtk. The script, the message handler and the signal
  // handlers are all in place before the page is loaded, so nothing the page does at its start is
  // missed.
  WebWindow(Api& api, const WindowOptions& o, bool hidden) : api_(api) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, APP_NAME);
    gtk_window_set_default_size(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = WINDOW_MIN_WIDTH;
    hints.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A hidden window is still shown, just far off the screen, so the page loads in it as in a
    // visible one.
    if (hidden) gtk_window_move(window_, -32000, -32000);
    const fs::path icon = o.resources / "assets" / "icon.ico";
    std::error_code ec;
    if (fs::is_regular_file(icon, ec))
      gtk_window_set_icon_from_file(window_, icon.c_str(), nullptr);
    // Runs whether the user or close() ends the window. From here on window_ and view_ must not be
    // used, which is what closed_ tells the queued functions; leaving gtk_main lets the caller go
    // on to the teardown.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<WebWindow*>(self)->closed_ = true;
                       gtk_main_quit();
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();  // no data kept
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script();
    // Top frame only: a frame embedded in the page does not get the bridge.
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    // Connected before the name is registered, so no message can arrive without a receiver. "kv"
    // must match messageHandlers.kv in bridge_script.
    g_signal_connect(content, "script-message-received::kv", G_CALLBACK(&WebWindow::on_message_),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "kv");
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    // The view holds its own references to both objects; these calls give up the ones made here.
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_user_agent(settings, UA.c_str());
    webkit_settings_set_enable_developer_extras(settings, o.debug);
    GdkRGBA background;
    gdk_rgba_parse(&background, WINDOW_BACKGROUND);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_policy_), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    index_ = o.resources / "ui" / "index.html";
    // on_policy_ compares link targets with this text, so it has to be escaped the way a URI is: a
    // space in the folder name becomes "%20".
    if (gchar* uri = g_filename_to_uri(index_.c_str(), nullptr, nullptr)) {
      index_uri_ = uri;
      g_free(uri);
    }
    if (fs::is_regular_file(index_, ec)) {
      webkit_web_view_load_uri(view_, index_uri_.c_str());
    } else {
      // run_window has tested for the interface before, but run_uitest has not. There loaded_
      // stays false and the probe reports that the page did not load.
      log_failure("main", "нет интерфейса: " + index_.string());
    }
    dialogs_ = std::make_unique<GtkDialogs>(window_);
    // Api holds a plain pointer to dialogs_, which this window owns; the destructor takes it back
    // before the members go.
    api_.attach_(dialogs_.get());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }
  // After the interface loop has ended: waits for the calls still inside Api.
  ~WebWindow() {
    *alive_ = false;  // a reply still queued on the interface loop finds the window gone
    api_.attach_(nullptr);
    // Call threads are detached, so this count is the one thing that tells when they no longer use
    // the window.
    base::MutexLock l(calls_mu_);
    while (calls_ > 0) calls_cv_.wait(l);
  }

  GtkWindow* window() { return window_; }
  // Closes the window unless it is closed already; on the interface thread.
  void close() {
    // Destroying the window sets closed_ through the "destroy" handler, so signals, the timer and
    // the user may all ask for a close, in any order.
    if (!closed_) gtk_widget_destroy(GTK_WIDGET(window_));
  }
  bool loaded() const { return loaded_.load(); }

  // Evaluates a script on the interface thread; waits for its value as text ("" when none).
  std::optional<std::string> evaluate(const std::string& script, double timeout_s) {
    struct Eval {
      WebWindow* self;
      std::string script;
      std::promise<std::optional<std::string>> answer;
    };
    // On the heap, unlike Ask: this caller may give up at the time-out, and the script's callback
    // must still find its data. The functions on the interface thread delete it.
    auto* eval = new Eval{this, script, {}};
    auto answer = eval->answer.get_future();
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* e = static_cast<Eval*>(p);
          // Answers at once, so the caller does not sit out its whole time-out for a closed
          // window.
          if (e->self->closed_) {
            e->answer.set_value(std::nullopt);
            delete e;
            return G_SOURCE_REMOVE;
          }
          webkit_web_view_evaluate_javascript(
              e->self->view_, e->script.c_str(), -1, nullptr, nullptr, nullptr,
              [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* done = static_cast<Eval*>(data);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                         result, &error);
                // Stays empty (nullopt) when the script raised an error, while a script that ends
                // in undefined or null gives "". Callers can thus tell a failure from no value.
                std::optional<std::string> text;
                if (v != nullptr) {
                  if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
                    char* s = jsc_value_to_string(v);
                    text = s ? s : "";
                    g_free(s);
                  } else {
                    text = "";
                  }
                  g_object_unref(v);
                }
                if (error) g_error_free(error);
                done->answer.set_value(text);
                delete done;
              },
              e);
          return G_SOURCE_REMOVE;
        },
        eval);
    // A time-out looks the same to the caller as a failed script. It also frees a caller whose
    // request was queued after the interface loop had ended.
    if (answer.wait_for(std::chrono::duration<double>(timeout_s)) != std::future_status::ready)
      return std::nullopt;
    return answer.get();
  }

 private:
  // Made by the call's thread and deleted by the function queued on the interface thread.
  struct Call {
    WebWindow* self;
    std::shared_ptr<bool> alive;  // false once the window is gone; read on the interface thread
    int64_t id;
    std::string reply;
  };

  static void on_message_(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer self_p) {
    auto* self = static_cast<WebWindow*>(self_p);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    // Parsing without exceptions gives a discarded value for malformed text, which is no object.
    // Such a message is dropped without a reply, since there is no number to answer to.
    const ojson msg = ojson::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() ||
        !msg.contains("name") || !msg["name"].is_string())
      return;
    const int64_t id = msg["id"].get<int64_t>();
    const std::string name = msg["name"].get<std::string>();
    // Missing arguments, or ones that are not a list, count as none.
    const ojson args =
        msg.contains("args") && msg["args"].is_array() ? msg["args"] : ojson::array();
    // Each call on a thread of its own: a long operation never holds the window up.
    {
      base::MutexLock l(self->calls_mu_);
      // Counted here on the interface thread, before the thread starts. Counted inside it, the
      // destructor could see 0 while a call was about to begin.
      ++self->calls_;
    }
    // The thread has its own copies of the request; self is a plain pointer that stays valid as
    // long as the call is counted.
    std::thread([self, id, name, args] {
      ojson reply;
      // The page can post a message with any name, past the functions that bridge_script installs.
      if (name.starts_with("_"))
        reply = ojson{{"ok", false}, {"code", "internal"}, {"error", "no such operation"}};
      else
        reply = self->api_.call(name, args);
      // Everything this thread reads of the window is taken before the count goes down: once
      // it is 0, the destructor may run and the window, alive_ included, be gone.
      auto* call = new Call{self, self->alive_, id,
                            reply.dump(-1, ' ', true, ojson::error_handler_t::replace)};
      {
        // Notified with the lock still held: the destructor cannot get past its wait, and
        // calls_cv_ cannot go, until the lock is released.
        base::MutexLock l(self->calls_mu_);
        --self->calls_;
        self->calls_cv_.notify_all();
      }
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* c = static_cast<Call*>(p);
            // The reply was dumped with everything outside ASCII escaped, so it can stand in the
            // script as a literal: number 7 and {"ok":true} give
            // window.kvBridge._reply(7,{"ok":true}).
            const std::string js =
                "window.kvBridge._reply(" + std::to_string(c->id) + "," + c->reply + ")";
            // alive comes first because self may point to a destroyed window. Both flags change on
            // this same thread, so they hold until the script has been handed over.
            if (*c->alive && !c->self->closed_)
              webkit_web_view_evaluate_javascript(c->self->view_, js.c_str(), -1, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
            delete c;
            return G_SOURCE_REMOVE;
          },
          call);
    }).detach();
  }

  // The view shows the interface only: a link elsewhere goes to the default browser.
  static gboolean on_policy_(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer self_p) {
    auto* self = static_cast<WebWindow*>(self_p);
    // Decisions about responses are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const std::string page = self->index_uri_;
    // "index.html#cars" and "index.html?x=1" stay in the view, while "index.html.bak" does not
    // count as the page because "#" or "?" must follow the name. A new window is refused even for
    // the page itself.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target == page || target.starts_with(page + "#") || target.starts_with(page + "?")))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    // Anything but http and https is turned down by open_url, so such a link does nothing.
    open_url(target);
    return TRUE;
  }

  static void on_load_(WebKitWebView*, WebKitLoadEvent event, gpointer self_p) {
    // WebKit reports this event after a failed load as well, so loaded() means that loading has
    // ended, not that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebWindow*>(self_p)->loaded_.store(true);
  }

  Api& api_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  fs::path index_;
  std::string index_uri_;
  std::unique_ptr<GtkDialogs> dialogs_;
  std::atomic<bool> loaded_{false};
  bool closed_ = false;  // the interface thread's alone
  // Shared with the replies queued on the interface loop, which may run after this window.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  base::Mutex calls_mu_;
  base::CondVar calls_cv_;
  int calls_ GUARDED_BY(calls_mu_) = 0;  // page calls inside Api
};

// Closes the window on a stop signal (an interrupt, a termination request) until stopped.
class StopOnSignal {
 public:
  explicit StopOnSignal(WebWindow* window) {
    // Threads of the web view may take a process signal too: GLib's handler turns it into a
    // close on the interface thread wherever it lands.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      sources_.push_back(g_unix_signal_add(
          sig,
          [](gpointer w) -> gboolean {
            static_cast<WebWindow*>(w)->close();
            // The source stays, so a second signal is handled too and the destructor finds a
            // source to remove.
            return G_SOURCE_CONTINUE;
          },
          window));
    thread_ = std::thread([this, window] {
      while (!done_.load()) {
        // The wait gives up after a short while so that done_ is looked at again; otherwise the
        // join in the destructor would hang when no signal comes.
        if (!base::platform::wait_stop_signal(0.2)) continue;
        g_idle_add(
            [](gpointer w) -> gboolean {
              static_cast<WebWindow*>(w)->close();
              return G_SOURCE_REMOVE;
            },
            window);
        return;
      }
    });
  }
  ~StopOnSignal() {
    done_.store(true);
    thread_.join();
    for (guint id : sources_) g_source_remove(id);
  }

 private:
  std::vector<guint> sources_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool init_gtk() {
  // gtk_init would end the process where there is no display; the checking form lets the program
  // log the reason and return.
  if (!gtk_init_check(nullptr, nullptr)) {
    log_failure("main", "нет экрана для окна");
    return false;
  }
  return true;
}

std::string make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kv-uitest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl is the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder: " + tmpl);
  return tmpl;
}

}  // namespace

bool window_available() { return true; }

int run_window(Api& api, const WindowOptions& o, SingleInstance& instance) {
  // The interface is the window's only content: without it there is nothing to show.
  if (const std::string missing = missing_interface(o.resources); !missing.empty()) {
    log_failure("main", missing + " — окно не открываю");
    return 1;
  }
  if (!init_gtk()) return 1;
  WebWindow w(api, o, false);
  GtkWindow* gw = w.window();
  instance.on_focus([gw] {
    // The request arrives on the listener's thread, and the window may be raised only on the
    // interface thread.
    g_idle_add(
        [](gpointer p) -> gboolean {
          gtk_window_present(GTK_WINDOW(p));
          log(Level::info, "main", "окно выведено вперёд");
          return G_SOURCE_REMOVE;
        },
        gw);
  });
  {
    // This block ends before w does, so the signal sources and the thread that hold &w are gone
    // before the window is destroyed.
    StopOnSignal stop(&w);
    gtk_main();
  }
  // The window waits for the page calls still inside Api when it goes; those held up by the
  // site end now instead of at their time-out.
  (void)api.shutdown_(0.0);
  return 0;
}

// Loads the interface in an off-screen window, reads values out of the page and writes them to out
// as a report. Returns 0 only when the report ends with "ok" true.
int run_uitest(const fs::path& out, const WindowOptions& o) {
  (void)unblock_self();
  ojson report = {{"ok", false}};
  if (!init_gtk()) {
    // The report is written for this failure as well, so whoever reads the file finds the reason.
    report["error"] = "no display";
    (void)base::write_file_atomic(out, uitest_report_text(report));
    return 1;
  }
  const fs::path tmp = make_temp_dir();
  // The run gets temporary folders for its data and for acc_dir, and both sync settings are turned
  // off.
  const fs::path acc = tmp / ACC_DIR_NAME;
  fs::create_directories(acc / "Customs" / "Cars");
  fs::create_directories(acc / "Customs" / "Liveries");
  Api::Options ao;
  ao.data_dir = tmp / "appdata";
  ao.log = log_sink();
  Api api(std::move(ao));
  (void)api.config().update(
      ojson{{"acc_dir", acc.string()}, {"sync_on_start", false}, {"auto_sync", false}});

  // Held by pointer so that it can be destroyed below at a chosen moment, before Api is shut down.
  auto w = std::make_unique<WebWindow>(api, o, true);
  // This timer is what normally ends the run: the probe does not close the window when it is done,
  // so the loop goes on until UITEST_SECONDS have passed, unless a signal closes it earlier.
  g_timeout_add(
      static_cast<guint>(UITEST_SECONDS * 1000),
      [](gpointer p) -> gboolean {
        static_cast<WebWindow*>(p)->close();
        return G_SOURCE_REMOVE;
      },
      w.get());
  base::Mutex report_mu;
  std::thread probe([&] {
    auto now = [] { return std::chrono::steady_clock::now(); };
    ojson found = ojson::object();
    std::string error;
    const auto until = now() + std::chrono::duration<double>(UITEST_LOAD_WAIT_S);
    while (!w->loaded() && now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!w->loaded()) error = "the page did not load within 60 s";
    // After a load that did not finish, error is set and no probe is made.
    for (int i = 0; error.empty() && i < UITEST_PROBES; ++i) {
      std::this_thread::sleep_for(std::chrono::duration<double>(UITEST_PROBE_PAUSE_S));
      const auto answer = w->evaluate(PROBE_JS, 10.0);
      if (!answer) {
        error = "the probe got no answer";
        break;
      }
      // An empty answer counts as an empty object and leads to another try. Text that does not
      // parse gives a discarded value, which the object test below reports.
      ojson j = answer->empty() ? ojson::object() : ojson::parse(*answer, nullptr, false);
      // A script that returns JSON text may come back quoted once more: the first parse then
      // yields the string {"h1":"A"}, and the second yields the object.
      if (j.is_string()) j = ojson::parse(j.get<std::string>(), nullptr, false);
      if (!j.is_object()) {
        error = "the probe's answer is not an object: " + *answer;
        break;
      }
      // Rounds are merged and later values win, so something seen once is kept even if a later
      // answer lacks it. Probing stops as soon as h1 and ver both have text.
      for (auto it = j.begin(); it != j.end(); ++it) found[it.key()] = it.value();
      if (!found.value("h1", std::string()).empty() && !found.value("ver", std::string()).empty())
        break;
    }
    base::MutexLock l(report_mu);
    for (auto it = found.begin(); it != found.end(); ++it) report[it.key()] = it.value();
    // Set after the merge, so it wins over a value of the same name from the page.
    if (!error.empty()) report["error"] = error;
  });
  {
    StopOnSignal stop(w.get());
    gtk_main();
  }
  // The order matters: the probe uses w and report, so it is joined first. Destroying the window
  // then waits for page calls still inside Api, and Api is shut down after that.
  probe.join();
  w.reset();
  api.shutdown_();
  uitest_verdict(report, acc.string());
  (void)base::write_file_atomic(out, uitest_report_text(report));
  log(Level::info, "main",
      "uitest: " + report.dump(-1, ' ', false, ojson::error_handler_t::replace));
  return report["ok"].get<bool>() ? 0 : 1;
}

#else

bool window_available() { return false; }

// Returns the same 1 as a window that could not be opened, and the message points to the mode this
// build does have.
int run_window(Api&, const WindowOptions&, SingleInstance&) {
  log_failure("main", "эта сборка без окна: запусти с --serve");
  return 1;
}

int run_uitest(const std::filesystem::path&, const WindowOptions&) {
  log_failure("main", "эта сборка без окна: --uitest недоступен");
  return 1;
}

#endif

}  // namespace livery
