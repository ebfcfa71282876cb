// Test main: the library is set up as the Python module's start-up would set it up.
#include <gtest/gtest.h>
#include <gsl/gsl_errno.h>

int main(int argc, char **argv)
{
  gsl_set_error_handler_off();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
