#include "tools/doorlock-records/RecordsReportUnit.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return doorlock::RunRecordsReport(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
