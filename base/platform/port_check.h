#pragma once
// Whether a TCP port could be listened on now, asked before a program touches anything else,
// so that a start that would fail on its port fails before it has done anything.
//
// Thread-safety: safe from any thread.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace base::platform {

// Binds a socket to host ("" for every address) and port and lets it go again, without
// listening. A refusal says why in the failure table's words ("порт уже занят другой
// программой (127.0.0.1:8765: Address already in use)", "нет прав занять этот порт", "такого
// адреса нет у этого компьютера": base::bind_failure_text); a name that does not resolve is
// "адрес не найден". Another program may still take the port before the caller binds it.
Status check_tcp_port(const std::string& host, uint16_t port);

}  // namespace base::platform
