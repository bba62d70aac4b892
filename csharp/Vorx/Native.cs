// The C interface of libvorxclientsdk_c, declared once. Nothing outside
// Vorx.Client calls these: the library stops the program on a dead handle, an
// index out of range or a skeleton accessor outside its callback, and Client
// checks for all three before it calls.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Vorx
{
    internal static class Native
    {
        // The one place that knows the platforms. An iOS plug-in is linked
        // into the application statically, and its symbols are found as
        // "__Internal"; everywhere else the runtime adds the platform's prefix
        // and suffix to the name (vorxclientsdk_c.dll, libvorxclientsdk_c.so,
        // libvorxclientsdk_c.dylib).
#if UNITY_IOS && !UNITY_EDITOR
        private const string Library = "__Internal";
#else
        private const string Library = "vorxclientsdk_c";
#endif

        // What to do when the runtime cannot find the library: the file and the
        // place, this platform's first.
        internal static string MissingLibraryMessage()
        {
            const string windows = "on Windows, vorxclientsdk_c.dll beside the program's .exe (or in a folder on PATH)";
            const string linux = "on Linux, libvorxclientsdk_c.so beside the program's assemblies, in a system library folder " +
                                 "or in a folder on LD_LIBRARY_PATH";
            const string mac = "on macOS, libvorxclientsdk_c.dylib beside the program's assemblies or in a folder on " +
                               "DYLD_LIBRARY_PATH";
            const string unity = "In Unity: Assets/Plugins/x86_64/vorxclientsdk_c.dll (Windows), " +
                                 "Assets/Plugins/x86_64/libvorxclientsdk_c.so (Linux), " +
                                 "Assets/Plugins/libvorxclientsdk_c.dylib or a vorxclientsdk_c.bundle (macOS), " +
                                 "Assets/Plugins/iOS/libvorxclientsdk_c.a (iOS, linked statically), each built for its " +
                                 "platform and ticked for it in the plug-in's import settings.";
            string first, others;
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows)) {
                first = windows;
                others = linux + "; " + mac;
            } else if (RuntimeInformation.IsOSPlatform(OSPlatform.OSX)) {
                first = mac;
                others = windows + "; " + linux;
            } else {
                first = linux;
                others = windows + "; " + mac;
            }
            return "The native library vorxclientsdk_c was not found. Put it " + first + " (" + others + "). " + unity;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EventCallback(IntPtr userData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TextCallback(IntPtr userData, IntPtr text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TwoTextCallback(IntPtr userData, IntPtr first, IntPtr second);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ThreeTextCallback(IntPtr userData, IntPtr first, IntPtr second,
                                                 IntPtr third);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void FrameCallback(IntPtr userData, int frame, int valueCount,
                                             IntPtr values, int timecodeCount, IntPtr timecode);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void MarkCallback(IntPtr userData, int number, IntPtr name);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_create_client(IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_destroy(int handle);

        // Texts travel as NUL-terminated UTF-8 (Utf8z).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_connect_to(int handle, byte[] host);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_disconnect(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_is_active(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_is_connected(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_is_on_line(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_is_streaming(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_check_for_event(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_wait_for_event(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_begin_streaming(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_end_streaming(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_send_start_mark(int handle, int number, byte[] name);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_send_end_mark(int handle, int number, byte[] name);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_joint_attached(int handle, byte[] first, byte[] second);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_sampling_enabled(int handle, int enabled);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_sample_channel_count(int handle);
        // A blittable array is pinned, not copied, for the call.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_sample(int handle, [Out] float[] values, int capacity,
                                                      float timeDelta);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_error_occurred_callback(int handle,
                                                                            TextCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_connection_established_callback(
            int handle, EventCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_connection_closed_callback(int handle,
                                                                               EventCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_skeleton_changed_callback(int handle,
                                                                              EventCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_attach_joint_callback(int handle,
                                                                          TwoTextCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_set_joint_property_value_callback(
            int handle, ThreeTextCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_on_line_changed_callback(int handle,
                                                                             EventCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_streaming_changed_callback(int handle,
                                                                               EventCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_frame_received_callback(int handle,
                                                                            FrameCallback callback);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_set_mark_received_callback(int handle,
                                                                           MarkCallback callback);

        // Skeleton accessors: only inside the skeleton-changed callback.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_channel_count(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_joint_count(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_client_get_joint_name(int handle, int joint);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_client_get_parent_joint_name(int handle, int joint);
        // The C enum VORXAxis is int-sized.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_get_joint_rotation_order(int handle, int joint,
                                                                         [Out] int[] order);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_joint_transform_count(int handle, int joint);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_joint_transform_type(int handle, int joint,
                                                                        int transform);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_joint_transform_axis(int handle, int joint,
                                                                        int transform);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_client_get_joint_transform_channel_number(int handle, int joint,
                                                                                  int transform);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_get_joint_base_translation(int handle, int joint,
                                                                           [Out] float[] xyz);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_client_get_joint_base_rotation(int handle, int joint,
                                                                        [Out] float[] xyz);

        // The NUL-terminated UTF-8 bytes of text. The protocol ends its texts
        // at a NUL, so a text holding one could not arrive whole.
        internal static byte[] Utf8z(string text, string parameterName)
        {
            if (text == null) throw new ArgumentNullException(parameterName);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException("The text contains a NUL character.", parameterName);
            int n = Encoding.UTF8.GetByteCount(text);
            var bytes = new byte[n + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        // The text a C string holds (UTF-8), or null for a null pointer.
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) ++n;
            if (n == 0) return string.Empty;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }
    }
}
