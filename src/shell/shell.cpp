// The GTK 3 + WebKitGTK shell: window, schemes, bridge, dialogs, events, single instance.
// It only converts between GTK/WebKit values and the plain functions of bridge.h,
// dialog_options.h, page_channel.h, page_view.h, schemes.h, startup.h and the dispatcher;
// every command runs on this main thread. What a test build adds is in test_hooks.h.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "commands/dispatcher.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/dialog_options.h"
#include "shell/page_channel.h"
#include "shell/page_view.h"
#include "shell/schemes.h"
#include "shell/single_instance.h"
#include "shell/startup.h"
#include "shell/test_hooks.h"

namespace tarvels::shell {
namespace {

using Json = nlohmann::ordered_json;
using commands::resolve_json;

constexpr const char* kAppScheme = "tarvels";
constexpr const char* kAssetScheme = "asset";

// The question before replacing a file that the save dialog's added extension names; %s
// stands for the file's name.
constexpr const char* kReplaceTitle = "Confirmer l’enregistrement";
constexpr const char* kReplaceExists = "« %s » existe déjà.";
constexpr const char* kReplaceQuestion = "Voulez-vous le remplacer ?";

std::string reject_text(std::string_view text) {
    return reply_envelope(commands::InvokeReply::rejected_with_text(text));
}

std::string resolve(const Json& value) {
    return reply_envelope(resolve_json(value));
}

class Shell;

// A native dialog's pending answer, kept on the dialog object. Nothing of WebKit's: the
// call's reply has long left (it said "later"), and the answer reaches the page through
// the channel, or nowhere once the view has gone.
struct Waiting {
    LateAnswer answer;
    bool multiple;
    // A save dialog's options: its answer may still gain the filter's extension.
    std::optional<DialogOptions> save;
};

// The replace question's context, kept on the question. It holds the chooser, and with it
// the Waiting answer, until the question is gone.
struct ReplaceAsked {
    ReplaceAsked(Shell* s, GtkNativeDialog* c, std::string chosen_name, std::string completed_name)
        : shell(s),
          chooser(c),
          chosen(std::move(chosen_name)),
          completed(std::move(completed_name)) {}
    ~ReplaceAsked() { g_object_unref(chooser); }
    ReplaceAsked(const ReplaceAsked&) = delete;
    ReplaceAsked& operator=(const ReplaceAsked&) = delete;

    Shell* shell;
    GtkNativeDialog* chooser;
    std::string chosen;
    std::string completed;
};

class Shell {
  public:
    explicit Shell(AppContext ctx)
        : ctx_(std::move(ctx)), events_(new EventPoster(channel_.poster())) {}

    bool build(bool automation);
    void adopt_instance_listener(InstanceListener listener);
    // The setup step; false when the program must end.
    bool setup();
    void end() {
        // The state goes first; dropping the log guard then writes what is queued.
        state_.reset();
        log_.reset();
    }

  private:
    // The steps of build, in order.
    void create_web_context(bool automation);
    WebKitUserContentManager* create_bridge();
    void create_view(WebKitUserContentManager* content, bool automation);
    void create_window();
    void show_page();

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_instance_socket(gint fd, GIOCondition, gpointer self);
    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer self);
    static void on_replace_response(GtkDialog* question, gint response, gpointer);

    // Each returns the reply envelope, given before the handler of the page's message
    // returns; an answer that waits on the player comes later, through the channel.
    std::string handle_call(const std::string& text);
    std::string run_facility(const BridgeCall& call);
    void open_dialog(const std::string& name, const DialogOptions& options, LateAnswer answer);
    void confirm_replace(GtkNativeDialog* chooser, const std::string& chosen,
                         const std::string& completed);
    void start_dragging();
    void focus_main_window();
    static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response,
                       const std::string& csp);

    AppContext ctx_;
    // Events and late answers to the page: nothing reaches the view once it has gone.
    PageChannel channel_;
    // The handle commands get; never deleted: a detached session watcher keeps it to the
    // end of the process, and posts through it find nothing once the channel has gone.
    EventPoster* events_;
    // Both null once destroyed.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::optional<InstanceListener> instance_;
    // The managed state, filled by setup: the log guard first, then the application state.
    std::optional<LogGuard> log_;
    std::optional<AppState> state_;
    std::filesystem::path covers_root_;
    GdkEvent* last_press_ = nullptr;
};

bool Shell::build(bool automation) {
    create_web_context(automation);
    create_view(create_bridge(), automation);
    create_window();
    show_page();
    return true;
}

