/* The floor for the start-up figures: a bare WebKitGTK window of the same size showing an
 * empty page whose only script makes one call through a script message handler, answered
 * at once. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Answers the page's post before returning. TRUE marks the message as handled, and since the reply
   is already given, no reference to it has to be kept for later. */
static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    (void)manager;
    (void)data;
    /* The answer is built in the posted value's own JavaScript context. The reference made here
       belongs to this function, which drops it once the reply has been given the value. */
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    /* Connected before the name is registered, so that no message can arrive unheard. The detail
       after the two colons must equal the registered name and the property the page's script uses. */
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                     NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    /* Both properties can only be set at construction, hence g_object_new. */
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_size_request(view, 400, 500);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><script>"
                              "webkit.messageHandlers.bench.postMessage('x');"
                              "</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
