/*
 * Gathers a report as a list of text lines, each check adding its own, and turns it into an exit
 * code and a file. run_selftest goes from local facts (build, folders, settings) to the site,
 * because the folder and token found first decide which site check runs and in which mode. A
 * failed check adds its line and the run goes on. The UI test part is separate: the script's JSON
 * reply is judged by uitest_verdict and then turned into text. Both reports get their line ends
 * from crlf just before they are written.
 */
#include "livery_sync/app/selftest.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "livery_sync/app/bridge.h"
#include "livery_sync/app/config.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/local.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/sync.h"
#include "livery_sync/engine/texts.h"

namespace livery {

namespace fs = std::filesystem;

// A missing element reads as "" instead of throwing, so a page that is still loading gives a reply
// with empty fields. The key names are the ones uitest_verdict looks up, so change both together.
const char* const PROBE_JS = R"JS((function () {
  function text(sel) { var e = document.querySelector(sel); return e ? e.textContent.trim() : ""; }
  var b = window.kvBridge;
  return JSON.stringify({
    api: !!(b && b.api && typeof b.api.init === "function"),
    h1: text("#tab-sync h1"),
    ver: text("#ver"),
    acc: text("#tab-sync .path-line .mono"),
    mock: !!document.querySelector('script[src="mock.js"]')
  });
})())JS";

namespace {

const char* word(bool b) { return b ? "True" : "False"; }

// The word for a value the report has not got ("texDDS=нет").
constexpr const char* ABSENT = "нет";

// An absent whole number in a report line.
std::string number_or_none(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : ABSENT;
}

// A string is shown without its JSON quotes and null as ABSENT; anything else is shown as JSON, so
// the number 12 reads "12".
std::string text_or_none(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return ABSENT;
  return v.dump();
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// {"created": 1, "updated": 0, ...}: the counts with ", " and ": " between items.
std::string counts_text(const ojson& counts) {
  // The object is put together by hand because a compact dump has no blanks after "," and ":".
  // Keys go through dump for their quotes and escapes; an empty object gives "{}".
  std::string out = "{";
  bool first = true;
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += ojson(it.key()).dump() + ": " + it.value().dump(-1, ' ', false);
  }
  return out + "}";
}

std::string runtime_line(bool installed) {
  std::string line = "runtime: C++";
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first or a Clang build would be
  // reported as GCC.
  line += " clang " __clang_version__;
#elif defined(__GNUC__)
  line += " GCC " __VERSION__;
#endif
#if defined(__GLIBC__)
  // These macros come from the headers at build time, so this is the glibc built against, not the
  // one running.
  line += ", glibc " + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#endif
  return line + ", installed=" + word(installed);
}

// Expects bare "\n" line ends: "a\nb\n" grows from 4 to 6 bytes, while a "\r\n" already there
// would become "\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The lines of ACC's folder: the DDS settings of menuSettings.json and the local liveries.
void add_acc_lines(const AccPaths& paths, std::vector<std::string>& lines) {
  const MenuSettings menu = menu_settings(paths.menu_settings());
  std::string line = "menuSettings: texDDS=" + number_or_none(menu.tex_dds) +
                     " texCap=" + number_or_none(menu.tex_cap);
  // Only a value that is present and 0 gives the warning; an absent one is shown as ABSENT without
  // it.
  if (menu.tex_dds && *menu.tex_dds == 0) line += "  ВНИМАНИЕ: DDS не создаются";
  lines.push_back(line);
  const std::vector<LocalLivery> local = list_local(paths);
  std::size_t not_kv = 0;
  for (const LocalLivery& l : local)
    if (!is_kv(l.folder)) ++not_kv;
  lines.push_back("local liveries (car json + рисунок): " + std::to_string(local.size()) +
                  "; без KV_: " + std::to_string(not_kv));
}

// A dry run of the sync in the given mode and its first 30 results; false when the pass
// ended with an error.
bool add_dry_run_lines(Context& ctx, const std::string& mode, std::vector<std::string>& lines) {
  const Report report = run_sync(ctx, mode, true);
  std::string line = "dry-run (" + mode + "): всего " + std::to_string(report.total) + ", " +
                     counts_text(report.counts());
  if (!report.error.empty()) line += ", ошибка: " + report.error;
  lines.push_back(line);
  for (std::size_t i = 0; i < report.results.size() && i < 30; ++i) {
    const Result& r = report.results[i];
    std::string status = r.status;
    // Pads only shorter words, since resize would cut a longer one: "created" gets 2 blanks, a
    // status of 9 bytes or more stays whole.
    if (status.size() < 9) status.resize(9, ' ');
    lines.push_back("  " + status + " " + r.folder + "  " + r.reason);
  }
  return report.error.empty();
}

// Without ACC's folder there is no dry run: the size of the site's catalogue instead; false
// when the site did not answer with it.
bool add_catalogue_line(Client& client, std::vector<std::string>& lines) {
  if (auto list = client.liveries("acc")) {
    lines.push_back("/api/liveries?game=acc: " + std::to_string(list->size()) +
                    " ливрей (папки ACC нет — без пробного прогона)");
    return true;
  } else {
    lines.push_back("/api/liveries: ОШИБКА " + std::to_string(list.error().status) + " " +
                    list.error().message);
    return false;
  }
}

}  // namespace

