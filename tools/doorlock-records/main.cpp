#include "tools/doorlock-records/RecordsReportUnit.h"

#include <iostream>
#include <string>
#include <vector>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Progress only for someone watching a terminal while the listing goes elsewhere.
    const bool progress = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 0;
    return doorlock::RunRecordsReport(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, progress);
}
