// List and extract modes. Not written yet: running them is an error.
#include "err.h"
#include "stowel.h"

void tar_mode_t(stowel*) {
  orle_errc(1, 0, "Mode -t is not implemented yet");
}

void tar_mode_x(stowel*) {
  orle_errc(1, 0, "Mode -x is not implemented yet");
}
