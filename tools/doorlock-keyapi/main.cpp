/*
 * Passes the arguments, DOORLOCK_DATA_DIR and the standard streams to RunKeyApiCommand and exits
 * with its status.
 */
#include "tools/doorlock-keyapi/KeyApiClientsUnit.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return doorlock::RunKeyApiCommand(std::vector<std::string>(argv + 1, argv + argc), std::getenv("DOORLOCK_DATA_DIR"),
                                      std::cout, std::cerr);
}
