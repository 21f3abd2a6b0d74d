// Names of parameterised test cases: what the case is, in the letters,
// digits and underscores that GoogleTest accepts, so that a name is the same
// in every build and `ctest -R` or `--gtest_filter` can pick one case.
#ifndef TESTS_SUPPORT_CASE_NAME_H
#define TESTS_SUPPORT_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace varn::test {

// Every character other than a letter or digit becomes '_', one for one, so
// that texts differing only in punctuation or blanks keep distinct names; an
// empty text is "empty".
inline std::string CaseName(std::string_view text)
{
    if (text.empty())
        return "empty";
    std::string name;
    for (const char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The name generator of a table whose rows carry their own `name`.
template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row> &info)
{
    return CaseName(info.param.name);
}

}  // namespace varn::test

#endif
