// Two modules built against the installed package share one process-wide factory.
#include <cstdio>
#include <cstring>

#include "Modules.hpp"

int main() {
  const void* installed = installFactory();
  if (currentFactory() != installed) {
    std::puts("the asking module does not see the installed factory");
    return 1;
  }
  const char* answer = askRegistry();
  std::printf("registry answered: %s\n", answer);
  return std::strcmp(answer, "pong") == 0 ? 0 : 1;
}
