// Entry point of korvelta-rc-bridge.

#include "overlay/rc_bridge/rc_bridge.h"

int main(int argc, char** argv) { return overlay::rc_bridge::main(argc, argv); }
