// A program built without any of the programs' hardening (see
// hardening_check_test.py): the hardening check must name every lack.
int main() { return 0; }
