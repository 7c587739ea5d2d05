// Entry point of pellam; everything else lives in pellam_core.
#include "cpio.h"

int main(int argc, char** argv) { return pellam_main(argc, argv); }
