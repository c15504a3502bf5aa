/*
 * Hands the sixbit05 profile to run_program for one encoding run.
 */
#include "programs/run_program.hpp"

int main(int argc, char** argv) {
  return sixbit::run_program(sixbit::profile_named("sixbit05"), argc, argv);
}
