/*
 * Hands the process to Run, which exits with Main's status itself.
 */
#include "main/main.h"

int main(int argc, char** argv) { korvex::main::Run(argc, argv); }
