/* The VORX protocol core (libvorxcore): the SDK's protocol client without
 * any I/O, for bindings that own their socket and event loop.
 *
 * The owner of the connection drives a core:
 *   - it connects its socket and calls vorx_core_connection_opened;
 *   - it hands over every byte it receives with vorx_core_feed (any amount,
 *     cut anywhere);
 *   - it takes the events one by one with vorx_core_next_event until that
 *     returns 0;
 *   - it sends the bytes vorx_core_output offers and reports how many left
 *     with vorx_core_consume_output;
 *   - it reports the end of the connection with vorx_core_connection_ended,
 *     then takes the remaining events (the last is VORX_CORE_CONNECTION_CLOSED,
 *     or VORX_CORE_ERROR during the header) and closes its socket.
 * Whenever vorx_core_is_active turns 0 the core is done with the connection
 * (after a closed event, a bad header, or vorx_core_disconnect) and the owner
 * closes its socket; bytes fed after that are refused.
 *
 * The core reports the events of the SDK's libraries, in their order, with
 * their messages, and never waits: a packet not yet whole stays inside until
 * its rest is fed or the connection is reported ended, and then counts as a
 * connection cut short, as it does in the libraries.
 *
 * Handles: each core is an object of its own, with no state shared with any
 * other. A core is used by one thread at a time; different cores may be used
 * by different threads at the same time without any lock. No call blocks,
 * sleeps, reads a clock, or makes a system call beyond allocating memory.
 * No call aborts the process on received data or on a caller's arguments: a
 * null core, a null pointer or an index out of range gives 0, null or
 * VORX_CORE_BAD_ARGUMENT.
 *
 * Lifetimes: every pointer the core hands out (event fields, vorx_core_output,
 * vorx_core_message) points into memory the core owns and stays valid until
 * the next call on the same core, whichever it is (the skeleton accessors and
 * state queries excepted: they invalidate nothing). Copy what you keep.
 * Strings are NUL-terminated bytes as the server sent them (not necessarily
 * UTF-8).
 *
 * Diagnostics: the lines the C library would write to the standard error
 * stream go to the callback set with vorx_core_set_diagnostic_callback, on
 * the calling thread, during the call that caused them; without a callback
 * they are dropped. The core never writes to any stream.
 *
 * This header (with vorxexport.h beside it) compiles as C99 and as C++. The structure layout and
 * the values of the constants are part of the interface; VORX_CORE_ABI_VERSION changes when either
 * does in a way that breaks callers.
 */
#ifndef VORXCORE_H
#define VORXCORE_H

#include <stddef.h>
#include <stdint.h>

/* VORX_CORE_API, the export mark, as the SDK's libraries have theirs. */
#include "vorxexport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORX_CORE_ABI_VERSION 1

/* An opaque core; vorx_core_create makes one, vorx_core_destroy frees it. */
typedef struct VorxCore VorxCore;

/* Results of the calls that return a status. */
typedef enum VorxCoreStatus
{
    VORX_CORE_OK = 0,
    /* The call does not fit the state (vorx_core_message gives the libraries'
     * text: "Not active.", "Already active.", "Not connected." or "Server is
     * not on-line."). Nothing was sent and no event is queued for it. */
    VORX_CORE_WRONG_STATE = 1,
    /* The request cannot be encoded (vorx_core_message gives the reason, such
     * as a name too long for a packet). Nothing was sent; the connection stays
     * as it was. */
    VORX_CORE_REFUSED = 2,
    /* A null core or pointer, or a value out of range. */
    VORX_CORE_BAD_ARGUMENT = 3
} VorxCoreStatus;

/* How a connection ended, for vorx_core_connection_ended. */
typedef enum VorxCoreEnd
{
    /* The peer closed the stream (a read returned 0 bytes). */
    VORX_CORE_END_CLOSED = 0,
    /* The connection failed (reset, time-out, any read or write error). */
    VORX_CORE_END_FAILED = 1
} VorxCoreEnd;

