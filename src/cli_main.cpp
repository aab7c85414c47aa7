#include "cli.hpp"

int main(int argc, char** argv) { cli::cli_main(argc, argv); }
