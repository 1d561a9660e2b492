// One running copy per user: the first copy listens on an abstract Unix socket named after
// the identity and the user id; a later start connects, hands over its arguments and
// working folder, and ends. Abstract sockets vanish with their process, so a crashed copy
// leaves nothing stale behind, and no session bus is needed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvels::shell {

// What a second start sends.
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

// The first copy's listening socket (non-blocking). Closed with the object.
class InstanceListener {
  public:
    explicit InstanceListener(int fd) : fd_(fd) {}
    InstanceListener(InstanceListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceListener& operator=(InstanceListener&&) = delete;
    ~InstanceListener();

    int fd() const { return fd_; }
    // Takes one waiting hand-over, if any; waits at most about a second for its bytes.
    std::optional<HandOver> accept_hand_over() const;

  private:
    int fd_ = -1;
};

struct HandedOver {};

// The first copy gets its listener; a later copy hands `hand_over` to the running one and
// gets HandedOver. Fails with a text when neither works.
std::expected<std::variant<InstanceListener, HandedOver>, std::string> claim_single_instance(
    std::string_view identity, uid_t uid, const HandOver& hand_over);

// The socket's name in the abstract namespace (without the leading NUL).
std::string instance_socket_name(std::string_view identity, uid_t uid);

}  // namespace tarvels::shell
