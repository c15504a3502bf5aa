// Prints "N<TAB>words" for each error number, as the programs' C library
// words it: built and linked as the programs are, so that the end-to-end
// tests compare messages in the programs' words (test::in_programs_words).
#include <cstdio>
#include <cstring>

int main() {
  for (int e = 1; e < 200; ++e) std::printf("%d\t%s\n", e, std::strerror(e));
  return 0;
}
