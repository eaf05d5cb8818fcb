#pragma once
// The two checks of a delivered korvelta-livery-sync: the self-test (--selftest, no window:
// paths, settings, the site and a dry run, as a report) and the verdict of the hidden UI test
// (--uitest, the real page in a hidden window; the window module runs it).
//
// What the UI test expects of the page (ui/index.html and its scripts), read by PROBE_JS
// about every 0.5 s once the page has loaded:
//   - the page reaches the program only through window.kvBridge.api.<operation>(...args),
//     each call a promise of the reply; in the window the global is there before the page's
//     own scripts run, over --serve the injected serve-shim.js makes it;
//   - it calls init() on start;
//   - the first element matching "#tab-sync h1" shows a non-empty heading;
//   - the element with id "ver" shows "v" and init's version ("v1.1.0");
//   - the first element matching "#tab-sync .path-line .mono" shows the ACC root (init's
//     acc.root), which the UI test sets to a folder of its own;
//   - the page holds no element matching script[src="mock.js"] (a stand-in bridge for a
//     plain browser may only be loaded when window.kvBridge is missing).
// The test waits up to 40 s for both "h1" and "ver" to be non-empty.
//
// The self-test report: one line each, in this order,
//   KORVELTA Livery Sync 1.1.0 — selftest
//   runtime: ...                         (the build and whether it runs installed)
//   data dir: <folder>
//   ui: <resources>/ui/index.html exists=True|False    (missing: code 1)
//   documents: <folder>
//   acc root: <folder> exists=True|False
//   menuSettings: texDDS=<n> texCap=<n>[  ВНИМАНИЕ: DDS не создаются]   (root exists)
//   local liveries (car json + рисунок): <n>; без KV_: <n>                (root exists)
//   logged in: True|False
//   site: <address>
//   /api/app/version: <version> <url>   |  /api/app/version: ОШИБКА <status> <message>  (code 3)
//   dry-run (<mode>): всего <n>, {"created": 0, ...}[, ошибка: <e>]  and up to 30 rows   (root
//   exists; an error: code 3)  |  /api/liveries?game=acc: <n> ливрей (папки ACC нет — без
//   пробного прогона)  |  /api/liveries: ОШИБКА <status> <message>  (code 3)
//   out: отчёт не записан: нет папки <folder>   (--out names a folder that does not exist: code 2;
//                                                the program checks this before it runs the test)
//   result: OK | FAIL <code>
// The first code set stays: 1 interface file missing, 3 site or dry-run error, 2 unexpected.
//
// The stored token goes only to the site of the setting site_url: a --site that names another
// address is probed anonymously, and its dry run is then of the whole catalogue.
//
// Thread-safety: run() is called once, on one thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/platform/secret_store.h"
#include "livery_sync/engine/api.h"

namespace livery {

struct SelftestOptions {
  std::string site;     // "" for the setting site_url
  std::string acc_dir;  // "" for the setting acc_dir (else the automatic folder)
  std::string out;      // "" for selftest.txt in the data folder
  std::filesystem::path data_dir;
  std::filesystem::path resources;  // holds ui/
  base::platform::SecretStore secrets = base::platform::SecretStore();
  bool installed = false;  // the program runs from an installed copy
};

struct SelftestReport {
  std::string text;  // the lines, each with "\n"
  int code = 0;
  std::string write_error;  // "" or why the report named by --out was not written
};

// Builds the report (reads settings, the ACC folder and the site; writes nothing but the
// report), writes it with CR LF line ends to out and returns it. A report for selftest.txt
// that cannot be written is ignored; an out whose folder does not exist (none is made) or
// that cannot be written sets write_error and a code of 2 when none was set.
SelftestReport run_selftest(const SelftestOptions& options);

// The script the UI test evaluates in the page: a JSON text {api, h1, ver, acc, mock}.
extern const char* const PROBE_JS;
inline constexpr double UITEST_SECONDS = 90.0;
inline constexpr double UITEST_LOAD_WAIT_S = 60.0;
inline constexpr int UITEST_PROBES = 80;
inline constexpr double UITEST_PROBE_PAUSE_S = 0.5;

// The UI test's verdict over the probe's keys copied into report: ok true only when api is
// true, h1 is non-empty, ver is "v" and the version, acc holds acc_root, and mock is false.
void uitest_verdict(ojson& report, const std::string& acc_root);

// The report file's text: JSON indented by 1 blank, non-ASCII as it is, CR LF line ends.
std::string uitest_report_text(const ojson& report);

}  // namespace livery
