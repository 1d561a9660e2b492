// Events and late answers to the page.
#include "shell/page_channel.h"

#include <glib.h>

#include <exception>

#include "shell/bridge.h"

namespace tarvels::shell {

struct PageState {
    PageRunner runner;
    // The page's listeners: id -> event name.
    std::map<std::uint32_t, std::string> listeners;
    std::uint32_t next_listener = 1;

    void deliver_event(std::string_view event, std::string_view payload) const {
        if (!runner) return;
        bool listened = false;
        for (const auto& [id, name] : listeners) listened = listened || name == event;
        if (!listened) return;
        runner(deliver_event_body(),
               {{"event", std::string(event)}, {"payload", std::string(payload)}});
    }
};

namespace {

struct PostedEvent {
    std::weak_ptr<PageState> state;
    std::string event;
    std::string payload;
};

gboolean run_posted_event(gpointer data) {
    const auto* posted = static_cast<const PostedEvent*>(data);
    if (auto state = posted->state.lock()) state->deliver_event(posted->event, posted->payload);
    return G_SOURCE_REMOVE;
}

}  // namespace

void EventPoster::emit(std::string_view event, const commands::Json& payload) {
    std::string text;
    try {
        text = payload.dump();
    } catch (const std::exception&) {
        return;  // an event that cannot be written is dropped, like any failed emission
    }
    // Always through the main loop, never run here: g_main_context_invoke would run it in
    // this thread whenever it can take the main context (once the loop has ended, say),
    // and reach the page from a thread that is not the main one.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted_event,
                          new PostedEvent{state_, std::string(event), std::move(text)},
                          [](gpointer data) { delete static_cast<PostedEvent*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

LateAnswer::~LateAnswer() {
    if (!state_.expired()) send(commands::resolve_json(commands::Json(nullptr)));
}

void LateAnswer::send(const commands::InvokeReply& reply) {
    auto state = state_.lock();
    state_.reset();
    if (!state || !state->runner) return;
    state->runner(answer_body(), {{"id", id_}, {"reply", reply_envelope(reply)}});
}

PageChannel::PageChannel() : state_(std::make_shared<PageState>()) {}

PageChannel::~PageChannel() = default;

void PageChannel::attach(PageRunner runner) {
    state_->runner = std::move(runner);
}

void PageChannel::detach() {
    state_->runner = nullptr;
    state_->listeners.clear();
}

std::uint32_t PageChannel::listen(std::string event) {
    const std::uint32_t id = state_->next_listener++;
    state_->listeners[id] = std::move(event);
    return id;
}

void PageChannel::unlisten(std::uint32_t id) {
    state_->listeners.erase(id);
}

void PageChannel::deliver_event(std::string_view event, std::string_view payload) const {
    state_->deliver_event(event, payload);
}

LateAnswer PageChannel::later(std::string call_id) const {
    return LateAnswer(state_, std::move(call_id));
}

EventPoster PageChannel::poster() const {
    return EventPoster(state_);
}

}  // namespace tarvels::shell
