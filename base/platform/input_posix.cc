// Linux input: evdev key bitmaps (EVIOCGKEY) for keyboards and mice, joydev devices for
// controllers, or a JSON state file for tests.

#include <fcntl.h>
#include <linux/input.h>
#include <linux/joystick.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/platform/input.h"

namespace base::platform {

namespace {

// Windows virtual-key code -> Linux key code.
const std::map<int, int>& vk_table() {
  // Built once, on first use, and only read afterwards.
  static const std::map<int, int> table = [] {
    std::map<int, int> t = {
        {4, BTN_MIDDLE},
        {5, BTN_SIDE},
        {6, BTN_EXTRA},
        {8, KEY_BACKSPACE},
        {9, KEY_TAB},
        {13, KEY_ENTER},
        {19, KEY_PAUSE},
        {20, KEY_CAPSLOCK},
        {27, KEY_ESC},
        {32, KEY_SPACE},
        {33, KEY_PAGEUP},
        {34, KEY_PAGEDOWN},
        {35, KEY_END},
        {36, KEY_HOME},
        {37, KEY_LEFT},
        {38, KEY_UP},
        {39, KEY_RIGHT},
        {40, KEY_DOWN},
        {44, KEY_SYSRQ},
        {45, KEY_INSERT},
        {46, KEY_DELETE},
        {91, KEY_LEFTMETA},
        {92, KEY_RIGHTMETA},
        {93, KEY_COMPOSE},
        {106, KEY_KPASTERISK},
        {107, KEY_KPPLUS},
        {108, KEY_KPCOMMA},
        {109, KEY_KPMINUS},
        {110, KEY_KPDOT},
        {111, KEY_KPSLASH},
        {144, KEY_NUMLOCK},
        {145, KEY_SCROLLLOCK},
        {160, KEY_LEFTSHIFT},
        {161, KEY_RIGHTSHIFT},
        {162, KEY_LEFTCTRL},
        {163, KEY_RIGHTCTRL},
        {164, KEY_LEFTALT},
        {165, KEY_RIGHTALT},
        {173, KEY_MUTE},
        {174, KEY_VOLUMEDOWN},
        {175, KEY_VOLUMEUP},
        {176, KEY_NEXTSONG},
        {177, KEY_PREVIOUSSONG},
        {178, KEY_STOPCD},
        {179, KEY_PLAYPAUSE},
        {186, KEY_SEMICOLON},
        {187, KEY_EQUAL},
        {188, KEY_COMMA},
        {189, KEY_MINUS},
        {190, KEY_DOT},
        {191, KEY_SLASH},
        {192, KEY_GRAVE},
        {219, KEY_LEFTBRACE},
        {220, KEY_BACKSLASH},
        {221, KEY_RIGHTBRACE},
        {222, KEY_APOSTROPHE},
        {226, KEY_102ND},
    };
    // Linux numbers KEY_0 after KEY_9, so the codes are listed, not computed; virtual-key codes 48
    // to 57 are the digits 0 to 9.
    const int digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    for (int i = 0; i < 10; ++i) t[48 + i] = digits[i];
    const int pad[] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                       KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    for (int i = 0; i < 10; ++i) t[96 + i] = pad[i];
    // Linux letter codes follow the keyboard rows, not the alphabet, so each is listed; code 67
    // takes index 2, KEY_C.
    const int letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                           KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                           KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) t[65 + i] = letters[i];
    // The Linux codes have gaps between F10, F11 and F13, while the virtual-key codes run unbroken
    // from 112 to 135.
    const int fkeys[] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                         KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                         KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};
    for (int i = 0; i < 24; ++i) t[112 + i] = fkeys[i];
    return t;
  }();
  return table;
}

// Stands in when no device is usable, so that callers get a working source instead of a null
// pointer.
class NullInput final : public InputSource {
 public:
  void poll() override {}
  bool key(int) override { return false; }
  std::optional<uint32_t> joy(int) override { return std::nullopt; }
};

// Replaces its whole state from the JSON file at each poll(); key() and joy() then answer from
// memory without touching the file.
class FileInput final : public InputSource {
 public:
  explicit FileInput(std::filesystem::path path) : path_(std::move(path)) {}

