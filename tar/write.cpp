// Create, append and update modes. Not written yet: running them is an error.
#include "err.h"
#include "stowel.h"

void tar_mode_c(stowel*) {
  orle_errc(1, 0, "Mode -c is not implemented yet");
}

void tar_mode_r(stowel*) {
  orle_errc(1, 0, "Mode -r is not implemented yet");
}

void tar_mode_u(stowel*) {
  orle_errc(1, 0, "Mode -u is not implemented yet");
}