// An ephemeral context (nothing of WebKit's is stored) serving the app's and the covers'
// schemes.
void Shell::create_web_context(bool automation) {
    context_ = webkit_web_context_new_ephemeral();
    // One local page and no browsing: WebKit's page and resource caches would only hold
    // memory.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {kAppScheme, kAssetScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context_, kAppScheme, on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, kAssetScheme, on_asset_scheme, this, nullptr);
    if (automation) test_hooks::allow_automation(context_, &view_);
}

// The page's entry point, injected at document start, and the handler its calls reach.
// The caller owns the returned manager.
WebKitUserContentManager* Shell::create_bridge() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script(bridge_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    std::string handler_signal =
        "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(content, handler_signal.c_str(), G_CALLBACK(on_script_message), this);
    std::string handler_name(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler_name.c_str(), nullptr);
    return content;
}

// The web view, pinned to the app's pages; takes the content manager.
void Shell::create_view(WebKitUserContentManager* content, bool automation) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, ctx_.window.javascript);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    connect_page_channel(channel_, view_);
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Shell*>(self)->view_ = nullptr;
                     }),
                     this);
}

// The window main around the view, as the configuration describes it.
void Shell::create_window() {
    const WindowConfig& w = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    std::string title(w.title);
    gtk_window_set_title(win, title.c_str());
    gtk_window_set_role(win, "main");
    // Not resizable: the window takes the view's requested size, exactly.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w.width, w.height);
    gtk_window_set_default_size(win, w.width, w.height);
    gtk_window_set_resizable(win, w.resizable);
    gtk_window_set_decorated(win, w.decorations);
    if (w.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(win, w.skip_taskbar);
    gtk_window_set_keep_above(win, w.always_on_top);
    gtk_window_set_accept_focus(win, w.focusable);
    gtk_window_set_focus_on_map(win, w.focused);

    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kWindowIconSize, kWindowIconSize,
                                               kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Shell*>(self)->window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    // The page's window.close() and the end of a WebDriver session close the window.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
}

// Starts loading the page, and shows the window when the configuration says so.
void Shell::show_page() {
    const WindowConfig& w = ctx_.window;
    std::string page = std::string(kAppBaseUri) + std::string(w.page);
    webkit_web_view_load_uri(view_, page.c_str());
    if (w.visible) {
        gtk_widget_show_all(window_);
        if (w.focused) gtk_window_present(GTK_WINDOW(window_));
    }
}

void Shell::adopt_instance_listener(InstanceListener listener) {
    instance_.emplace(std::move(listener));
    g_unix_fd_add(instance_->fd(), G_IO_IN, on_instance_socket, this);
}

bool Shell::setup() {
    auto result = run_setup();
    if (!result) {
        std::fprintf(stderr, "%s\n", setup_failure_message(result.error()).c_str());
        return false;
    }
    log_.emplace(std::move(result->log));
    state_.emplace(std::move(result->state));
    // The asset scope: the covers folder as it is at start, links resolved.
    if (auto covers = platform::os().canonical(state_->paths.covers)) covers_root_ = *covers;
    return true;
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    std::string envelope;
    if (!jsc_value_is_string(value)) {
        envelope = reject_text("invalid call: not a text");
    } else {
        char* text = jsc_value_to_string(value);
        std::string call(text);
        g_free(text);
        envelope = shell->handle_call(call);
    }
    // The reply is made in the message's own context while WebKit still holds it: WebKit
    // drops that context after some seconds without a message, and neither it nor any
    // value of it may be kept past this handler.
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

std::string Shell::handle_call(const std::string& text) {
    auto call = parse_bridge_call(text);
    if (!call) return reject_text(call.error());
    // Only the app's own page reaches a command or a facility.
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || !is_app_uri(uri)) return reject_text(foreign_origin_text(call->name));
    switch (route_call(ctx_, call->name, ctx_.window.label)) {
        case Route::Refused:
            return reject_text(refused_call_text(call->name));
        case Route::NotAvailable:
            return reject_text(not_available_text(call->name));
        case Route::Facility:
            return run_facility(*call);
        case Route::Command:
            break;
    }
    std::string name = call->name;
    std::optional<commands::InvokeReply> answer;
    commands::InvokeCall invoke;
    invoke.name = std::move(call->name);
    invoke.args = std::move(call->args);
    invoke.state = state_ ? &*state_ : nullptr;
    invoke.app = events_;
    invoke.reply = [&answer](commands::InvokeReply r) { answer = std::move(r); };
    if (!commands::invoke_handler(std::move(invoke))) {
        return reject_text(commands::not_found_text(name));
    }
    // Every command answers before it returns.
    return answer ? reply_envelope(*answer) : reject_text("command " + name + " gave no answer");
}

std::string Shell::run_facility(const BridgeCall& call) {
    const std::string& name = call.name;
    const Json& args = call.args;
    if (name == kDialogOpen || name == kDialogSave) {
        auto options = read_dialog_options(name, args);
        if (!options) return reject_text(options.error());
        // A scripted answer is the whole answer: no native dialog, no completion of the name.
        if (auto scripted = test_hooks::scripted_dialog(name, *options)) return resolve(*scripted);
        if (call.id.empty()) return reject_text("invalid call: " + name + " needs a call id");
        open_dialog(name, *options, channel_.later(call.id));
        return later_envelope();
    }
    if (name == kEventListen) {
        auto event = read_listen_event(args);
        if (!event) return reject_text(event.error());
        return resolve(Json(channel_.listen(std::move(*event))));
    }
    if (name == kEventUnlisten) {
        auto id = read_listener_id(args);
        if (!id) return reject_text(id.error());
        channel_.unlisten(*id);
        return resolve(Json(nullptr));
    }
    if (name == kWindowMinimize) {
        gtk_window_iconify(GTK_WINDOW(window_));
        return resolve(Json(nullptr));
    }
    if (name == kWindowClose) {
        // After the reply has left: closing ends the loop and the process. The idle holds
        // the window, which may be destroyed before it runs (a WebDriver session's end);
        // a destroyed window is no longer realized, and is left alone.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer w) -> gboolean {
                if (gtk_widget_get_realized(GTK_WIDGET(w))) gtk_window_close(GTK_WINDOW(w));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window_), g_object_unref);
        return resolve(Json(nullptr));
    }
    if (name == kWindowStartDragging) {
        start_dragging();
        return resolve(Json(nullptr));
    }
    return reject_text(not_available_text(name));
}

