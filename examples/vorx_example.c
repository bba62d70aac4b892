/* Minimal C client: connects to the host given on the command line, prints
 * the skeleton, asks for streaming once the server is on-line, and prints a
 * line per second of frames until the connection closes. */
#include <stdio.h>
#include <time.h>

#include "vorxclient_c.h"

typedef struct
{
    VORXClientHandle handle;
    long n_frames;
    int last_frame;
} App;

static void onError(void* user_data, const char* message)
{
    (void)user_data;
    fprintf(stderr, "error: %s\n", message);
}

static void onLineChanged(void* user_data)
{
    App* app = (App*)user_data;
    printf("server %s\n", vorx_client_is_on_line(app->handle) ? "on-line" : "off-line");
    if (vorx_client_is_on_line(app->handle)) vorx_client_begin_streaming(app->handle);
}

static void onSkeleton(void* user_data)
{
    App* app = (App*)user_data;
    int j, n = vorx_client_get_joint_count(app->handle);
    printf("skeleton: %d joints, %d channels\n", n, vorx_client_get_channel_count(app->handle));
    for (j = 0; j < n; ++j) {
        printf("  %s (parent %s), %d channels\n", vorx_client_get_joint_name(app->handle, j),
               vorx_client_get_parent_joint_name(app->handle, j),
               vorx_client_get_joint_transform_count(app->handle, j));
    }
}

static void onFrame(void* user_data, int frame, int value_count, const float* values,
                    int timecode_count, const int* timecode)
{
    App* app = (App*)user_data;
    (void)value_count;
    (void)values;
    (void)timecode_count;
    (void)timecode;
    ++app->n_frames;
    app->last_frame = frame;
}

int main(int argc, char** argv)
{
    App app = {0, 0, 0};
    time_t second;
    if (argc != 2) {
        fprintf(stderr, "usage: %s HOST\n", argv[0]);
        return 2;
    }
    app.handle = vorx_create_client(&app);
    vorx_client_set_error_occurred_callback(app.handle, onError);
    vorx_client_set_on_line_changed_callback(app.handle, onLineChanged);
    vorx_client_set_skeleton_changed_callback(app.handle, onSkeleton);
    vorx_client_set_frame_received_callback(app.handle, onFrame);
    if (!vorx_client_connect_to(app.handle, argv[1])) {
        vorx_client_destroy(app.handle);
        return 1;
    }
    second = time(NULL);
    /* Active until the connection closes, also when the server's header is
     * bad (which reports an error but no closing). */
    while (vorx_client_is_active(app.handle)) {
        /* Sleep in the library until a packet arrives (frames come many
         * times a second), drain everything else that has arrived, then do
         * the application's work. A packet may close the connection, after
         * which there is nothing to check for. */
        vorx_client_wait_for_event(app.handle);
        while (vorx_client_is_active(app.handle) && vorx_client_check_for_event(app.handle)) {
        }
        if (time(NULL) != second) {
            second = time(NULL);
            printf("%ld frames, last %d\n", app.n_frames, app.last_frame);
            fflush(stdout);
            app.n_frames = 0;
        }
    }
    vorx_client_destroy(app.handle);
    return 0;
}
