// Push-to-talk: control codes, labels and the polling and binding of Buttons.

#include <regex>

#include "overlay/rc_bridge/rc_bridge.h"

namespace overlay::rc_bridge {

namespace {

// Codes outside 1..254 count as skipped, so callers may pass any int. The generic Shift, Ctrl and
// Alt codes (16, 17, 18) are listed too: a held modifier then shows up in a scan only under its
// sided code, 160 to 165, which is what modifier() tests.
bool skipped(int vk) {
  if (vk <= 0 || vk >= 255) return true;
  static const std::set<int> single = {1,  2,  7,   10,  11,  14,  15,  16, 17,
                                       18, 94, 184, 185, 224, 229, 231, 232};
  if (single.count(vk)) return true;
  return (vk >= 58 && vk <= 64) || (vk >= 136 && vk <= 143) || (vk >= 146 && vk <= 159) ||
         (vk >= 193 && vk <= 218);
}

const std::map<int, std::string>& vk_names() {
  static const std::map<int, std::string> t = {
      {3, "Break"},
      {4, "Средняя кнопка мыши"},
      {5, "Кнопка мыши 4"},
      {6, "Кнопка мыши 5"},
      {8, "Backspace"},
      {9, "Tab"},
      {12, "Clear"},
      {13, "Enter"},
      {16, "Shift"},
      {17, "Ctrl"},
      {18, "Alt"},
      {19, "Pause"},
      {20, "Caps Lock"},
      {27, "Esc"},
      {32, "Пробел"},
      {33, "Page Up"},
      {34, "Page Down"},
      {35, "End"},
      {36, "Home"},
      {37, "Стрелка влево"},
      {38, "Стрелка вверх"},
      {39, "Стрелка вправо"},
      {40, "Стрелка вниз"},
      {44, "Print Screen"},
      {45, "Insert"},
      {46, "Delete"},
      {91, "Левый Win"},
      {92, "Правый Win"},
      {93, "Меню"},
      {106, "Num *"},
      {107, "Num +"},
      {108, "Num ,"},
      {109, "Num -"},
      {110, "Num ."},
      {111, "Num /"},
      {144, "Num Lock"},
      {145, "Scroll Lock"},
      {160, "Левый Shift"},
      {161, "Правый Shift"},
      {162, "Левый Ctrl"},
      {163, "Правый Ctrl"},
      {164, "Левый Alt"},
      {165, "Правый Alt"},
      {173, "Без звука"},
      {174, "Тише"},
      {175, "Громче"},
      {176, "Следующий трек"},
      {177, "Предыдущий трек"},
      {178, "Стоп"},
      {179, "Воспроизведение/пауза"},
      {186, ";"},
      {187, "="},
      {188, ","},
      {189, "-"},
      {190, "."},
      {191, "/"},
      {192, "`"},
      {219, "["},
      {220, "\\"},
      {221, "]"},
      {222, "'"},
      {226, "\\ (у левого Shift)"},
  };
  return t;
}

}  // namespace

// Built once, on the first call, in ascending order. It holds exactly the codes bindable()
// accepts, so a scan can never offer a key that bindable() refuses.
const std::vector<int>& bind_vks() {
  static const std::vector<int> v = [] {
    std::vector<int> out;
    for (int vk = 1; vk <= 254; ++vk)
      if (!skipped(vk)) out.push_back(vk);
    return out;
  }();
  return v;
}

bool bindable(int vk) { return !skipped(vk); }

bool modifier(int vk) { return vk == 91 || vk == 92 || (vk >= 160 && vk <= 165); }

// The whole string must match: "key:65" gives KeyCode{65}, "joy:0:5" gives JoyCode{0, 5}, and
// anything else gives nullopt. The digit limits in the pattern keep std::stoi from overflowing.
// Only the range of a key is checked here, not bindable(), so "key:16" parses as well.
std::optional<Control> parse_code(const Record& code) {
  if (!code.is_string()) return std::nullopt;
  static const std::regex re(R"(key:(\d{1,3})|joy:(\d{1,2}):(\d{1,2}))");
  std::smatch m;
  const std::string& s = code.get_ref<const std::string&>();
  if (!std::regex_match(s, m, re)) return std::nullopt;
  // Group 1 is set only by the key alternative; without it the joy alternative matched, and groups
  // 2 and 3 both hold digits.
  if (m[1].matched) {
    int vk = std::stoi(m[1].str());
    if (vk < 1 || vk > 254) return std::nullopt;
    return KeyCode{vk};
  }
  int device = std::stoi(m[2].str()), button = std::stoi(m[3].str());
  if (device >= JOY_DEVICES || button >= 32) return std::nullopt;
  return JoyCode{device, button};
}

// Digits and Latin letters have codes equal to their ASCII characters, so the code itself is the
// label. The other ranges are offsets: 97 gives "Num 1", 112 gives "F1", 135 gives "F24". A code
// with no name still gets a label with its number.
std::string key_label(int vk) {
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90))
    return std::string(1, static_cast<char>(vk));
  if (vk >= 96 && vk <= 105) return "Num " + std::to_string(vk - 96);
  if (vk >= 112 && vk <= 135) return "F" + std::to_string(vk - 111);
  auto it = vk_names().find(vk);
  if (it != vk_names().end()) return it->second;
  return "Клавиша " + std::to_string(vk);
}

