#include "cli/cli.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  platform::init_process();
  cli::cli_main(argc, argv);
}
