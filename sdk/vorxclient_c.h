/* The C interface of the VORX client SDK (libvorxclientsdk_c).
 *
 * A client is named by a small integer handle from vorx_create_client. Install
 * the callbacks you need, connect with vorx_client_connect_to, then call
 * vorx_client_check_for_event until it returns 0 each time round your loop
 * (or vorx_client_wait_for_event). Every callback runs on the caller's thread
 * inside one of those calls, vorx_client_disconnect or a request, and gets the
 * client's user data first. An event whose callback is not set is skipped.
 * Every pointer a callback receives is valid only during the call.
 *
 * A C++ callback may throw: the exception leaves the library's call at once
 * and reaches its caller. The event it reported counts as handled (it is not
 * reported again, and events of the same packet not yet reported are not
 * reported at all); the client's state is that of the events reported, and
 * the client stays usable.
 *
 * All calls, for every client, come from one thread. A handle must be live
 * (created and not yet destroyed); the library built with checks stops the
 * program on a dead handle, on an index out of range and on a skeleton
 * accessor called outside the skeleton-changed callback. Do not destroy a
 * client from inside one of its own callbacks.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef VORXCLIENT_C_H
#define VORXCLIENT_C_H

#include "vorxexport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int VORXClientHandle;
typedef int VORXJointIndex;
typedef int VORXTransformIndex;

typedef enum VORXAxis
{
    VORX_X_AXIS = 0,
    VORX_Y_AXIS = 1,
    VORX_Z_AXIS = 2
} VORXAxis;

typedef enum VORXTransformType
{
    VORX_TRANSLATION_TRANSFORM = 0,
    /* A rotation about the transform's axis, in degrees. */
    VORX_ROTATION_TRANSFORM = 1
} VORXTransformType;

typedef void (*VORXErrorOccurredCallback)(void* user_data, const char* message);
typedef void (*VORXConnectionEstablishedCallback)(void* user_data);
typedef void (*VORXConnectionClosedCallback)(void* user_data);
/* Read the skeleton with the vorx_client_get_* accessors during this call. */
typedef void (*VORXSkeletonChangedCallback)(void* user_data);
typedef void (*VORXAttachJointCallback)(void* user_data, const char* first, const char* second);
typedef void (*VORXSetJointPropertyValueCallback)(void* user_data, const char* joint_name,
                                                  const char* property_name, const char* value);
/* vorx_client_is_on_line already gives the new state. */
typedef void (*VORXOnLineChangedCallback)(void* user_data);
/* vorx_client_is_streaming already gives the new state. */
typedef void (*VORXStreamingChangedCallback)(void* user_data);
/* values: value_count floats, one per channel (null when the count is 0).
 * timecode: timecode_count (always 4) ints: hours, minutes, seconds, frames;
 * 255 in all four for a frame without timecode. */
typedef void (*VORXFrameReceivedCallback)(void* user_data, int frame, int value_count,
                                          const float* values, int timecode_count,
                                          const int* timecode);
typedef void (*VORXMarkReceivedCallback)(void* user_data, int number, const char* name);

/* Returns the lowest free handle, for a new idle client with no callbacks.
 * user_data is passed to every callback and never dereferenced. */
VORX_C_API VORXClientHandle vorx_create_client(void* user_data);
/* Closes the client's connection without any callback and frees the handle
 * for reuse. */
VORX_C_API void vorx_client_destroy(VORXClientHandle handle);

/* Returns 1 when the connection to host, port 4161, is open; 0 after the
 * error callback (also when already active). Blocks while connecting. */
VORX_C_API int vorx_client_connect_to(VORXClientHandle handle, const char* host);
/* Closes an open connection (connection-closed callback); otherwise nothing. */
VORX_C_API void vorx_client_disconnect(VORXClientHandle handle);
VORX_C_API int vorx_client_is_active(VORXClientHandle handle);
VORX_C_API int vorx_client_is_connected(VORXClientHandle handle);
VORX_C_API int vorx_client_is_on_line(VORXClientHandle handle);
VORX_C_API int vorx_client_is_streaming(VORXClientHandle handle);
/* Handles at most one header or packet. Returns at once, with 0, when no
 * byte of one has arrived. Once its first byte is there it waits for the
 * rest, with no time limit, and a signal does not end that wait: only the
 * rest arriving, the server closing or the connection failing does. A server
 * sends each packet whole, so on a sound connection this is the time the rest
 * of at most 64 KiB takes to arrive; a server or network that stalls
 * mid-packet holds the call for as long as it stalls. An application whose
 * loop must never stall calls the library from a thread of its own (every
 * call, for every client, from that thread) and hands on what arrives.
 * Returns 1 when one was handled, else 0 ("Not active." through the error
 * callback when not connected). */
VORX_C_API int vorx_client_check_for_event(VORXClientHandle handle);
/* Waits, with no time limit, until one header or packet has arrived whole
 * and handles it; the server closing or the connection failing ends the wait
 * too (connection-closed callback). */
