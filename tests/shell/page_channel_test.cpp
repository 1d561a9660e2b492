// What reaches the page outside a reply: events posted from any thread run only in the
// main loop, and nothing (an event, a chooser's late answer) reaches a view that has gone,
// nor a channel that has gone; late answers reach the call they name, once.
#include "shell/page_channel.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "shell/bridge.h"

namespace tarvels::shell {
namespace {

using commands::Json;

struct PageRun {
    std::string body;
    PageArgs args;
    std::thread::id thread;
};

// The view's stand-in: what the channel runs in the page, and on which thread.
struct RecordingView {
    std::vector<PageRun> runs;
    PageRunner runner() {
        return [this](std::string_view body, const PageArgs& args) {
            runs.push_back({std::string(body), args, std::this_thread::get_id()});
        };
    }
};

// Dispatches what the main context holds, as the shell's loop does.
void run_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A session watcher's emission from its own thread. The main context has no owner while
// it runs: the state once the shell's loop has ended.
void emit_from_watcher(EventPoster poster, const Json& payload) {
    std::thread watcher([&] { poster.emit("session-ended", payload); });
    watcher.join();
}

TEST(PageChannel, EventsFromAnotherThreadRunOnlyInTheMainLoop) {
    run_main_loop();
    RecordingView view;
    PageChannel channel;
    channel.attach(view.runner());
    channel.listen("session-ended");
    const std::uint32_t other = channel.listen("other-event");
    channel.unlisten(other);

    emit_from_watcher(channel.poster(), Json{{"sessionId", "s1"}, {"z", 1}, {"a", 2}});
    std::thread([&] { channel.poster().emit("other-event", Json::object()); }).join();
    EXPECT_TRUE(view.runs.empty()) << "an event ran on the thread that emitted it";

    run_main_loop();
    ASSERT_EQ(view.runs.size(), 1u) << "only the listened event reaches the page";
    EXPECT_EQ(view.runs[0].body, deliver_event_body());
    EXPECT_EQ(view.runs[0].args, (PageArgs{{"event", "session-ended"},
                                           {"payload", R"({"sessionId":"s1","z":1,"a":2})"}}));
    EXPECT_EQ(view.runs[0].thread, std::this_thread::get_id());
}

// A game that ends while the window closes: its event is posted, then the view or the whole
// channel goes before the loop delivers it; a chooser's answer comes after. Nothing
// reaches the view (and, the channel gone, nothing touches it: the sanitizers see to that).
TEST(PageChannel, NothingReachesTheViewOnceItHasGone) {
    for (const bool channel_destroyed : {false, true}) {
        SCOPED_TRACE(channel_destroyed ? "the channel destroyed" : "the view destroyed");
        run_main_loop();
        RecordingView view;
        auto channel = std::make_optional<PageChannel>();
        channel->attach(view.runner());
        channel->listen("session-ended");
        EventPoster poster = channel->poster();
        std::optional<LateAnswer> chooser(channel->later("p:1"));
        std::optional<LateAnswer> dropped(channel->later("p:2"));

        emit_from_watcher(poster, Json{{"sessionId", "s1"}});
        if (channel_destroyed) {
            channel.reset();
        } else {
            channel->detach();
        }
        run_main_loop();
        chooser->send(commands::resolve_json(Json("/chosen")));
        dropped.reset();
        emit_from_watcher(poster, Json{{"sessionId", "s2"}});
        run_main_loop();
        EXPECT_TRUE(view.runs.empty());

        if (channel) {
            // The listeners went with the view: a view attached again hears nothing.
            channel->attach(view.runner());
            emit_from_watcher(poster, Json{{"sessionId", "s3"}});
            run_main_loop();
            EXPECT_TRUE(view.runs.empty());
        }
    }
}

TEST(PageChannel, LateAnswersReachTheCallTheyNameOnce) {
    RecordingView view;
    PageChannel channel;
    channel.attach(view.runner());
    auto answered = [&](std::size_t i, const std::string& id, const std::string& reply) {
        ASSERT_LT(i, view.runs.size());
        EXPECT_EQ(view.runs[i].body, answer_body());
        EXPECT_EQ(view.runs[i].args, (PageArgs{{"id", id}, {"reply", reply}}));
    };

    LateAnswer chosen = channel.later("p:1");
    chosen.send(commands::resolve_json(Json("/a « é »/CitizenFX.ini")));
    chosen.send(commands::resolve_json(Json("/again")));
    answered(0, "p:1", R"({"ok":true,"value":"/a « é »/CitizenFX.ini"})");

    {
        // Moved to the chooser shown again after a "Non": answered there, once.
        LateAnswer first = channel.later("p:2");
        LateAnswer again(std::move(first));
        again.send(commands::InvokeReply::rejected_with_text("refused"));
    }
    answered(1, "p:2", R"({"ok":false,"error":"refused"})");

    // A chooser destroyed without a response: cancelled.
    { LateAnswer gone = channel.later("p:3"); }
    answered(2, "p:3", R"({"ok":true,"value":null})");
    EXPECT_EQ(view.runs.size(), 3u);
}

}  // namespace
}  // namespace tarvels::shell
