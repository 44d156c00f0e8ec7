// The process's entry on POSIX systems: the arguments are the bytes given.
#include "system.h"

int main(int argc, char **argv) { return veska::tool::RunTool(argc, argv); }
