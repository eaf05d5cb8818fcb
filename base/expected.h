#pragma once
// The former name of the typed Result<T, E> (base/result.h), for the livery program's code
// until it names Result itself.

#include "base/result.h"

namespace base {

template <typename T, typename E>
using Expected = Result<T, E>;

}  // namespace base
