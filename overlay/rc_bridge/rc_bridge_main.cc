// The command line and the process frame of korvelta-rc-bridge.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "base/command_line.h"
#include "base/platform/open_files.h"
#include "base/platform/signals.h"
#include "overlay/rc_bridge/rc_bridge.h"

namespace overlay::rc_bridge {

namespace {

bool stream_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

int main(int argc, char** argv) {
  base::platform::raise_open_files_limit();
  CLI::App app("KORVELTA Race Control: мост к ACC/LMU и кнопке PTT", "korvelta-rc-bridge");
  base::russian_help(app);
  Args args;
  app.add_flag("--ipc", args.ipc, "режим приложения: протокол в stdout/stdin, лог только в файл");
  app.add_option("--game", args.game, "игра: auto (какая запущена), acc или lmu; по умолчанию auto")
      ->check(CLI::IsMember({"auto", "acc", "lmu"}))
      ->option_text("auto|acc|lmu");
  app.add_option("--acc-port", args.acc_port, "порт Broadcasting ACC (иначе из broadcasting.json)")
      ->check(CLI::Range(0, 65535))
      ->option_text("0..65535");
  app.add_option("--acc-password", args.acc_password, "пароль Broadcasting вместе с --acc-port");
  app.add_option("--lmu-url", args.lmu_url, "WebUI LMU, по умолчанию http://127.0.0.1:6397")
      ->check(CLI::Validator([](std::string& url) { return lmu_url_refusal(url); },
                             "http://HOST[:PORT]", "URL"))
      ->option_text("URL");
  app.add_option("--log", args.log, "файл лога («-» — без файла)");
  app.add_flag("--no-shm", args.no_shm, "не читать shared memory ACC (своя машина)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return base::command_line_exit(app, e, std::cout, std::cerr);
  }
  if (!stream_open(0) || !stream_open(1)) {
    std::cerr << "нужны stdin и stdout (запуск из приложения с --ipc)\n";
    return 1;
  }
  // A closed pipe fails the write instead of ending the process; stop signals are taken by
  // the bridge's thread rc-signals.
  base::platform::ignore_broken_pipe();
  base::platform::block_stop_signals();
  // Standard input is read through its own buffer, not byte by byte through stdio.
  std::ios::sync_with_stdio(false);

  // Set once the bridge exists; read by the writer thread of `out` when a write fails.
  std::atomic<Bridge*> bridge{nullptr};
  Out out(Out::fd_writer(1), [&bridge] {
    Bridge* b = bridge.load();
    if (!b) return;
    b->log("stdout закрыт — выхожу");
    b->shutdown(0);
  });
  Bridge b(args, out);
  bridge = &b;
  b.start();
  b.watch_signals();
  b.serve(std::cin);
  b.shutdown(0);
  return 0;
}

}  // namespace overlay::rc_bridge
