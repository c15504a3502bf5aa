/*
 * Runs the sixbit11 profile; program_main's result becomes the exit status.
 */
#include "programs/program_main.hpp"

int main(int argc, char** argv) {
  return sixbit::program_main(sixbit::profile_named("sixbit11"), argc, argv);
}
