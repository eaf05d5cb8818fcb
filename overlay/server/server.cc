#include "overlay/server/server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/failure_text.h"
#include "base/file.h"
#include "base/http_server.h"
#include "base/kept_json.h"
#include "base/platform/browser.h"
#include "base/platform/open_files.h"
#include "base/platform/port_check.h"
#include "base/platform/program_dir.h"
#include "base/platform/signals.h"
#include "base/py.h"
#include "base/thread.h"
#include "overlay/game/acc.h"
#include "overlay/game/acc_client.h"
#include "overlay/game/acc_settings.h"
#include "overlay/game/lmu.h"
#include "overlay/game/lmu_client.h"
#include "overlay/pilot/pilot.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server_http.h"
#include "overlay/server/site_sync.h"

namespace overlay {

namespace fs = std::filesystem;

namespace {

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

int clamp_int(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

// An address as the host of a URL: an IPv6 one in brackets, its zone's "%" written "%25".
std::string url_host(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  std::string out = "[";
  for (const char c : address) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out + "]";
}

bool is_mode(const std::string& mode) {
  return std::find(GameClient::MODES.begin(), GameClient::MODES.end(), mode) !=
         GameClient::MODES.end();
}

}  // namespace

// ---- AppOptions ------------------------------------------------------------------------------

AppOptions AppOptions::from_process(int argc, char** argv) {
  AppOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--pilot") o.pilot = true;
    if (a == "--no-browser") o.no_browser = true;
  }
  fs::path program = base::platform::program_dir(argc > 0 ? argv[0] : nullptr);
  std::error_code ec;
  const char* home = std::getenv("KV_HOME");
  o.home = (home != nullptr && *home != 0) ? fs::absolute(home, ec) : program;
  // The pages ship beside the program; a program run from its build folder finds them in the
  // source tree.
  base::platform::ResourceDir pages = base::platform::resource_dir(program, {"web"});
  if (pages) {
    o.web = pages.root / "web";
  } else {
    std::string tried;
    for (const fs::path& p : pages.tried)
      tried += (tried.empty() ? "" : ", ") + (p / "web").string();
    o.web_error = "Не нашёл папку страниц web (искал: " + tried +
                  "). Положи папку web рядом с программой: она ставится вместе с ней (cmake "
                  "--install или архив)";
  }
  for (const ConfigKey& k : CONFIG_KEYS) {
    std::string name = env_name(k.key);
    const char* v = std::getenv(name.c_str());
    if (v != nullptr) o.env[name] = v;
  }
  return o;
}

// ---- WeatherReader ---------------------------------------------------------------------------

WeatherReader::WeatherReader(State& state, base::Clock& clock, base::LogFn log,
                             std::optional<std::string> shm_prefix)
    : state_(state),
      clock_(clock),
      log_(std::move(log)),
      reader_(shm_prefix ? shm::Reader(*shm_prefix) : shm::Reader()) {}

WeatherReader::~WeatherReader() { stop(); }

base::Status WeatherReader::start() {
  base::MutexLock g(mu_);
  if (thread_.joinable()) return base::err("acc-wx already runs");
  stop_ = false;
  thread_ = std::thread(&WeatherReader::run_, this);
  return base::ok();
}

void WeatherReader::stop() {
  {
    base::MutexLock g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Record WeatherReader::read() {
  // The broadcasting protocol's weather arrives as zeros: ACC's weather lives only in its
  // shared-memory graphics page (none with ACC on another machine).
  std::optional<shm::Graphics> g = reader_.graphics();
  if (!g) return Record::object();
  std::optional<std::string_view> status = shm::status_label(g->status);
  if (!status || *status == "off") {
    reader_.close();  // the game's pages go when nobody holds them
    return Record::object();
  }
  const int32_t rain[3] = {g->rainIntensity, g->rainIntensityIn10min, g->rainIntensityIn30min};
  for (int32_t r : rain)
    if (r < 0 || r > 5) return Record::object();
  if (g->trackGripStatus < 0 || g->trackGripStatus > 6) return Record::object();
  return {{"rain", {rain[0], rain[1], rain[2]}},
          {"grip", g->trackGripStatus},
          {"t", clock_.now_mono()}};
}

void WeatherReader::run_() {
  base::set_thread_name("acc-wx");
  base::MutexLock l(mu_);
  while (!stop_) {
    l.unlock();
    Record wx = Record::object();
    try {
      wx = read();
    } catch (const std::exception&) {
      reader_.close();
      wx = Record::object();  // a failed read leaves the weather empty
    }
    state_.set_wx(std::move(wx));
    l.lock();
    cv_.wait_for(l, seconds(PERIOD_S), [this] {
      mu_.assert_held();
      return stop_;
    });
  }
}

// ---- BrowserTimer ----------------------------------------------------------------------------

BrowserTimer::BrowserTimer(std::string url, double delay_s)
    : url_(std::move(url)), delay_s_(delay_s) {}

BrowserTimer::~BrowserTimer() { stop(); }

base::Status BrowserTimer::start() {
  base::MutexLock g(mu_);
  if (thread_.joinable()) return base::err("browser timer already runs");
  thread_ = std::thread([this] {
    base::set_thread_name("browser");
    base::MutexLock l(mu_);
    if (cv_.wait_for(l, seconds(delay_s_), [this] {
          mu_.assert_held();
          return stop_;
        }))
      return;
    l.unlock();
    // A missing xdg-open (a server without a desktop) is no failure of the server.
    (void)base::platform::open_in_browser(url_);
  });
  return base::ok();
}

void BrowserTimer::stop() {
  {
    base::MutexLock g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- App: construction -----------------------------------------------------------------------

const char* const App::OLD_SETTINGS_TEXT =
    "ACC запущена со старыми настройками Broadcasting — перезапусти ACC, чтобы она перечитала "
    "broadcasting.json";

std::string App::no_settings_text(const std::string& err) {
  return "ACC отказала: " + err + ". Не нашёл настроек Broadcasting — проверь broadcasting.json";
}

App::App(AppOptions options)
    : options_(std::move(options)),
      clock_(base::SystemClock::instance()),
      logger_(options_.home / "overlay.log", clock_, options_.out),
      cfg_(options_.home / "config.json", default_config(options_.pilot),
           [this](const std::string& msg) { logger_.log(msg); }) {
  prepare_home_();
  load_config_();
  lock_pilot_port_();
  check_http_port_();
  // Temporaries of writes that a kill cut short (config.json's hold passwords and keys).
  remove_stale_temporaries_();
  std::string mode = "acc";
  if (!options_.pilot) {
    // A game other than the three was refused with its line when config.json was read.
    const std::string wanted = cfg_.text("game");
    mode = is_mode(wanted) ? wanted : "auto";
  }
  if (mode != "lmu") ensure_bc_();
  build_model_(mode);
  build_components_();
}

void App::prepare_home_() {
  // Without its pages the server would answer every page with "not found": it does not start.
  if (options_.web.empty())
    throw base::FatalError(options_.web_error.empty() ? "Нет папки страниц web"
                                                      : options_.web_error);
  // A data folder that cannot be made (a file in its place, no right to make it) would fail
  // every save while the server runs: it does not start.
  std::error_code ec;
  fs::create_directories(options_.home, ec);
  if (!ec && !fs::is_directory(options_.home, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    throw base::FatalError("папка данных: " + base::failure_text(ec, options_.home.string()) +
                           " — другую папку данных задаёт переменная окружения KV_HOME");
}

void App::load_config_() {
  // config.json over the mode's defaults; a first start leaves them on disk.
  ConfigLoad load = cfg_.load();
  update_secrets_();
  if (!load.written) log("Не смог записать config.json: " + load.written.error());
  for (const std::string& line : load.bad) log(line);

  // Environment overrides, in memory only: config.json never receives them.
  auto overrides = env_overrides(options_.env);
  if (!overrides) throw base::FatalError(overrides.error());
  for (const std::string& line : override_notes(*overrides)) log(line);
  cfg_.apply_overrides(*overrides);
  update_secrets_();
  settings_ = ServerSettings::read(cfg_);
}

void App::check_http_port_() {
  // A limit of open files too low for a command to always get in fails the start, as does a
  // port another program holds, before ACC is asked for anything (its settings file, a
  // registration).
  if (std::string low = base::HttpServer::open_files_refusal(base::platform::open_files_limit());
      !low.empty())
    throw base::FatalError(low);
  const std::optional<int64_t> port = settings_.http_port;
  if (!port || *port < 0 || *port > 65535) return;  // refused with its text when the server starts
  const base::Status st =
      base::platform::check_tcp_port(settings_.listen, static_cast<uint16_t>(*port));
  if (!st) throw base::FatalError(http_start_failure(settings_.listen, *port, st.error()));
}

void App::lock_pilot_port_() {
  // One pilot server per port: a second one leaves before it touches anything.
  if (!options_.pilot) return;
  std::string port = std::to_string(settings_.http_port.value_or(HTTP_PORT_PILOT));
  auto taken = pilot_lock_.try_lock("korvelta-pilot-" + port + ".lock");
  if (!taken) throw base::FatalError("Блокировка сервера пилота: " + taken.error());
  if (!*taken) {
    log("Сервер пилота на порту " + port + " уже запущен — этот выходит");
    throw base::FatalError("", 0);
  }
}

void App::build_model_(const std::string& mode) {
  ui_kept_ = std::make_unique<base::KeptJsonFile>(ui_file(), log_fn());
  const Record& ui_defaults = options_.pilot ? PILOT_UI : DEFAULT_UI;
  Record ui = load_json(*ui_kept_, ui_defaults);
  state_ = std::make_unique<State>(
      std::move(ui),
      PageSettings::MergeFn([this, &ui_defaults](const Record& before, const Record& after) {
        // Another server on this data folder may have saved its page settings since: this
        // change goes over them, key by key, and this server takes theirs.
        auto change = ui_kept_->change(base::MAX_JSON_DEPTH, base::JsonDepth::items);
        PageSettings::Saved out;
        if (change.theirs()) {
          // Their file over the defaults, judged as loaded settings are, this change over it.
          const Record none = Record::object();
          out.theirs =
              PageSettings::as_loaded(merged_json(ui_defaults, *change.theirs(), none, none));
          out.merged = *out.theirs;
          base::lay_changes(*out.merged, before, after);
        }
        // Settings that would pass a bound are refused before anything is written, never
        // written and then cut. (A change that could not take the lock has read nothing: it
        // fails as busy and keeps this change for the next save.)
        if (change.status()) {
          if (base::Status fits = ui_fits(out.merged ? *out.merged : after); !fits) {
            out.status = std::move(fits);
            out.merged.reset();
            out.refused = true;
            return out;
          }
        }
        out.status = save_json(change, out.merged ? *out.merged : after);
        if (!out.status) log("Не смог сохранить ui.json: " + out.status.error());
        return out;
      }),
      clock_, rng_);
  presets_ = std::make_unique<Presets>(options_.home / "presets.json", log_fn());
  setups_ = std::make_unique<Setups>(Setups::RootFinder{}, options_.home / "setup-backups");
  state_->set_presets(presets_.get());
  client_ = std::make_unique<GameClient>(mode, factories_(), state_.get(), log_fn());
  state_->set_client(client_.get());
  std::error_code ec;
  fs::create_directories(cache(), ec);
}

void App::build_components_() {
  // The components run() starts, in this order, and stops in reverse: the game clients, the
  // pilot loop (pilot mode), the site loops, the publisher, the weather thread (broadcast
  // mode), and last the HTTP server, so that nothing answers before the rest runs.
  game_runner_ = std::make_unique<base::StartStop<GameClient>>(*client_);
  components_.push_back(game_runner_.get());
  if (options_.pilot) {
    Pilot::Options po;
    po.hz = settings_.pilot_hz;
    po.home = options_.home;
    pilot_ = std::make_unique<Pilot>(*state_, log_fn(), po, clock_);
    components_.push_back(pilot_.get());
  }
  SiteSync::Options so;
  so.pilot = options_.pilot;
  so.home = options_.home;
  site_ = std::make_unique<SiteSync>(cfg_, *state_, *client_, published_, log_fn(), so, clock_);
  components_.push_back(site_.get());
  build_publisher_();
  components_.push_back(publisher_.get());
  if (!options_.pilot) {
    weather_ = std::make_unique<WeatherReader>(*state_, clock_, log_fn());
    components_.push_back(weather_.get());
  }
  build_http_();
  components_.push_back(http_.get());
}

void App::build_publisher_() {
  Publisher::Options publish;
  publish.pilot = options_.pilot;
  if (pilot_) {
    Pilot* pilot = pilot_.get();
    publish.pilot_snapshot = [pilot] { return pilot->snapshot(); };
  }
  // The automatic director and the automatic results belong to the broadcast; the pilot's
  // publisher only takes snapshots.
  Publisher::StepFn advance;
  if (!options_.pilot) advance = [this] { state_->advance(); };
  // The broadcast's snapshot is the model's alone: a pass with nothing new sends the last
  // bytes again. The pilot view carries the pilot's own snapshot, which the count misses.
  if (!options_.pilot) publish.version = [this] { return state_->snapshot_version(); };
  publisher_ = std::make_unique<Publisher>(
      std::move(advance), [this] { return state_->snapshot(); }, published_, log_fn(), publish);
}

void App::build_http_() {
  http_ = std::make_unique<HttpApi>(
      ApiContext{cfg_, *state_, *presets_, published_, options_.pilot, options_.web, log_fn(),
                 [this](const Record& value) { return set_game(value); },
                 [this] { client_->stop(); }, setups_.get(), pilot_.get()});
  if (pilot_) {
    Pilot* pilot = pilot_.get();
    http_->hooks().fast = [pilot](int64_t seen, double timeout_s) {
      return pilot->wait_fast(seen, timeout_s);
    };
    http_->hooks().fuel = [pilot] { return pilot->fuel_api(); };
  }
  SiteSync* site = site_.get();
  // The command has stored the event in event_id and config.json already.
  http_->hooks().korvelta = [site](int64_t) { site->resync(); };
  http_->hooks().avatar = [site](const std::string& id) -> std::optional<Avatar> {
    std::optional<SiteImage> a = site->avatar(id);
    if (!a) return std::nullopt;
    return Avatar{std::move(a->bytes), std::move(a->type)};
  };
  http_->hooks().store_results_png = [site](std::string png, Record results) {
    site->store_results_png(png, results);
  };
}

App::~App() {
  if (browser_) browser_->stop();
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->stop();
  if (client_) client_->stop();
  state_.reset();
  client_.reset();
}

std::map<std::string, GameClient::Factory> App::factories_() {
  std::map<std::string, GameClient::Factory> f;
  f["acc"] = [this](GameHandler& handler) { return make_acc_(handler); };
  // The pilot's HUD reads ACC alone.
  if (!options_.pilot) {
    f["lmu"] = [this](GameHandler& handler) -> std::shared_ptr<GameConnection> {
      return std::make_shared<LmuClient>(settings_.lmu_host, settings_.lmu_port, settings_.lmu_hz,
                                         &handler, log_fn(), 2.0, clock_);
    };
  }
  return f;
}

void App::update_secrets_() { logger_.set_secrets(cfg_.secrets()); }

// ---- App: logging ----------------------------------------------------------------------------

void App::log(const std::string& msg) const { logger_.log(msg); }

base::LogFn App::log_fn() const {
  return [this](const std::string& msg) { logger_.log(msg); };
}

// ---- App: ACC settings -----------------------------------------------------------------------

void App::ensure_bc_() {
  base::MutexLock g(bc_mu_);
  Record c = cfg_.effective();
  BroadcastingResult r = ensure_broadcasting(c);
  cfg_.set("_bc_file", c.value("_bc_file", Record()));
  if (r.kind == BroadcastingKind::adopted) {
    // ACC's own settings are real settings: they are kept and saved with the next save.
    for (const char* key : {"acc_port", "acc_password", "command_password"})
      cfg_.set(key, c.value(key, Record()));
    update_secrets_();
  }
  log(r.text);
  if (makes_hint(r.kind)) bc_hint_ = r.text;
}

std::string App::bc_hint() const {
  base::MutexLock g(bc_mu_);
  return bc_hint_;
}

std::shared_ptr<GameConnection> App::make_acc_(GameHandler& handler) {
  int port = clamp_int(cfg_.whole("acc_port").value_or(ACC_DEFAULT_PORT), 0, 65535);
  // The port and the passwords are read now: the settings check and the rejection recovery
  // change them while the server runs.
  auto acc = std::make_shared<AccClient>(settings_.acc_host, port, cfg_.text("acc_password"),
                                         cfg_.text("command_password"),
                                         options_.pilot ? "KORVELTA Pilot" : "KORVELTA Overlay",
                                         settings_.update_ms, &handler, log_fn(), clock_);
  acc->set_on_rejected([this](const std::string& err) { return on_rejected_(err); });
  std::string hint = bc_hint();
  if (!hint.empty()) {
    acc->set_hint(hint);
    acc->set_error(hint);
  }
  return acc;
}

std::optional<std::string> App::on_rejected_(const std::string& err) {
  std::string bc_file = cfg_.text("_bc_file");
  fs::path path = bc_file.empty() ? broadcasting_file() : fs::path(bc_file);
  // The same rule as the check at start: a port ACC cannot listen on, or a password that is
  // not a text, makes the file unreadable, and nothing changes.
  std::optional<Record> data = read_broadcasting(path);
  std::optional<BroadcastingSettings> file = data ? broadcasting_settings(*data) : std::nullopt;
  if (!file) return no_settings_text(err);
  const int port = file->port;
  const std::string& password = file->password;
  const std::string& command_password = file->command_password;

  auto acc = std::dynamic_pointer_cast<AccClient>(client_ ? client_->acc() : nullptr);
  if (!acc) return std::nullopt;
  auto [host, current_port] = acc->addr();
  if (port == current_port && password == acc->password() &&
      command_password == acc->command_password())
    return std::string(OLD_SETTINGS_TEXT);

  log("ACC: беру настройки из broadcasting.json (порт " + std::to_string(port) +
      ") и подключаюсь заново");
  acc->set_addr(host, port);
  acc->set_password(password);
  acc->set_command_password(command_password);
  cfg_.set("acc_port", port);
  cfg_.set("acc_password", password);
  cfg_.set("command_password", command_password);
  update_secrets_();
  return std::nullopt;
}

// ---- App: game switch ------------------------------------------------------------------------

base::Status App::set_game(const Record& mode) {
  base::MutexLock g(game_mu_);
  if (options_.pilot) return base::err("у HUD пилота — только ACC");
  if (!mode.is_string() || !is_mode(mode.get<std::string>())) return base::err("неизвестная игра");
  std::string m = mode.get<std::string>();
  if (m != "lmu" && !client_->acc()) ensure_bc_();
  cfg_.set("game", m);
  // The switch is made whatever the disk says; a failed save is answered as one, since the
  // next start would not know the choice.
  base::Status saved = cfg_.save();
  if (!saved) log("Не смог сохранить config.json: " + saved.error());
  if (base::Status switched = client_->set_mode(m); !switched) return switched;
  if (!saved) return base::err("не записался: " + saved.error());
  return base::ok();
}

// ---- App: run and stop -----------------------------------------------------------------------

std::string App::base_url() const {
  // Once the HTTP server listens, the address and the port it got (http_port 0 asks for any
  // free one). Every interface includes the loopback one.
  const uint16_t listening = http_ ? http_->port() : 0;
  std::string host = http_ ? http_->address() : "";
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + url_host(host) + ":" +
         std::to_string(listening ? listening
                                  : cfg_.whole("http_port").value_or(HTTP_PORT_BROADCAST));
}

void App::log_addresses_() const {
  std::string base = base_url();
  log("Оверлей для OBS:  " + base + "/overlay   (Browser Source 1920×1080)");
  log("Пульт режиссёра:  " + base + "/control");
  if (options_.pilot) log("HUD пилота:       " + base + "/pilot");
  std::string lmu = "LMU (WebUI " + cfg_.text("lmu_host") + ":" + cfg_.text("lmu_port") + ")";
  std::string mode = client_->mode();
  if (mode == "auto")
    log("Игра: авто — " + lmu + ", иначе ACC");
  else if (mode == "acc")
    log("Игра: ACC");
  else
    log("Игра: " + lmu);
  log("Страницы: " + options_.web.string());
}

namespace {

// The stale temporaries of write_file_atomic in folder and in its subfolders down to depth
// levels (links are not followed).
void remove_stale_in_tree(const fs::path& folder, int depth) {
  base::remove_stale_temporaries_in(folder);
  if (depth <= 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_symlink(e) && it->is_directory(e)) remove_stale_in_tree(it->path(), depth - 1);
  }
}

}  // namespace

void App::remove_stale_temporaries_() const {
  const fs::path& home = options_.home;
  for (const fs::path& folder : {home, home / "cache", home / RESULTS_DIR})
    base::remove_stale_temporaries_in(folder);
  base::remove_stale_temporaries(broadcasting_file().string() + ".bak");
  if (!options_.pilot) return;
  for (const char* folder : {"telemetry", "trackmaps", "references"})
    base::remove_stale_temporaries_in(home / folder);
  base::remove_stale_temporaries(home / "telemetry" / "_index");
  // The setups and their backups: <root>/<car>/<track>/<name>.json.
  remove_stale_in_tree(home / "setup-backups", 2);
  if (auto root = setups_root()) remove_stale_in_tree(*root, 2);
}

void App::stop_components_(std::vector<base::Component*>& started) {
  for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop();
  started.clear();
}

void App::run() {
  base::platform::block_stop_signals();
  std::vector<base::Component*> started;
  for (base::Component* c : components_) {
    base::Status st = c->start();
    if (!st) {
      stop_components_(started);
      throw base::FatalError(st.error());
    }
    started.push_back(c);
  }
  log_addresses_();
  if (!options_.no_browser) {
    browser_ = std::make_unique<BrowserTimer>(base_url() + "/control", 1.0);
    (void)browser_->start();
  }

  // Serve until a stop signal (quietly); the idle server wakes this thread once a second.
  while (!base::platform::wait_stop_signal(1.0)) {
  }

  // A component stuck in a call that never returns must not keep the server alive.
  stop_deadline_.emplace(base::platform::STOP_GRACE_S, 0);
  if (browser_) browser_->stop();
  published_.wake_all();
  stop_components_(started);
}

}  // namespace overlay
