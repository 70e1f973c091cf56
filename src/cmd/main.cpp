#include "cmd/root.h"

int main(int argc, char** argv) { vesk::cmd::Execute(argc, argv); }