void Shell::start_dragging() {
    GtkWindow* win = GTK_WINDOW(window_);
    if (last_press_ != nullptr) {
        const GdkEventButton& b = last_press_->button;
        gtk_window_begin_move_drag(win, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                                   static_cast<gint>(b.y_root), b.time);
        return;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
}

gboolean Shell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    // Moving an undecorated window needs the press that started it.
    auto* shell = static_cast<Shell*>(self);
    if (shell->last_press_ != nullptr) gdk_event_free(shell->last_press_);
    shell->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    return FALSE;
}

void Shell::open_dialog(const std::string& name, const DialogOptions& options, LateAnswer answer) {
    const bool save = name == kDialogSave;
    GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), GTK_WINDOW(window_), action,
        save ? "_Enregistrer" : "_Ouvrir", "_Annuler");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !save);
    // GTK's own replace question (in English, and only for the name as typed) stays off:
    // the answer is checked once it has its extension, and the program asks its own.
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (options.default_path) {
        std::filesystem::path p(*options.default_path);
        if (save) {
            if (p.has_parent_path() && p.is_absolute()) {
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            }
            if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (p.is_absolute()) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        }
    }

    auto* waiting = new Waiting{std::move(answer), options.multiple && !save,
                                save ? std::optional(options) : std::nullopt};
    g_object_set_data_full(G_OBJECT(dialog), "tarvels-waiting", waiting,
                           [](gpointer w) { delete static_cast<Waiting*>(w); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Shell::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer self) {
    auto* w = static_cast<Waiting*>(g_object_get_data(G_OBJECT(dialog), "tarvels-waiting"));
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json paths = Json::array();
        for (GSList* it = files; it != nullptr; it = it->next) {
            paths.push_back(std::string(static_cast<char*>(it->data)));
        }
        g_slist_free_full(files, g_free);
        if (w->multiple) {
            answer = std::move(paths);
        } else if (!paths.empty()) {
            answer = paths[0];
        }
    }
    if (w->save && answer.is_string()) {
        // One question whether the name was typed with its extension or without it.
        const std::string chosen = answer.get<std::string>();
        const std::string completed = with_filter_extension(chosen, *w->save);
        if (path_taken(completed)) {
            static_cast<Shell*>(self)->confirm_replace(dialog, chosen, completed);
            return;
        }
        answer = completed;
    }
    w->answer.send(resolve_json(answer));
    g_object_unref(dialog);
}

void Shell::confirm_replace(GtkNativeDialog* chooser, const std::string& chosen,
                            const std::string& completed) {
    std::string exists(kReplaceExists);
    exists.replace(exists.find("%s"), 2, std::filesystem::path(completed).filename().string());
    GtkWidget* question =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_NONE, "%s", exists.c_str());
    gtk_window_set_title(GTK_WINDOW(question), kReplaceTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", kReplaceQuestion);
    gtk_dialog_add_buttons(GTK_DIALOG(question), "_Oui", GTK_RESPONSE_YES, "_Non", GTK_RESPONSE_NO,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_NO);
    g_object_set_data_full(G_OBJECT(question), "tarvels-asked",
                           new ReplaceAsked{this, chooser, chosen, completed},
                           [](gpointer a) { delete static_cast<ReplaceAsked*>(a); });
    g_signal_connect(question, "response", G_CALLBACK(on_replace_response), nullptr);
    gtk_widget_show(question);
}