SelftestReport run_selftest(const SelftestOptions& o) {
  std::vector<std::string> lines;
  int code = 0;
  // Keeps the first code: a missing interface file (1) followed by a site error (3) ends as 1.
  auto fail = [&](int c) {
    if (code == 0) code = c;
  };
  lines.push_back(std::string(APP_NAME) + " " + VERSION + " — selftest");
  try {
    lines.push_back(runtime_line(o.installed));
    lines.push_back("data dir: " + o.data_dir.string());
    const fs::path index = o.resources / "ui" / "index.html";
    // With an error code the test answers false for an unreadable path; the throwing form would
    // end the checks below with code 2.
    std::error_code ec;
    const bool ui_ok = fs::is_regular_file(index, ec);
    lines.push_back("ui: " + index.string() + " exists=" + word(ui_ok));
    if (!ui_ok) fail(1);
    lines.push_back("documents: " + documents_dir().string());

    // Read only: nothing here saves the settings or the registry.
    Config config(o.data_dir / CONFIG_FILE, o.secrets);
    const Settings s = config.get();
    const AccPaths paths = acc_paths(o.acc_dir.empty() ? s.acc_dir : o.acc_dir);
    const bool root_ok = paths.exists();
    lines.push_back("acc root: " + paths.root.string() + " exists=" + word(root_ok));
    if (root_ok) add_acc_lines(paths, lines);
    const std::string token = config.token();
    lines.push_back(std::string("logged in: ") + word(!token.empty()));

    // Both addresses lose their trailing slashes before they are compared, so --site with an extra
    // "/" still counts as the configured site.
    const std::string configured = strip_slashes(s.site_url);
    const std::string site = o.site.empty() ? configured : strip_slashes(o.site);
    lines.push_back("site: " + site);
    // The token goes to the configured site only; another address is probed anonymously.
    const bool with_token = !token.empty() && site == configured && token_may_go(site);
    Client client(site, with_token ? token : "", "ru");

    if (auto v = client.version()) {
      lines.push_back("/api/app/version: " + text_or_none(v->value("version", ojson())) + " " +
                      text_or_none(v->value("url", ojson())));
    } else {
      lines.push_back("/api/app/version: ОШИБКА " + std::to_string(v.error().status) + " " +
                      v.error().message);
      fail(3);
    }

    bool site_ok = true;
    if (root_ok) {
      Registry registry(o.data_dir / REGISTRY_FILE);
      Context ctx(client, paths, registry, o.data_dir / "cache");
      const ojson user = config.user();
      if (with_token && user.is_object()) ctx.my_id = user.value("id", ojson());
      ctx.cleanup = s.cleanup;
      ctx.cleanup_hours = static_cast<int>(s.cleanup_hours);
      // The mode follows from whether the token is sent, not from the stored mode setting.
      site_ok = add_dry_run_lines(ctx, with_token ? "races" : "all", lines);
    } else {
      site_ok = add_catalogue_line(client, lines);
    }
    if (!site_ok) fail(3);
  } catch (const std::exception& e) {
    // The lines gathered so far stay in the report, and the code below still runs and writes them.
    lines.push_back(std::string("Traceback: ") + e.what());
    fail(2);
  }
  // A report path the caller gave is written where it says, into a folder that exists: no
  // folder is made for it.
  std::string write_error;
  if (!o.out.empty()) {
    std::error_code ec;
    // A bare name such as "report.txt" has an empty parent path; made absolute first, it yields
    // the current folder.
    const fs::path folder = fs::absolute(fs::path(o.out), ec).parent_path();
    if (!fs::is_directory(folder, ec)) {
      write_error = "отчёт не записан: нет папки " + folder.string();
      lines.push_back("out: " + write_error);
      fail(2);
    }
  }
  // This line is part of the text to be written, so a failure of the write below can be told only
  // through write_error and the code.
  lines.push_back(code == 0 ? "result: OK" : "result: FAIL " + std::to_string(code));

  SelftestReport out;
  for (const std::string& l : lines) out.text += l + "\n";
  out.code = code;
  if (!write_error.empty()) {
    out.write_error = std::move(write_error);
    return out;
  }
  const fs::path target = o.out.empty() ? o.data_dir / "selftest.txt" : fs::path(o.out);
  // The write comes first in the condition, so it is tried for the default file too; only the
  // reaction to a failure depends on --out.
  if (auto st = base::write_file_atomic(target, crlf(out.text)); !st && !o.out.empty()) {
    out.write_error = "отчёт не записан: " + st.error();
    // Set directly because fail changes only the local code, which has already been copied into
    // out.
    if (out.code == 0) out.code = 2;
  }
  return out;
}

// A key that is missing or of another type reads as "" or false, so an incomplete probe gives ok
// false instead of an exception.
void uitest_verdict(ojson& report, const std::string& acc_root) {
  auto text = [&](const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_boolean() && it->get<bool>();
  };
  // Counts as a mock unless the key is there as the boolean false: a report without "mock" fails.
  const bool mock = report.contains("mock") ? !report["mock"].is_boolean() || flag("mock") : true;
  // An empty acc_root is ruled out first, because find("") succeeds in every string and would let
  // any page text pass.
  report["ok"] = flag("api") && !text("h1").empty() && text("ver") == std::string("v") + VERSION &&
                 !acc_root.empty() && text("acc").find(acc_root) != std::string::npos && !mock;
}

std::string uitest_report_text(const ojson& report) {
  // Invalid UTF-8 is replaced instead of making dump throw. Line breaks inside strings are escaped
  // by dump, so crlf changes only those of the layout.
  return crlf(report.dump(1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace livery
