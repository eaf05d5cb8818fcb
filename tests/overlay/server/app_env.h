#pragma once
// A temporary data folder, page folder, HOME and private lock folder for an App in a test, with
// the process environment pointed at them (so ACC's settings file and the single-instance lock
// are looked up there) and put back afterwards. One object per test; not shared by threads.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "overlay/game/game.h"
#include "overlay/server/server.h"
#include "tests/temp_dir.h"

namespace kvtest {

class AppHome {
 public:
  AppHome() {
    for (const char* d : {"home", "data", "web", "run", "outside"})
      std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    for (const char* name : {"HOME", "USERPROFILE", "OneDrive", "OneDriveConsumer",
                             "OneDriveCommercial", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  ~AppHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path web() const { return dir_ / "web"; }
  std::filesystem::path bc_file() const {
    return dir_.path() / "home" / "Documents" / "Assetto Corsa Competizione" / "Config" /
           "broadcasting.json";
  }
  void write(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void write_bc(const overlay::Record& settings) const { write(bc_file(), settings.dump()); }
  // config.json of the data folder; a discarded value when it is missing or no JSON.
  overlay::Record config() const {
    auto r = base::read_file(data() / "config.json");
    return r ? overlay::Record::parse(*r, nullptr, false) : overlay::Record();
  }
  // Options of an App living here: no browser, no console output, the given environment.
  overlay::AppOptions app_options(overlay::Env env = {}) const {
    overlay::AppOptions o;
    o.no_browser = true;
    o.home = data();
    o.web = web();
    o.env = std::move(env);
    // No test reaches the real community site: unless it runs a fake one, the site is a
    // loopback port where nothing listens.
    o.env.try_emplace("KV_KORVELTA_URL", "http://127.0.0.1:1");
    o.out = nullptr;
    return o;
  }
  std::string log() const {
    auto r = base::read_file(data() / "overlay.log");
    return r ? *r : "";
  }

 private:
  TempDir dir_;  // removed after the environment is put back
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kvtest
