#pragma once
// The command-line parser (CLI11) speaking Russian: its help shows our headings and the help
// flag "эта справка", and a refused command line is said as one of our failure kinds with the
// parser's own words in brackets, followed by where the help is:
//   korvelta-rc-bridge: недопустимое значение параметра (--game: foo not in {auto,acc,lmu})
//   Справка: korvelta-rc-bridge --help

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "base/failure_text.h"

namespace base {

// CLI11's help with its columns lined up by characters, not bytes, so that Russian texts in
// the left column keep the descriptions in line.
class RussianFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    std::size_t chars = 0;
    for (const char c : name)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    const std::size_t width = get_column_width();
    std::string out = name;
    const std::string desc = make_option_desc(opt);
    if (!desc.empty()) {
      out += chars >= width ? "\n" + std::string(width, ' ') : std::string(width - chars, ' ');
      for (const char c : desc) {
        out += c;
        if (c == '\n') out += std::string(width, ' ');
      }
    }
    return out + "\n";
  }
};

// Russian headings and help flag for `app`; call before adding options.
inline void russian_help(CLI::App& app) {
  app.formatter(std::make_shared<RussianFormatter>());
  app.option_defaults()->group("Параметры");
  app.set_help_flag("-h,--help", "эта справка");
  auto f = app.get_formatter();
  f->label("Usage", "Запуск");
  f->label("OPTIONS", "ПАРАМЕТРЫ");
  f->label("Options", "Параметры");
  f->label("Positionals", "Аргументы");
  f->label("REQUIRED", "ОБЯЗАТЕЛЬНО");
  f->label("TEXT", "ТЕКСТ");
  f->label("INT", "ЧИСЛО");
  f->column_width(24);
}

// The text of a refused command line: a parameter the program does not know, or a value it
// cannot take. The parameters it does not know are named in the order given (the parser's own
// text lists them backwards).
inline std::string command_line_failure(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string given;
    for (const std::string& arg : app.remaining()) given += (given.empty() ? "" : " ") + arg;
    return failure_text(FailureKind::unknown_option, given);
  }
  // A hidden option's name is left out of the parser's text, which then begins ": ".
  std::string what = e.what();
  if (what.starts_with(": ")) what.erase(0, 2);
  return failure_text(FailureKind::bad_option_value, what);
}

// What parse errors end in: the help (exit status 0) or the refusal on `err` (exit status 2).
inline int command_line_exit(const CLI::App& app, const CLI::ParseError& e, std::ostream& out,
                             std::ostream& err) {
  if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) {
    out << app.help();
    return 0;
  }
  const std::string& name = app.get_name();
  // A program name with blanks ("KORVELTA Livery Sync") is no command to type.
  const std::string command = name.find(' ') == std::string::npos ? name + " " : "";
  err << name << ": " << command_line_failure(app, e) << "\nСправка: " << command << "--help\n";
  return 2;
}

}  // namespace base
