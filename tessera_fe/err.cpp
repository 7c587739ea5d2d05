// Placeholder until the diagnostics land.
namespace orle_detail {
int anchor = 0;
}
