/*
 * Runs the sixbit02 profile through program_main, which also handles the options.
 */
#include "programs/program_main.hpp"

int main(int argc, char** argv) {
  return sixbit::program_main(sixbit::profile_named("sixbit02"), argc, argv);
}
