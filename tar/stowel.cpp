// Placeholder until the command line lands.
#include <cstdio>

int stowel_main(int, char**);
int stowel_main(int, char**) {
  std::fputs("stowel: not implemented\n", stderr);
  return 1;
}
