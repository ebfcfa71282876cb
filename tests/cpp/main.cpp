// Test main: the library is set up as the Python module's start-up sets it up: FFTW by
// the same process-wide initialiser (threads, thread-safe planner, exit hook) and GSL
// with its abort handler off.
#include "core/FFTW.hh"

#include <gsl/gsl_errno.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
  gsl_set_error_handler_off();
  HLV::fftw_initialise();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
