// The keys of a JSON reply, for tests that pin their order.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvels::testing {

// The keys of a JSON object in their order.
inline std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
}

}  // namespace tarvels::testing