VORX_C_API void vorx_client_wait_for_event(VORXClientHandle handle);
/* Requests; they require the server on-line ("Server is not on-line."). The
 * states change only when the server answers. */
VORX_C_API void vorx_client_begin_streaming(VORXClientHandle handle);
VORX_C_API void vorx_client_end_streaming(VORXClientHandle handle);
VORX_C_API void vorx_client_send_start_mark(VORXClientHandle handle, int number, const char* name);
VORX_C_API void vorx_client_send_end_mark(VORXClientHandle handle, int number, const char* name);
/* Requires the server's header received ("Not connected."). */
VORX_C_API void vorx_client_joint_attached(VORXClientHandle handle, const char* first,
                                           const char* second);
/* Any non-zero value enables sampling. */
VORX_C_API void vorx_client_set_sampling_enabled(VORXClientHandle handle, int enabled);
/* The channel count of the current skeleton while sampling is enabled, else 0. */
VORX_C_API int vorx_client_sample_channel_count(VORXClientHandle handle);
/* Advances the sampler's play position by time_delta seconds and copies at
 * most capacity sampled values to values. Returns the number written: 0 when
 * sampling is disabled, not streaming, no frame is stored, or capacity <= 0. */
VORX_C_API int vorx_client_sample(VORXClientHandle handle, float* values, int capacity,
                                  float time_delta);

/* Callback setters; null removes a callback. */
VORX_C_API void vorx_client_set_error_occurred_callback(VORXClientHandle handle,
                                                        VORXErrorOccurredCallback callback);
VORX_C_API void vorx_client_set_connection_established_callback(
    VORXClientHandle handle, VORXConnectionEstablishedCallback callback);
VORX_C_API void vorx_client_set_connection_closed_callback(VORXClientHandle handle,
                                                           VORXConnectionClosedCallback callback);
VORX_C_API void vorx_client_set_skeleton_changed_callback(VORXClientHandle handle,
                                                          VORXSkeletonChangedCallback callback);
VORX_C_API void vorx_client_set_attach_joint_callback(VORXClientHandle handle,
                                                      VORXAttachJointCallback callback);
VORX_C_API void vorx_client_set_set_joint_property_value_callback(
    VORXClientHandle handle, VORXSetJointPropertyValueCallback callback);
VORX_C_API void vorx_client_set_on_line_changed_callback(VORXClientHandle handle,
                                                         VORXOnLineChangedCallback callback);
VORX_C_API void vorx_client_set_streaming_changed_callback(VORXClientHandle handle,
                                                           VORXStreamingChangedCallback callback);
VORX_C_API void vorx_client_set_frame_received_callback(VORXClientHandle handle,
                                                        VORXFrameReceivedCallback callback);
VORX_C_API void vorx_client_set_mark_received_callback(VORXClientHandle handle,
                                                       VORXMarkReceivedCallback callback);

/* Skeleton accessors: only inside the skeleton-changed callback of the same
 * client. Strings point into the skeleton and live until the callback
 * returns. */
VORX_C_API int vorx_client_get_channel_count(VORXClientHandle handle);
VORX_C_API int vorx_client_get_joint_count(VORXClientHandle handle);
VORX_C_API const char* vorx_client_get_joint_name(VORXClientHandle handle, VORXJointIndex joint);
VORX_C_API const char* vorx_client_get_parent_joint_name(VORXClientHandle handle,
                                                         VORXJointIndex joint);
/* Writes the three axes of the joint's rotation order to order[0..2]. */
VORX_C_API void vorx_client_get_joint_rotation_order(VORXClientHandle handle, VORXJointIndex joint,
                                                     VORXAxis* order);
VORX_C_API int vorx_client_get_joint_transform_count(VORXClientHandle handle, VORXJointIndex joint);
VORX_C_API VORXTransformType vorx_client_get_joint_transform_type(VORXClientHandle handle,
                                                                  VORXJointIndex joint,
                                                                  VORXTransformIndex transform);
VORX_C_API VORXAxis vorx_client_get_joint_transform_axis(VORXClientHandle handle,
                                                         VORXJointIndex joint,
                                                         VORXTransformIndex transform);
/* The index of the transform's value in each frame; may be negative. */
VORX_C_API int vorx_client_get_joint_transform_channel_number(VORXClientHandle handle,
                                                              VORXJointIndex joint,
                                                              VORXTransformIndex transform);
/* Write x, y, z to xyz[0..2]. */
VORX_C_API void vorx_client_get_joint_base_translation(VORXClientHandle handle,
                                                       VORXJointIndex joint, float* xyz);
VORX_C_API void vorx_client_get_joint_base_rotation(VORXClientHandle handle, VORXJointIndex joint,
                                                    float* xyz);

#ifdef __cplusplus
}
#endif

#endif /* VORXCLIENT_C_H */