void Shell::on_replace_response(GtkDialog* question, gint response, gpointer) {
    auto* a = static_cast<ReplaceAsked*>(g_object_get_data(G_OBJECT(question), "tarvels-asked"));
    auto* w = static_cast<Waiting*>(g_object_get_data(G_OBJECT(a->chooser), "tarvels-waiting"));
    if (response == GTK_RESPONSE_YES) {
        w->answer.send(resolve_json(Json(a->completed)));
    } else {
        // Back to a save dialog holding the typed name, as on Windows.
        DialogOptions again = *w->save;
        again.default_path = a->chosen;
        a->shell->open_dialog(std::string(kDialogSave), again, std::move(w->answer));
    }
    // The chooser goes with the question.
    gtk_widget_destroy(GTK_WIDGET(question));
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    // The view never leaves the app's page, and opens no other window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !is_app_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void Shell::finish(WebKitURISchemeRequest* request, const SchemeResponse& response,
                   const std::string& csp) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(r, response.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With explicit headers WebKit takes the type from them, not from the response.
    soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void Shell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse response =
        is_app_uri(uri) ? serve_app_file(shell->ctx_, webkit_uri_scheme_request_get_path(request))
                        : SchemeResponse{404, "text/plain", "not found"};
    finish(request, response, shell->ctx_.csp);
}

void Shell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    const char* page = from ? webkit_web_view_get_uri(from) : nullptr;
    SchemeResponse response{403, "text/plain", "forbidden"};
    if (uri.starts_with("asset://localhost/") && page != nullptr && is_app_uri(page) &&
        !shell->covers_root_.empty()) {
        response =
            serve_cover_file(shell->covers_root_, webkit_uri_scheme_request_get_path(request));
    }
    finish(request, response, shell->ctx_.csp);
}

gboolean Shell::on_instance_socket(gint, GIOCondition, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // The arguments and folder of the second start are not used.
    if (shell->instance_->accept_hand_over()) shell->focus_main_window();
    return G_SOURCE_CONTINUE;
}

void Shell::focus_main_window() {
    // Keyboard focus only: a minimised window stays minimised and nothing is raised.
    if (window_ == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return;
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) return;
    gdk_window_focus(gdk, GDK_CURRENT_TIME);
}

}  // namespace

int run(int argc, char** argv) {
    // A second copy hands over before it touches the display or the data folder.
    HandOver hand_over;
    for (int i = 1; i < argc; ++i) hand_over.args.emplace_back(argv[i]);
    // Direct: the seam has no working folder, and this one is only sent, never opened.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        hand_over.cwd = cwd;
        std::free(cwd);
    }
    AppContext ctx = build_app_context(embedded_assets());
    // Direct: the user id only keys the Linux instance socket, which has no Windows part.
    auto claimed = claim_single_instance(test_hooks::instance_name(ctx.identity.identifier),
                                         ::getuid(), hand_over);
    if (!claimed) {
        std::fprintf(stderr, "Tarvels failed to start: %s\n", claimed.error().c_str());
        return 1;
    }
    if (std::holds_alternative<HandedOver>(*claimed)) return 0;

    // The desktop entry is named after the identity; the window's class must match it.
    std::string identifier(ctx.identity.identifier);
    g_set_prgname(identifier.c_str());
    gdk_set_program_class(identifier.c_str());
    std::string product(ctx.identity.product_name);
    g_set_application_name(product.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Tarvels failed to start: cannot open the display\n");
        return 1;
    }
    const bool automation = test_hooks::automation_requested(argc, argv);

    // Lives as long as the process: the web context's scheme handlers, the signals and the
    // single-instance source hold it. A posted event holds only the page channel, weakly.
    auto* shell = new Shell(std::move(ctx));
    shell->adopt_instance_listener(std::move(std::get<InstanceListener>(*claimed)));
    if (!shell->build(automation)) {
        std::fprintf(stderr, "Tarvels failed to start: the window cannot be created\n");
        return 1;
    }
    // Before the loop runs, so the page's first call is served with the state in place.
    if (!shell->setup()) return 1;
    gtk_main();
    shell->end();
    return 0;
}

}  // namespace tarvels::shell
