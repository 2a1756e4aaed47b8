// Process entry of the lorv program.
#include "frontend/cli.h"

int main(int argc, char **argv) { return lorv_cli_main(argc, argv); }
