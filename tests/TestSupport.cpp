#include "TestSupport.h"

#include "CodePageUnit.h"

std::string Gbk(const std::string& utf8)
{
    return Utf8ToCp936(utf8);
}
