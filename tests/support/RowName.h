#pragma once
// Names each row of a table of cases after its name field, so that a failure says which
// case it was: INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(...), RowName).
#include <string>

namespace doorlock {

inline constexpr auto RowName = [](const auto& info) { return std::string(info.param.name); };

} // namespace doorlock
