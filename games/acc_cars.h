#pragma once
// ACC's car models, the one table the race model and the livery program both read.

#include <map>
#include <string>

namespace games {

// ACC's carModelType to the model's name, 54 rows (ids 0..36, 50..61 without 54, 80..86
// without 81).
extern const std::map<int, std::string> ACC_CAR_MODELS;

}  // namespace games
