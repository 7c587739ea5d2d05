// Entry point of stowel; everything else lives in stowel_core.
int stowel_main(int argc, char** argv);

int main(int argc, char** argv) { return stowel_main(argc, argv); }
