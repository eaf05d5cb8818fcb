// korvelta-server: reads the game and serves the live race to the overlay and control pages.
#include <cstdio>

int main() {
  std::puts("korvelta-server");
  return 0;
}
