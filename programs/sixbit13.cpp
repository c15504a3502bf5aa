/*
 * Runs the sixbit13 profile without reading arguments, returning run_program's status.
 */
#include "programs/run_program.hpp"

int main() { return sixbit::run_program(sixbit::profile_named("sixbit13")); }
