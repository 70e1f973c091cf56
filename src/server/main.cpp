#include <cstdio>

int main() {
  std::puts("vesk-server: not built yet");
  return 1;
}