// Codes count from zero and labels from one: device 0, button 4 is shown as device 1, button 5.
std::string joy_label(int device, int button) {
  return "Руль/геймпад " + std::to_string(device + 1) + ", кнопка " + std::to_string(button + 1);
}

Buttons::Buttons(std::unique_ptr<base::platform::InputSource> io, EmitFn emit)
    : io_(std::move(io)), emit_(std::move(emit)) {}

void Buttons::set_ptt(const Record& code) {
  base::MutexLock g(mu_);
  std::optional<Control> parsed = parse_code(code);
  // A press under the old control would never see its release once the code changes, so the
  // release goes out first. Setting the same code again leaves a held press alone; an unreadable
  // code counts as a change and clears the control.
  if (down_ && parsed != code_) {
    down_ = false;
    emit_(Record{{"type", "ptt"}, {"down", false}});
  }
  code_ = parsed;
  // Ends any pause left by a silent device, so the next tick() asks for the new control at once.
  retry_at_ = 0.0;
  update_busy_();
}

// Takes a snapshot of what is already held, so that tick() binds only something pressed
// afterwards. Clearing probe_at_ makes read_devices_() ask every device number for this snapshot.
void Buttons::bind_start(double now) {
  base::MutexLock g(mu_);
  binding_ = true;
  update_busy_();
  probe_at_ = 0.0;
  pending_mods_.clear();
  keys_held_.clear();
  masks_.clear();
  answered_.clear();
  primed_ = false;
  io_->poll();  // a failure leaves the binding running, not yet primed
  keys_held_ = scan_keys_();
  masks_ = read_devices_(now);
  primed_ = true;
}

void Buttons::bind_cancel() {
  base::MutexLock g(mu_);
  binding_ = false;
  pending_mods_.clear();
  update_busy_();
}

std::set<int> Buttons::scan_keys_() {
  std::set<int> held;
  for (int vk : bind_vks())
    if (io_->key(vk)) held.insert(vk);
  return held;
}

// Asks all device numbers once per JOY_PROBE_S and, in between, only those that answered the
// previous read. A newly connected device is therefore noticed at the next full probe, and one
// that falls silent is not asked again until then.
std::map<int, uint32_t> Buttons::read_devices_(double now) {
  std::vector<int> devices;
  if (now >= probe_at_) {
    probe_at_ = now + JOY_PROBE_S;
    for (int d = 0; d < JOY_DEVICES; ++d) devices.push_back(d);
  } else {
    devices.assign(answered_.begin(), answered_.end());
  }
  std::map<int, uint32_t> masks;
  for (int d : devices)
    if (auto m = io_->joy(d)) masks[d] = *m;
  answered_.clear();
  for (const auto& [d, m] : masks) answered_.insert(d);
  return masks;
}

