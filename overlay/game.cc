#include "overlay/game.h"
