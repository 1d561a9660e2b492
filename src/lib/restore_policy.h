// What becomes of FiveM's files when a profile's session ends, and the one spelling of each
// policy: the profile row and its JSON, an archive manifest and a closed session's decision
// all use these texts.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvels {

enum class RestorePolicy { AskAfterExit, RestoreAutomatically, KeepProfile };

// Every policy with its text, in the order a refusal lists them.
inline constexpr std::array<std::pair<std::string_view, RestorePolicy>, 3> kRestorePolicies = {{
    {"ask_after_exit", RestorePolicy::AskAfterExit},
    {"restore_automatically", RestorePolicy::RestoreAutomatically},
    {"keep_profile", RestorePolicy::KeepProfile},
}};

constexpr std::string_view restore_policy_text(RestorePolicy policy) {
    for (const auto& [text, known] : kRestorePolicies) {
        if (known == policy) return text;
    }
    return kRestorePolicies.front().first;
}

// The policy this exact text names (case-sensitive), or nullopt.
constexpr std::optional<RestorePolicy> restore_policy_named(std::string_view text) {
    for (const auto& [known, policy] : kRestorePolicies) {
        if (known == text) return policy;
    }
    return std::nullopt;
}

// The stored text: a text of the table gives its policy, anything else AskAfterExit.
constexpr RestorePolicy parse_restore_policy(std::string_view text) {
    return restore_policy_named(text).value_or(RestorePolicy::AskAfterExit);
}

}  // namespace tarvels
