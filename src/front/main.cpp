#include "front/cli.hpp"

int main(int argc, char** argv) { return trelm::cli_main(argc, argv); }