  void poll() override {
    // Cleared before the read, so a missing file or a poll that throws leaves nothing held from
    // the previous reading.
    keys_.fill(false);
    joy_.clear();
    auto text = base::read_file(path_);
    if (!text) return;
    // With exceptions off, malformed text comes back as a discarded value, which the next check
    // turns into the documented error.
    auto state = nlohmann::json::parse(*text, nullptr, false);
    if (state.is_discarded() || !state.is_object())
      throw std::runtime_error("файл состояния ввода не читается: " + path_.string());
    if (auto k = state.find("keys"); k != state.end() && k->is_array()) {
      // Entries that are not integers from 0 to 255 are skipped one by one, which keeps the index
      // inside keys_.
      for (const auto& v : *k)
        if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < 256)
          keys_[static_cast<size_t>(v.get<int64_t>())] = true;
    }
    if (auto j = state.find("joy"); j != state.end() && j->is_object()) {
      for (const auto& [dev, mask] : j->items()) {
        if (!mask.is_number_unsigned()) continue;
        try {
          // {"0": 5} makes joy(0) return 5, buttons 0 and 2 held. Only the low 32 bits of a mask
          // are kept, and a device name that stoi cannot convert drops just that entry.
          joy_[std::stoi(dev)] = static_cast<uint32_t>(mask.get<uint64_t>());
        } catch (const std::exception&) {
        }
      }
    }
  }
  bool key(int vk) override { return vk >= 0 && vk < 256 && keys_[static_cast<size_t>(vk)]; }
  std::optional<uint32_t> joy(int device) override {
    auto it = joy_.find(device);
    if (it == joy_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::filesystem::path path_;
  std::array<bool, 256> keys_{};
  std::map<int, uint32_t> joy_;
};

// Opens the event devices once, in the constructor, and controllers on demand in joy(). Keys come
// from the snapshot that poll() takes, while controller events are read in joy() itself. The
// descriptors are raw, so the destructor closes them.
class DeviceInput final : public InputSource {
 public:
  DeviceInput() {
    std::error_code ec;
    // With the error code passed, a missing /dev/input gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator("/dev/input", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("event", 0) != 0) continue;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) keyboards_.push_back(fd);
    }
    // Marks each slot as not open; the zeros of the initializer would name a real descriptor,
    // which the destructor would close.
    joys_.fill(-1);
  }
  ~DeviceInput() override {
    for (int fd : keyboards_) ::close(fd);
    for (int fd : joys_)
      if (fd >= 0) ::close(fd);
  }
  // A controller counts by its name in /dev/input alone, as it is opened only when joy() asks for
  // it.
  bool usable() const { return !keyboards_.empty() || any_joystick_(); }

  void poll() override {
    // The bitmaps of the devices are merged with OR into a cleared one, so a key counts as held
    // when at least one device reports it.
    held_.fill(0);
    for (int fd : keyboards_) {
      std::array<unsigned char, KEY_MAX / 8 + 1> bits{};
      if (::ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0) continue;
      for (size_t i = 0; i < bits.size(); ++i) held_[i] |= bits[i];
    }
  }
  bool key(int vk) override {
    auto it = vk_table().find(vk);
    if (it == vk_table().end()) return false;
    int code = it->second;
    // The bitmap has one bit per key code, lowest bit first: KEY_A is 30, so it is bit 6 of byte
    // 3.
    return (held_[static_cast<size_t>(code / 8)] >> (code % 8)) & 1;
  }
  std::optional<uint32_t> joy(int device) override {
    if (device < 0 || device >= 16) return std::nullopt;
    // A reference, so that opening and closing below update the slot itself.
    int& fd = joys_[static_cast<size_t>(device)];
    // A closed slot is tried again at each call, so a controller plugged in later is picked up.
    if (fd < 0) {
      std::string path = "/dev/input/js" + std::to_string(device);
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      // Drops the buttons of a device that held this slot earlier.
      masks_[static_cast<size_t>(device)] = 0;
    }
    js_event ev;
    ssize_t n;
    // Drains the queued events until the non-blocking read has no more. After an open, joydev
    // first sends events flagged JS_EVENT_INIT with the present state, so buttons already held are
    // seen too.
    while ((n = ::read(fd, &ev, sizeof ev)) == static_cast<ssize_t>(sizeof ev)) {
      // The flag is masked off so that initial and later button events count alike; buttons from
      // 32 up do not fit the mask.
      if ((ev.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || ev.number >= 32) continue;
      uint32_t bit = 1u << ev.number;
      uint32_t& mask = masks_[static_cast<size_t>(device)];
      // With mask 1, pressing button 3 gives 9 and releasing it gives 1 again.
      mask = ev.value ? (mask | bit) : (mask & ~bit);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {  // unplugged
      ::close(fd);
      // Lets the next call open the device afresh.
      fd = -1;
      return std::nullopt;
    }
    return masks_[static_cast<size_t>(device)];
  }

 private:
  static bool any_joystick_() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/input", ec))
      if (e.path().filename().string().rfind("js", 0) == 0) return true;
    return false;
  }

  std::vector<int> keyboards_;
  std::array<unsigned char, KEY_MAX / 8 + 1> held_{};
  std::array<int, 16> joys_{};
  std::array<uint32_t, 16> masks_{};
};

}  // namespace

std::unique_ptr<InputSource> make_input() {
  const char* file = std::getenv("KV_INPUT_STATE");
  // An empty variable counts as unset.
  if (file && *file) return std::make_unique<FileInput>(file);
  auto devices = std::make_unique<DeviceInput>();
  // Decided once: after a NullInput is returned, a device plugged in later is seen only through a
  // new make_input() call.
  if (devices->usable()) return devices;
  return std::make_unique<NullInput>();
}

}  // namespace base::platform
