// korvelta-server: reads the game and serves the live race to the overlay and control pages
// (with --pilot, one driver's HUD). Start-up failures end here with their message and code.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure_text.h"
#include "base/platform/open_files.h"
#include "base/platform/signals.h"
#include "base/result.h"
#include "overlay/server/server.h"
#include "overlay/server/server_config.h"

namespace {

// The usage: the options, the data folder and the environment overrides of config.json's
// keys with their built-in values.
std::string usage(const overlay::AppOptions& o) {
  std::string u =
      "KORVELTA Overlay: оверлей и пульт режиссёра трансляции ACC/LMU, с --pilot — HUD пилота\n"
      "Запуск: korvelta-server [--pilot] [--no-browser]\n"
      "\n"
      "Параметры:\n"
      "  -h,--help     эта справка\n"
      "  --version     версия программы\n"
      "  --pilot       режим пилота: HUD, телеметрия и тренер своей машины из ACC (порт 8767)\n"
      "  --no-browser  не открывать пульт режиссёра в браузере при запуске\n"
      "\n"
      "Папка данных: KV_HOME, иначе папка программы (сейчас " +
      o.home.string() +
      "):\n"
      "  config.json (настройки, пишется при первом запуске), ui.json, presets.json, "
      "overlay.log, cache/\n"
      "\n"
      "Переменные окружения: KV_ и ключ config.json заглавными буквами заменяют этот ключ\n"
      "на один запуск и в config.json не пишутся (по умолчанию):\n";
  const overlay::Record defaults = overlay::default_config(false);
  for (const overlay::ConfigKey& k : overlay::CONFIG_KEYS) {
    std::string name = overlay::env_name(k.key);
    std::string line = "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') +
                       std::string(k.key);
    const auto& v = defaults[std::string(k.key)];
    if (k.key == "http_port")
      line += " (8765, с --pilot 8767)";
    else if (!k.secret && !(v.is_string() && v.get<std::string>().empty()))
      line += " (" + v.dump() + ")";
    u += line + "\n";
  }
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  // A host that stops reading our output must not end the server; stop signals are taken
  // only by App::run, never by a worker thread.
  base::platform::ignore_broken_pipe();
  base::platform::block_stop_signals();
  base::platform::raise_open_files_limit();
  try {
    overlay::AppOptions options = overlay::AppOptions::from_process(argc, argv);
    // The usage, or a refused argument, before anything is written or started.
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--help" || a == "-h") {
        std::fputs(usage(options).c_str(), stdout);
        return 0;
      }
      if (a == "--version") {
        std::fputs("korvelta-server " KV_VERSION "\n", stdout);
        return 0;
      }
    }
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a != "--pilot" && a != "--no-browser") {
        std::fprintf(stderr, "korvelta-server: %s\n\n%s",
                     base::failure_text(base::FailureKind::unknown_option, a).c_str(),
                     usage(options).c_str());
        return 2;
      }
    }
    overlay::App app(std::move(options));
    app.run();
  } catch (const base::FatalError& e) {
    if (*e.what() != 0) std::fprintf(stderr, "korvelta-server: %s\n", e.what());
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvelta-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
