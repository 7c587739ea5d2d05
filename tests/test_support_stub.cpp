// Keeps the support library non-empty while test_support.cpp is absent.
namespace test_support_detail {
int anchor = 0;
}
