// fake-site: plays the community site on 127.0.0.1 for manual runs and tests.
//
// Prints "fake-site listening on http://127.0.0.1:<port>" once it is bound, then serves until
// SIGINT or SIGTERM and exits 0. Run with --help for the options.
#include "tools/lib/fake_site.h"

#include <filesystem>
#include <iostream>
#include <string>

#include "base/file.h"
#include "base/platform/signals.h"

namespace {

// The defaults quoted here for port and author are set again in main, so both places change
// together.
const char* HELP =
    "usage: fake-site [options]\n"
    "\n"
    "Serves the community site's REST API as korvelta-livery-sync uses it: catalogue\n"
    "(GET /api/liveries), archives (GET /files/<id>.zip), upload and deletion of own liveries,\n"
    "device sign-in (POST /api/app/link, /api/app/link/poll), account and version; and as\n"
    "korvelta-server uses it: roster (GET /api/overlay/pilots), briefing, race-direction\n"
    "penalties (GET /api/live/penalties), flag (GET /api/live/flag), live push and results\n"
    "upload (POST /api/live/push, /api/live/results, both with X-Live-Key), avatars.\n"
    "\n"
    "options:\n"
    "  --port N             port on 127.0.0.1 (default 8790; 0 picks a free one)\n"
    "  --token T            token that a confirmed sign-in code hands out (default tok-fake-1)\n"
    "  --user-id N          the signed-in user's id (default 7)\n"
    "  --user-name NAME     the signed-in user's name (default \"red fox\")\n"
    "  --version V          the version GET /api/app/version answers (default 1.1.0)\n"
    "  --expires-in S       lifetime of a sign-in code in seconds (default 600)\n"
    "  --interval S         poll interval the site asks for (default 1)\n"
    "  --polls-before-ok N  polls answered \"pending\" before the code counts as confirmed\n"
    "                       (default 1; -1: never)\n"
    "  --livery DIR         add a livery to the catalogue: the folder's name and its files\n"
    "                       (repeatable)\n"
    "  --zip FILE           add a livery whose archive is FILE as it is (a crafted or broken\n"
    "                       archive); its folder is the file's name without .zip (repeatable)\n"
    "  --author-id N        author of the liveries added after it (default 1)\n"
    "  --taken FOLDER       a folder that another pilot owns: uploads to it get 409\n"
    "  --wrong-digest       archives announce a digest that does not match their bytes\n"
    "  --oversize BYTES     archives are BYTES of zeros instead (a body that is too big)\n"
    "  --slow-ms MS         pause MS milliseconds between 64 KiB pieces of an archive\n"
    "  --absolute-urls      archive urls in the catalogue as absolute addresses\n"
    "  --live-key K         the key the push and results upload must carry (default\n"
    "                       live-fake-1)\n"
    "  --roster FILE        JSON answer of GET /api/overlay/pilots\n"
    "  --briefing FILE      JSON answer of GET /api/overlay/briefing\n"
    "  --penalties FILE     JSON answer of GET /api/live/penalties\n"
    "  --flag FILE          JSON answer of GET /api/live/flag and of each push\n"
    "  --avatar NAME=FILE   serve FILE at /avatars/NAME (type by extension: png, jpg, webp)\n"
    "                       (repeatable)\n"
    "  --help               this text\n";

// Prints the options to stderr and returns 2; --help writes the same text to stdout and ends with
// 0.
int usage() {
  std::cerr << HELP;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::fake_site::FakeSite::Options o;
  o.port = 8790;
  std::vector<tools::fake_site::Livery> liveries;
  std::vector<std::string> taken;
  // A --zip livery enters the catalogue without members, and its bytes wait here until the site
  // has given the livery an id.
  std::vector<std::pair<std::size_t, std::string>> raw_archives;  // livery index -> bytes
  int64_t author_id = 1;
  bool wrong_digest = false;
  // Left unset, archives keep their own bytes; a set value, even 0, is passed on as a size.
  std::optional<int64_t> oversize;
  int slow_ms = 0;
  std::vector<std::pair<std::string, std::string>> scripted;  // what -> JSON file
  std::vector<std::pair<std::string, std::string>> avatars;   // name -> file

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the next argument and steps over it. With none left it ends the program with status
    // 2, so callers always get a string and need no check.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake-site: " << a << " needs " << what << "\n";
        std::exit(usage());
      }
      return argv[++i];
    };
    // The number parsers throw on text that is no number or does not fit, and directory_iterator
    // throws on a folder it cannot open. Both land in the catch below and end with status 2.
    try {
      if (a == "--help" || a == "-h") {
        std::cout << HELP;
        return 0;
      } else if (a == "--port") {
        o.port = static_cast<uint16_t>(std::stoi(value("a port")));
      } else if (a == "--token") {
        o.token = value("a token");
      } else if (a == "--user-id") {
        o.user_id = std::stoll(value("an id"));
      } else if (a == "--user-name") {
        o.user_name = value("a name");
      } else if (a == "--version") {
        o.version = value("a version");
      } else if (a == "--expires-in") {
        o.link_expires_in = std::stoi(value("seconds"));
      } else if (a == "--interval") {
        o.link_interval = std::stoi(value("seconds"));
      } else if (a == "--polls-before-ok") {
        o.polls_before_ok = std::stoi(value("a count"));
      } else if (a == "--author-id") {
        // Applies to the liveries named after it. With "--livery A --author-id 5 --livery B", A
        // has author 1 and B author 5.
        author_id = std::stoll(value("an id"));
      } else if (a == "--livery") {
        const std::filesystem::path dir = value("a folder");
        tools::fake_site::Livery l;
        l.folder = dir.filename().string();
        l.title = l.folder;
        l.author_id = author_id;
        // Reads one level only: subfolders are skipped, and the members come in whatever order the
        // file system lists them.
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          if (!e.is_regular_file()) continue;
          auto bytes = base::read_file(e.path());
          if (!bytes) {
            std::cerr << "fake-site: " << bytes.error() << "\n";
            return 2;
          }
          l.members.emplace_back(e.path().filename().string(), *bytes);
        }
        liveries.push_back(std::move(l));
      } else if (a == "--zip") {
        const std::filesystem::path file = value("an archive");
        auto bytes = base::read_file(file);
        if (!bytes) {
          std::cerr << "fake-site: " << bytes.error() << "\n";
          return 2;
        }
        tools::fake_site::Livery l;
        l.folder = file.stem().string();
        l.title = l.folder;
        l.author_id = author_id;
        // The index is taken before the push_back, so it is the position this livery is about to
        // get. After two --livery options the first --zip has index 2.
        raw_archives.emplace_back(liveries.size(), *bytes);
        liveries.push_back(std::move(l));
      } else if (a == "--taken") {
        taken.push_back(value("a folder"));
      } else if (a == "--wrong-digest") {
        wrong_digest = true;
      } else if (a == "--oversize") {
        oversize = std::stoll(value("a byte count"));
      } else if (a == "--slow-ms") {
        slow_ms = std::stoi(value("milliseconds"));
      } else if (a == "--live-key") {
        o.live_key = value("a key");
      } else if (a == "--roster" || a == "--briefing" || a == "--penalties" || a == "--flag") {
        // Only the option and the file name are kept here. The file is read once the site exists,
        // and the option's name then selects the setter.
        scripted.emplace_back(a, value("a JSON file"));
      } else if (a == "--avatar") {
        const std::string v = value("NAME=FILE");
        // Splits at the first '=', so the file name may contain one but NAME may not:
        // "a.png=/tmp/x=1.png" serves /tmp/x=1.png as a.png. An empty NAME is thrown to the catch
        // below, which reports it as a bad value.
        const auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0) throw std::invalid_argument("avatar");
        avatars.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      } else if (a == "--absolute-urls") {
        o.absolute_urls = true;
      } else {
        std::cerr << "fake-site: unknown option " << a << "\n";
        return usage();
      }
    } catch (const std::exception&) {
      std::cerr << "fake-site: bad value for " << a << "\n";
      return 2;
    }
  }

  // Comes before site.start(), so the stop signals are already held back for wait_stop_signal when
  // the site begins to serve.
  base::platform::block_stop_signals();
  try {
    tools::fake_site::FakeSite site(o);
    site.start();
    // Ids in the order of liveries, so an index from raw_archives finds the id of its livery. All
    // liveries must therefore be added before the archives are set.
    std::vector<int64_t> ids;
    for (const auto& l : liveries) ids.push_back(site.add_livery(l));
    for (const auto& [index, bytes] : raw_archives) site.set_archive(ids[index], bytes);
    for (const auto& f : taken) site.take_folder(f);
    site.set_wrong_digest(wrong_digest);
    site.set_oversize(oversize);
    site.set_slow_body(slow_ms);
    for (const auto& [what, file] : scripted) {
      auto bytes = base::read_file(file);
      // Parsing without exceptions returns a discarded value for bad JSON. An unreadable file is
      // turned into the same value, so one check below covers both and ends with status 2.
      const auto json = bytes ? tools::fake_site::Json::parse(*bytes, nullptr, false)
                              : tools::fake_site::Json(tools::fake_site::Json::value_t::discarded);
      if (json.is_discarded()) {
        std::cerr << "fake-site: " << what << " " << file << ": not a JSON file\n";
        return 2;
      }
      if (what == "--roster") site.set_roster(json);
      if (what == "--briefing") site.set_briefing(json);
      if (what == "--penalties") site.set_penalties(json);
      if (what == "--flag") site.set_flag(json);
    }
    for (const auto& [name, file] : avatars) {
      auto bytes = base::read_file(file);
      if (!bytes) {
        std::cerr << "fake-site: " << bytes.error() << "\n";
        return 2;
      }
      const std::string ext = std::filesystem::path(file).extension().string();
      // Compares the extension exactly as written; whatever is neither .png nor .webp is served as
      // image/jpeg.
      const std::string type = ext == ".png"    ? "image/png"
                               : ext == ".webp" ? "image/webp"
                                                : "image/jpeg";
      // Prints what add_avatar returned for this picture. These lines come before the listening
      // line, so a caller that reads up to that line has them all.
      std::cout << "avatar " << site.add_avatar(name, *bytes, type) << std::endl;
    }
    // Printed last, after the catalogue, the JSON answers and the avatars are in place. A caller
    // that waits for this line does not meet a half-filled site.
    std::cout << "fake-site listening on " << site.base_url() << std::endl;
    // The body is empty because the site answers without this thread, which only waits for the
    // stop signal in turns of at most a second.
    while (!base::platform::wait_stop_signal(1.0)) {
    }
    site.stop();
  } catch (const std::exception& e) {
    // Reached when the site throws, at start or while it is being filled. The status is 1 here,
    // against 2 for bad options and unreadable input files.
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
