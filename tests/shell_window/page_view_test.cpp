// The shell's hold on its web view, in a real GTK window: a watched game that ends while
// the window closes, and a chooser answered after that, call nothing of the view that has
// gone.
#include "shell/page_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/eventually.h"
#include "testing/processes.h"

namespace tarvels::shell {
namespace {

// An X display of the test's own: Xvfb takes a free number and writes it to a pipe, so
// that tests and runs at once never meet on one.
class OwnDisplay {
  public:
    OwnDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            testing::tie_to_test(test, 120);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~OwnDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        testing::wait_for_child(pid_, std::chrono::seconds(10));
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

void run_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void emit_from_watcher(EventPoster& poster, const char* session) {
    std::thread([&] {
        poster.emit("session-ended", commands::Json{{"sessionId", session}});
    }).join();
}

TEST(PageView, AGameEndingAsTheWindowClosesCallsNothingOfTheViewGone) {
    OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    PageChannel channel;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    connect_page_channel(channel, view);
    gtk_widget_show_all(window);
    bool finalized = false;
    g_object_weak_ref(
        G_OBJECT(view), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &finalized);
    channel.listen("session-ended");
    std::optional<LateAnswer> chooser(channel.later("p:1"));
    EventPoster poster = channel.poster();
    run_main_loop();

    // From here on, a call into the view (a freed object) is a critical of WebKit's, or
    // worse: fatal either way.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    emit_from_watcher(poster, "s1");
    gtk_widget_destroy(window);
    ASSERT_TRUE(testing::eventually([&] {
        run_main_loop();
        return finalized;
    })) << "the view outlived its window: nothing here would show a call into it";
    run_main_loop();
    chooser->send(commands::resolve_json(commands::Json("/chosen")));
    chooser.reset();
    emit_from_watcher(poster, "s2");
    run_main_loop();
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
}

}  // namespace
}  // namespace tarvels::shell
