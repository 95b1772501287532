// Networks as their texts, for comparing lists in tests.
#pragma once

#include <string>
#include <vector>

#include "access/ip_network.hpp"

namespace halyx::test {

inline std::vector<std::string> networkTexts(const std::vector<Network>& networks) {
    std::vector<std::string> texts;
    for (const Network& network : networks) {
        texts.push_back(networkText(network));
    }
    return texts;
}

}  // namespace halyx::test