typedef enum VorxCoreEventType
{
    VORX_CORE_NO_EVENT = 0,
    /* The server's header arrived: vorx_core_is_connected is now 1. */
    VORX_CORE_CONNECTION_ESTABLISHED = 1,
    /* The connection is over (the server closed, it failed, or
     * vorx_core_disconnect): every state is 0. */
    VORX_CORE_CONNECTION_CLOSED = 2,
    /* texts[0]: the message, as the libraries' error callback gets it. */
    VORX_CORE_ERROR = 3,
    /* A new skeleton: the accessors below read it from now on. */
    VORX_CORE_SKELETON_CHANGED = 4,
    /* on_line holds the new state. */
    VORX_CORE_ON_LINE_CHANGED = 5,
    /* streaming holds the new state. */
    VORX_CORE_STREAMING_CHANGED = 6,
    /* texts[0], texts[1]: the two joints. */
    VORX_CORE_ATTACH_JOINT = 7,
    /* texts[0..2]: joint name, property name, value. */
    VORX_CORE_JOINT_PROPERTY = 8,
    /* number, values (value_count floats, one per channel of the current
     * skeleton; null when 0), timecode. */
    VORX_CORE_FRAME = 9,
    /* number, mark_type, texts[0]: the name. */
    VORX_CORE_MARK = 10
} VorxCoreEventType;

typedef enum VorxCoreMarkType
{
    VORX_CORE_START_MARK = 1,
    VORX_CORE_END_MARK = 2
} VorxCoreMarkType;

/* One event, filled by vorx_core_next_event. Fields an event type does not
 * use are 0 or null. */
typedef struct VorxCoreEvent
{
    int32_t type;      /* a VorxCoreEventType */
    int32_t number;    /* FRAME: the frame number; MARK: the mark number */
    int32_t mark_type; /* MARK: a VorxCoreMarkType */
    int32_t value_count;
    const float* values;
    /* FRAME: hours, minutes, seconds, frames; 255 in all four for a frame
     * without timecode. */
    int32_t timecode[4];
    /* The state after the event. */
    int32_t on_line;
    int32_t streaming;
    /* The arrival time given with the latest vorx_core_feed before the
     * event was taken. */
    double arrival_time;
    const char* texts[3];
} VorxCoreEvent;

/* Null only when memory runs out. */
VORX_CORE_API VorxCore* vorx_core_create(void);
/* Frees the core and everything it holds; null is allowed. No event. */
VORX_CORE_API void vorx_core_destroy(VorxCore* core);
/* VORX_CORE_ABI_VERSION of the library loaded. */
VORX_CORE_API int vorx_core_abi_version(void);

/* line: one diagnostic line without its line end. user_data is passed back
 * untouched. Null removes the callback. The callback must not call the core. */
typedef void (*VorxCoreDiagnosticCallback)(void* user_data, const char* line);
VORX_CORE_API void vorx_core_set_diagnostic_callback(VorxCore* core,
                                                     VorxCoreDiagnosticCallback callback,
                                                     void* user_data);

/* ------------------------------------------------------------ connection */

/* The owner's socket is connected: the core waits for the server's header.
 * WRONG_STATE ("Already active.") while a connection is active. Drops any
 * event and output of an earlier connection still held. */
VORX_CORE_API int vorx_core_connection_opened(VorxCore* core);
/* Hands over n received bytes (copied; bytes may be null when n is 0) and
 * the time they arrived, in seconds on any clock the caller chooses (the
 * sampler uses only differences). Parses nothing yet: vorx_core_next_event
 * does. WRONG_STATE ("Not active.") when not active or once the end has been
 * reported. */
VORX_CORE_API int vorx_core_feed(VorxCore* core, const void* bytes, size_t n, double arrival_time);
/* The connection ended (a VorxCoreEnd). The bytes fed before still count:
 * the events of every whole packet come first, then the end (a packet cut
 * short counts as the connection cut short). WRONG_STATE ("Not active.")
 * when not active. */
VORX_CORE_API int vorx_core_connection_ended(VorxCore* core, int how);
/* Closes the connection from this side: every state is 0, the bytes fed and
 * not yet parsed are dropped, and VORX_CORE_CONNECTION_CLOSED is queued
 * (after any event already queued). The output stays, so that the owner can
 * send what the requests before queued (as the libraries had sent it) before
 * it closes its socket; the next vorx_core_connection_opened drops it.
 * Nothing when not active. */
VORX_CORE_API void vorx_core_disconnect(VorxCore* core);

/* Takes the next event into *event and returns 1; returns 0 (event->type
 * VORX_CORE_NO_EVENT) when the bytes fed hold no further whole packet. Each
 * call handles at most one packet. */
VORX_CORE_API int vorx_core_next_event(VorxCore* core, VorxCoreEvent* event);

/* The bytes waiting to be sent: sets *bytes to the first and returns their
 * count (0, *bytes null, when none). */
VORX_CORE_API size_t vorx_core_output(VorxCore* core, const void** bytes);
/* n bytes of the output have been sent (at most the count it gave). */
VORX_CORE_API void vorx_core_consume_output(VorxCore* core, size_t n);

