// Prints every body the OPERA test cases make, one a line: the schema definition, "valid" or
// "invalid", the case's name and the JSON, separated by tabs; check-opera-schema.py checks them
// against Oracle's document.
#include "tests/protocols/opera/OperaCases.h"

#include <iostream>

int main()
{
    for (const doorlock::TOperaSample& sample : doorlock::OperaSamples())
        std::cout << sample.Definition << '\t' << (sample.Valid ? "valid" : "invalid") << '\t' << sample.Name << '\t'
                  << sample.Json << '\n';
    return std::cout.good() ? 0 : 1;
}
