// The C interface of vorxcore, the protocol core, declared once. Nothing
// outside Vorx.Client calls these. The core does no I/O: the client hands it
// the bytes its socket received and sends the bytes it gives back.
using System;
using System.Runtime.InteropServices;

namespace Vorx
{
    internal static class Native
    {
        // The one place that knows the platforms. An iOS plug-in is linked
        // into the application statically, and its symbols are found as
        // "__Internal"; everywhere else the runtime adds the platform's prefix
        // and suffix to the name (vorxcore.dll, libvorxcore.so,
        // libvorxcore.dylib).
#if UNITY_IOS && !UNITY_EDITOR
        private const string Library = "__Internal";
#else
        private const string Library = "vorxcore";
#endif

        // The layout of the interface this binding was written for.
        internal const int AbiVersion = 1;

        // What to do when the runtime cannot find the library: the file and the
        // place, this platform's first.
        internal static string MissingLibraryMessage()
        {
            const string windows = "on Windows, vorxcore.dll beside the program's .exe (or in a folder on PATH)";
            const string linux = "on Linux, libvorxcore.so beside the program's assemblies, in a system library folder " +
                                 "or in a folder on LD_LIBRARY_PATH";
            const string mac = "on macOS, libvorxcore.dylib beside the program's assemblies or in a folder on " +
                               "DYLD_LIBRARY_PATH";
            const string unity = "In Unity: install the package built by scripts/unity-package (it carries " +
                                 "Plugins/Windows/x86_64/vorxcore.dll and Plugins/Linux/x86_64/libvorxcore.so), or put " +
                                 "Assets/Plugins/x86_64/vorxcore.dll (Windows), " +
                                 "Assets/Plugins/x86_64/libvorxcore.so (Linux), " +
                                 "Assets/Plugins/libvorxcore.dylib or a vorxcore.bundle (macOS), " +
                                 "Assets/Plugins/iOS/libvorxcore.a (iOS, linked statically), each built for its " +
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
            return "The native library vorxcore was not found. Put it " + first + " (" + others + "). " + unity;
        }

        internal const int Ok = 0;
        internal const int WrongState = 1;
        internal const int Refused = 2;

        internal const int EndClosed = 0;
        internal const int EndFailed = 1;

        internal const int ConnectionEstablished = 1;
        internal const int ConnectionClosed = 2;
        internal const int Error = 3;
        internal const int SkeletonChanged = 4;
        internal const int OnLineChanged = 5;
        internal const int StreamingChanged = 6;
        internal const int AttachJoint = 7;
        internal const int JointProperty = 8;
        internal const int Frame = 9;
        internal const int Mark = 10;

