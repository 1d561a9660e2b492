// What the shell sends the page besides the replies it gives inside a script message's
// handler: events (from any thread) and late answers (a chooser's, once the player has
// answered). Both run one of the bridge script's functions in the page through a runner
// that the shell sets while its web view lives; nothing here keeps anything of WebKit's,
// and nothing reaches a view after it has gone. GLib only: tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"

namespace tarvels::shell {

// Named text arguments of a function run in the page.
using PageArgs = std::vector<std::pair<std::string, std::string>>;
// Runs a JavaScript function body in the page with these arguments (the shell's web view).
using PageRunner = std::function<void(std::string_view body, const PageArgs& args)>;

class PageChannel;
// What a channel shares with its posters and late answers (page_channel.cpp).
struct PageState;

// The handle commands get to send events (AppHandle). Callable from any thread: it only
// posts to the main context, whose loop delivers the event through the channel if the
// channel is still there. Copies of it outlive the channel safely.
class EventPoster final : public commands::AppHandle {
  public:
    void emit(std::string_view event, const commands::Json& payload) override;

  private:
    friend class PageChannel;
    explicit EventPoster(std::weak_ptr<PageState> state) : state_(std::move(state)) {}
    std::weak_ptr<PageState> state_;
};

// The answer a call still waits for, made by PageChannel::later. Answered at most once;
// dropped unanswered (its chooser gone without a response) it answers null, as a
// cancelled dialog does, so that no call of the page waits for ever.
class LateAnswer {
  public:
    LateAnswer(LateAnswer&& other) noexcept
        : state_(std::move(other.state_)), id_(std::move(other.id_)) {}
    LateAnswer& operator=(LateAnswer&&) = delete;
    ~LateAnswer();

    void send(const commands::InvokeReply& reply);

  private:
    friend class PageChannel;
    LateAnswer(std::weak_ptr<PageState> state, std::string id)
        : state_(std::move(state)), id_(std::move(id)) {}
    std::weak_ptr<PageState> state_;
    std::string id_;
};

// Main thread only, but for the posters it hands out.
class PageChannel {
  public:
    PageChannel();
    // Events still posted find nothing to deliver to.
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // The view is there: what reaches the page goes through `runner`.
    void attach(PageRunner runner);
    // The view is gone: the runner and every listener are dropped, and what comes later
    // (an event, a late answer) is dropped too.
    void detach();

    // The page's listeners: an id for each listen call.
    std::uint32_t listen(std::string event);
    void unlisten(std::uint32_t id);

    // Runs the bridge's event function in the page, when attached and the event is
    // listened to.
    void deliver_event(std::string_view event, std::string_view payload) const;

    // A late answer to the page's call `call_id`.
    LateAnswer later(std::string call_id) const;

    // A handle that posts events to this channel from any thread.
    EventPoster poster() const;

  private:
    std::shared_ptr<PageState> state_;
};

}  // namespace tarvels::shell