void Buttons::tick(double now) {
  base::MutexLock g(mu_);
  if (!code_ && !binding_) return;
  io_->poll();
  std::vector<Record> msgs;

  // Stays false when the device does not answer or its retry pause is running, so losing the
  // device in mid-press sends a release.
  bool held = false;
  if (code_) {
    if (const auto* k = std::get_if<KeyCode>(&*code_)) {
      held = io_->key(k->vk);
    } else if (now >= retry_at_) {
      const auto& j = std::get<JoyCode>(*code_);
      if (auto mask = io_->joy(j.device)) {
        held = (*mask >> j.button) & 1u;
      } else {
        retry_at_ = now + JOY_PROBE_S;
      }
    }
  }
  // Only changes are sent, not the state on each tick.
  if (held != down_) {
    down_ = held;
    msgs.push_back(Record{{"type", "ptt"}, {"down", held}});
  }

  if (binding_ && !primed_) {
    // The start could not read the source: what is held now is the starting state.
    keys_held_ = scan_keys_();
    masks_ = read_devices_(now);
    primed_ = true;
  } else if (binding_) {
    std::set<int> scan = scan_keys_();
    // Starts from the modifiers put aside by the previous tick, so they count even if released
    // since.
    std::set<int> candidates = pending_mods_;
    for (int vk : scan)
      if (!keys_held_.count(vk)) candidates.insert(vk);
    keys_held_ = scan;

    std::map<int, uint32_t> masks = read_devices_(now);
    std::optional<JoyCode> first_button;
    for (const auto& [d, mask] : masks) {
      auto prev = masks_.find(d);
      // A device with no earlier mask has no baseline: its buttons already down would look like
      // new presses. This tick's mask becomes that baseline.
      if (prev == masks_.end()) continue;
      // Bits set now but not before: mask 6 after mask 2 leaves 4, which is button 2.
      uint32_t fresh = mask & ~prev->second;
      if (fresh && !first_button) {
        for (int b = 0; b < 32; ++b)
          if ((fresh >> b) & 1u) {
            first_button = JoyCode{d, b};
            break;
          }
      }
    }
    masks_ = std::move(masks);

    // On layouts with AltGr, Windows reports that key as left Ctrl plus right Alt; without this
    // the lower code, 162, would be bound instead of 165.
    if (candidates.count(162) && candidates.count(165)) candidates.erase(162);
    std::optional<int> plain;
    for (int vk : candidates)
      if (!modifier(vk)) {
        plain = vk;
        break;
      }
    std::optional<std::pair<std::string, std::string>> bound;
    // A plain key wins over a joystick button, and both win over modifiers. Of several plain keys
    // the lowest code is taken, since the set is ordered.
    if (plain) {
      bound = std::make_pair("key:" + std::to_string(*plain), key_label(*plain));
    } else if (first_button) {
      bound = std::make_pair("joy:" + std::to_string(first_button->device) + ":" +
                                 std::to_string(first_button->button),
                             joy_label(first_button->device, first_button->button));
    } else if (!candidates.empty() && pending_mods_.empty()) {
      // A lone modifier waits one tick in case a plain key follows. With 160 put aside, a new 65
      // on the next tick binds "key:65"; if nothing else comes, that tick binds "key:160".
      pending_mods_ = candidates;
    } else if (!candidates.empty()) {
      int vk = *candidates.begin();
      bound = std::make_pair("key:" + std::to_string(vk), key_label(vk));
    }
    if (bound) {
      binding_ = false;
      pending_mods_.clear();
      update_busy_();
      msgs.push_back(Record{{"type", "bind"}, {"code", bound->first}, {"label", bound->second}});
    }
  }
  // Sent after the state is settled, still under mu_; a press or release comes before the bind
  // result of the same tick.
  for (const Record& m : msgs) emit_(m);
}

}  // namespace overlay::rc_bridge
