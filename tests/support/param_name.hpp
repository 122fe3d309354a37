// Names parameterised cases after their `label` member.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace pellcove::test {

struct LabelName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
    std::string name = param_info.param.label;
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
  }
};

}  // namespace pellcove::test
