// Test main: the library is set up as the Python module's start-up sets it up: FFTW by
// the same process-wide initialiser (threads, thread-safe planner, exit hook), GSL with
// its abort handler off, and the factory of the default space-charge engine set for the
// tests that run the start-up.
#include "core/FFTW.hh"
#include "spacecharge/DefaultEngine.hh"

#include <gsl/gsl_errno.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
  gsl_set_error_handler_off();
  HLV::fftw_initialise();
  HLV::use_default_SC_engine();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
