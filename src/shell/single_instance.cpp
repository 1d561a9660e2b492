// The single-instance socket. Its calls are direct: the socket lives in the abstract
// namespace, not on the disk, and the platform has no sockets.
#include "shell/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/os_error.h"

namespace tarvels::shell {
namespace {

// Claims a per-user socket name so that one process listens and a later one delivers its arguments
// and working folder to it. claim_single_instance tries to bind the name; if it is taken, it
// connects, sends the output of encode and closes. The listening side calls accept_hand_over,
// which reads until that close and passes the bytes to decode. Both sides must build the same
// address and agree on the NUL-separated layout.
constexpr std::string_view kMagic = "tarvels-hand-over";
constexpr std::size_t kMaxHandOverBytes = 1 << 20;

struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
};

Address make_address(std::string_view name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, then the name (not NUL-terminated).
    std::size_t n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
    std::memcpy(a.addr.sun_path + 1, name.data(), n);
    // The length is part of an abstract name, so it counts only the bytes used: a 5-character name
    // gives the offset of sun_path plus 6. Passing the full structure size would name a different
    // socket.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

std::string encode(const HandOver& h) {
    // Folder "/a" with arguments "x" and "y" becomes the magic, "/a", "x" and "y" with a NUL
    // between neighbours. No NUL follows the last part, since decode would read it as one more,
    // empty argument.
    std::string out(kMagic);
    out += '\0';
    out += h.cwd;
    for (const auto& a : h.args) {
        out += '\0';
        out += a;
    }
    return out;
}

std::optional<HandOver> decode(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = bytes.find('\0', start);
        parts.push_back(bytes.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The magic and the folder are required; exactly two parts means a start without arguments.
    if (parts.size() < 2 || parts[0] != kMagic) return std::nullopt;
    HandOver h;
    h.cwd = parts[1];
    h.args.assign(parts.begin() + 2, parts.end());
    return h;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + os_error_text(err);
}

}  // namespace

std::string instance_socket_name(std::string_view identity, uid_t uid) {
    return std::string(identity) + ".instance." + std::to_string(uid);
}

InstanceListener::~InstanceListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<HandOver> InstanceListener::accept_hand_over() const {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    std::string bytes;
    // The deadline is fixed once, so a sender that trickles bytes cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buf[4096];
    while (bytes.size() <= kMaxHandOverBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This also keeps a negative timeout from reaching poll, which would then wait without
        // limit.
        if (left.count() <= 0) break;
        pollfd p{conn, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
    return decode(bytes);
}

std::expected<std::variant<InstanceListener, HandedOver>, std::string> claim_single_instance(
    std::string_view identity, uid_t uid, const HandOver& hand_over) {
    const Address address = make_address(instance_socket_name(identity, uid));
    // Two copies starting together: one binds, the other connects; the connect can come
    // between the first's bind and listen, so it is tried again for a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(errno_text("socket", errno));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) {
            if (::listen(fd, 8) != 0) {
                // Saved first because close may overwrite errno.
                int err = errno;
                ::close(fd);
                return std::unexpected(errno_text("listen", err));
            }
            return InstanceListener(fd);
        }
        int bind_err = errno;
        ::close(fd);
        // Only a taken name leads on to the hand-over; other bind errors would not be cured by
        // retrying.
        if (bind_err != EADDRINUSE) return std::unexpected(errno_text("bind", bind_err));

        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return std::unexpected(errno_text("socket", errno));
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) {
            bool sent = write_all(client, encode(hand_over));
            ::close(client);
            // After a failed connect or send, the next round starts again with bind, so this copy
            // can become the listener if the holder has ended.
            if (sent) return HandedOver{};
        } else {
            ::close(client);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("another copy holds the instance socket but does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarvels::shell
