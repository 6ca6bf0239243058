// SPDX-License-Identifier: Apache-2.0
// Names each test of a parameterised suite after the `name` of its case,
// so that a failure says which row of the table it was.
#ifndef KOVA_TESTS_SUPPORT_CASE_NAME_H
#define KOVA_TESTS_SUPPORT_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

namespace kova_test {

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace kova_test

#endif