/* The message of the latest call that returned WRONG_STATE or REFUSED; an
 * empty string before any. */
VORX_CORE_API const char* vorx_core_message(VorxCore* core);

/* The states, as the libraries' queries give them. */
VORX_CORE_API int vorx_core_is_active(VorxCore* core);
VORX_CORE_API int vorx_core_is_connected(VorxCore* core);
VORX_CORE_API int vorx_core_is_on_line(VorxCore* core);
VORX_CORE_API int vorx_core_is_streaming(VorxCore* core);

/* -------------------------------------------------------------- requests */

/* Each returns a VorxCoreStatus; on OK the packet is in the output. As in the
 * libraries, the states change only when the server answers. These four
 * require the server on-line. */
VORX_CORE_API int vorx_core_begin_streaming(VorxCore* core);
VORX_CORE_API int vorx_core_end_streaming(VorxCore* core);
VORX_CORE_API int vorx_core_send_start_mark(VorxCore* core, int number, const char* name);
VORX_CORE_API int vorx_core_send_end_mark(VorxCore* core, int number, const char* name);
/* Requires the server's header received ("Not connected."). */
VORX_CORE_API int vorx_core_joint_attached(VorxCore* core, const char* first, const char* second);

/* -------------------------------------------------------------- skeleton */

/* The current skeleton: the latest one a VORX_CORE_SKELETON_CHANGED event
 * announced (none, 0 joints, before the first). It outlives the connection.
 * Strings stay valid until the next skeleton replaces it. Counts and indexes
 * are 0 or -1, strings null, and the calls that write through pointers
 * return BAD_ARGUMENT (writing nothing) for a joint or transform out of
 * range; they return OK otherwise. */
VORX_CORE_API int vorx_core_channel_count(VorxCore* core);
VORX_CORE_API int vorx_core_joint_count(VorxCore* core);
VORX_CORE_API const char* vorx_core_joint_name(VorxCore* core, int joint);
/* The parent's name as the server sent it ("" for a root). */
VORX_CORE_API const char* vorx_core_joint_parent_name(VorxCore* core, int joint);
/* The index of the first joint named as the parent, -1 for a root or a
 * parent the skeleton does not hold. Nothing orders the joints: a server may
 * name a joint its own parent or close a cycle, so a walk up the parents
 * stops after at most the joint count of steps. */
VORX_CORE_API int vorx_core_joint_parent(VorxCore* core, int joint);
/* Every joint's vorx_core_joint_parent in one call: writes the first
 * min(capacity, joint count) of them to parents and returns the joint count
 * (0 for a null core). */
VORX_CORE_API int vorx_core_joint_parents(VorxCore* core, int32_t* parents, int capacity);
/* Writes the three axes (0 x, 1 y, 2 z) of the rotation order, as sent. */
VORX_CORE_API int vorx_core_joint_rotation_order(VorxCore* core, int joint, int32_t order[3]);
VORX_CORE_API int vorx_core_joint_transform_count(VorxCore* core, int joint);
/* type: 0 translation, 1 rotation (degrees); axis 0..2; channel: the index of
 * the transform's value in each frame (negative for a number sent as
 * 32768..65535). Each output pointer may be null. */
VORX_CORE_API int vorx_core_joint_transform(VorxCore* core, int joint, int transform, int32_t* type,
                                            int32_t* axis, int32_t* channel);
/* Write x, y, z. */
VORX_CORE_API int vorx_core_joint_base_translation(VorxCore* core, int joint, float xyz[3]);
VORX_CORE_API int vorx_core_joint_base_rotation(VorxCore* core, int joint, float xyz[3]);

/* --------------------------------------------------------------- sampler */

/* As in the libraries: while enabled, frames feed an adaptive sampler (with
 * their arrival time); it is emptied at every skeleton change and every start
 * or end of streaming. */
VORX_CORE_API void vorx_core_set_sampling_enabled(VorxCore* core, int enabled);
/* The channel count of the current skeleton while sampling is enabled, else 0. */
VORX_CORE_API int vorx_core_sample_channel_count(VorxCore* core);
/* Advances the play position by time_delta seconds and writes at most
 * capacity sampled values to values. Returns the number written: 0 when
 * sampling is disabled, not streaming, no frame is stored, or capacity <= 0
 * (values untouched). */
VORX_CORE_API int vorx_core_sample(VorxCore* core, float* values, int capacity, double time_delta);

#ifdef __cplusplus
}
#endif

#endif /* VORXCORE_H */
