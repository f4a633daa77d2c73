#pragma once

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace orvello::capture::testing {

// A table case's "name" field as its test name.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& param)
{
    std::string name = param.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

} // namespace orvello::capture::testing
