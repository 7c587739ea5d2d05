// Library version values.
#include "tessera.h"

namespace {
// Reports the library version as a number, a text and an API pair, all compile-time constants, so
// number and text must be changed together.
constexpr int version_number = 2008004;  // major*1000000 + minor*1000 + patch
constexpr const char* version_text = "tessera 2.8.4";
}  // namespace

int archive_version_number(void) { return version_number; }
int archive_version_stamp(void) { return version_number; }
const char* archive_version_string(void) { return version_text; }
const char* archive_version(void) { return version_text; }
int archive_api_version(void) { return 2; }
int archive_api_feature(void) { return 8; }
