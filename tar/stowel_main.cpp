// Entry point of stowel; everything else lives in stowel_core.
#include "stowel.h"

int main(int argc, char** argv) { return stowel_main(argc, argv); }