        // VorxCoreEvent. Blittable, so the runtime pins it for the call and
        // copies nothing. The pointers stay valid until the next call on the
        // core.
        [StructLayout(LayoutKind.Sequential)]
        internal struct Event
        {
            public int Type;
            public int Number;
            public int MarkType;
            public int ValueCount;
            public IntPtr Values;
            public int Hours;
            public int Minutes;
            public int Seconds;
            public int Frames;
            public int OnLine;
            public int Streaming;
            public double ArrivalTime;
            public IntPtr Text0;
            public IntPtr Text1;
            public IntPtr Text2;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_core_create();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_core_destroy(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_abi_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_connection_opened(IntPtr core);
        // A blittable array is pinned, not copied, for the call.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_feed(IntPtr core, byte[] bytes, UIntPtr n, double arrivalTime);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_connection_ended(IntPtr core, int how);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_core_disconnect(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_next_event(IntPtr core, out Event e);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr vorx_core_output(IntPtr core, out IntPtr bytes);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_core_consume_output(IntPtr core, UIntPtr n);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_core_message(IntPtr core);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_is_active(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_is_connected(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_is_on_line(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_is_streaming(IntPtr core);

        // Texts travel as NUL-terminated UTF-8 (Utf8z).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_begin_streaming(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_end_streaming(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_send_start_mark(IntPtr core, int number, byte[] name);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_send_end_mark(IntPtr core, int number, byte[] name);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_attached(IntPtr core, byte[] first, byte[] second);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_channel_count(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_count(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_core_joint_name(IntPtr core, int joint);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vorx_core_joint_parent_name(IntPtr core, int joint);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_parents(IntPtr core, [Out] int[] parents, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_rotation_order(IntPtr core, int joint, [Out] int[] order);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_transform_count(IntPtr core, int joint);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_transform(IntPtr core, int joint, int transform, out int type,
                                                             out int axis, out int channel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_base_translation(IntPtr core, int joint, [Out] float[] xyz);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_joint_base_rotation(IntPtr core, int joint, [Out] float[] xyz);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vorx_core_set_sampling_enabled(IntPtr core, int enabled);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_sample_channel_count(IntPtr core);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vorx_core_sample(IntPtr core, [Out] float[] values, int capacity, double timeDelta);

        // The NUL-terminated UTF-8 bytes of text. The protocol ends its texts
        // at a NUL, so a text holding one could not arrive whole. A lone
        // surrogate U+DC80..U+DCFF is written as the byte it stands for (see
        // Text); any other lone surrogate as U+FFFD.
        internal static byte[] Utf8z(string text, string parameterName)
        {
            if (text == null) throw new ArgumentNullException(parameterName);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException("The text contains a NUL character.", parameterName);
            var bytes = new byte[Encode(text, null) + 1];
            Encode(text, bytes);
            return bytes;
        }

        // Writes the bytes of text to bytes unless null; returns their count.
        private static int Encode(string text, byte[] bytes)
        {
            int n = 0;
            for (int i = 0; i < text.Length; ++i) {
                int c = text[i];
                if (char.IsHighSurrogate(text[i]) && i + 1 < text.Length && char.IsLowSurrogate(text[i + 1])) {
                    c = char.ConvertToUtf32(text[i], text[i + 1]);
                    ++i;
                } else if (c >= 0xDC80 && c <= 0xDCFF) {
                    if (bytes != null) bytes[n] = (byte)(c - 0xDC00);
                    ++n;
                    continue;
                } else if (char.IsSurrogate(text[i])) {
                    c = 0xFFFD;
                }
                int length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
                if (bytes != null) {
                    if (length == 1) {
                        bytes[n] = (byte)c;
                    } else {
                        for (int k = length - 1; k > 0; --k, c >>= 6) bytes[n + k] = (byte)(0x80 | (c & 0x3F));
                        bytes[n] = (byte)((length == 2 ? 0xC0 : length == 3 ? 0xE0 : 0xF0) | c);
                    }
                }
                n += length;
            }
            return n;
        }

        // The text a C string holds, or null for a null pointer. UTF-8 is
        // decoded without loss: a byte that is not part of a well-formed
        // sequence becomes the lone surrogate U+DC00 + byte, which Utf8z
        // writes back as that byte, so a name the server sent goes back to it
        // as it came.
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) ++n;
            if (n == 0) return string.Empty;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            // Never more characters than bytes.
            var chars = new char[n];
            int count = 0;
            for (int i = 0; i < n;) {
                int c;
                int length = Sequence(bytes, i, out c);
                if (length == 0) {
                    chars[count++] = (char)(0xDC00 + bytes[i++]);
                } else if (c >= 0x10000) {
                    chars[count++] = (char)(0xD800 + ((c - 0x10000) >> 10));
                    chars[count++] = (char)(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    chars[count++] = (char)c;
                }
                i += length;
            }
            return new string(chars, 0, count);
        }

        // The length of the well-formed UTF-8 sequence at bytes[i], and its
        // code point; 0 for none (a stray or missing continuation byte, an
        // overlong form, a surrogate, beyond U+10FFFF).
        private static int Sequence(byte[] bytes, int i, out int c)
        {
            c = bytes[i];
            if (c < 0x80) return 1;
            int length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (length == 0 || i + length > bytes.Length) return 0;
            c &= 0x7F >> length;
            for (int k = 1; k < length; ++k) {
                if ((bytes[i + k] & 0xC0) != 0x80) return 0;
                c = (c << 6) | (bytes[i + k] & 0x3F);
            }
            int least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
            return length;
        }
    }
}
