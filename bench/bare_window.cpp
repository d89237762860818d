// The floor beside the application's start-up: a default WebKitGTK window
// (GtkApplication, a web view with the engine's default settings) showing one
// page, without relay or bridge. bench/app_bench.py times it with the same
// screen watcher as the application, in turns with it.
//
//   vavezev_bare_window [--like-app] URI
//
// --like-app: the application's engine settings instead of the defaults
// (software drawing, scripts without the JIT compilers).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

bool like_app = false;

void activate(GtkApplication* app, gpointer uri) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    // The application's window size.
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 720);
    GtkWidget* view = webkit_web_view_new();
    if (like_app) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(uri));
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--like-app") == 0) {
        like_app = true;
        first = 2;
    }
    if (argc != first + 1) {
        std::fprintf(stderr, "usage: %s [--like-app] URI\n", argv[0]);
        return 2;
    }
    // As the application does it: before any thread starts, and inherited by the engine's processes.
    if (like_app) g_setenv("JSC_useJIT", "false", TRUE);
    GtkApplication* app = gtk_application_new("org.redivivi.vavezev.BareWindow", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), argv[first]);
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
