#include "loop/command_loop.h"

int main() { return vel::soundcloud::program_main(); }
