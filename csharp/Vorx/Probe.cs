// The time limit of Client.Connect. The library's own connect waits as long
// as the system does (minutes against a host that drops the request), so the
// binding first opens a connection of its own to the same address, with the
// limit, and closes it at once: the server sees a connection that opens and
// closes with nothing sent on it, just before the client's own.
using System;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Threading.Tasks;

namespace Vorx
{
    internal static class Probe
    {
        internal const int Port = 4161;

        // Null when the name resolved and host:4161 accepted a connection
        // within limit, and also when either failed outright: the library's
        // own connect then fails as fast and says why in its words. Otherwise
        // the message of the time-out.
        internal static string TimedOut(string host, TimeSpan limit)
        {
            var clock = Stopwatch.StartNew();
            IPAddress address;
            if (!IPAddress.TryParse(host, out address)) {
                Task<IPAddress[]> lookup;
                try {
                    lookup = Dns.GetHostAddressesAsync(host);
                } catch (Exception) {
                    return null;
                }
                bool done;
                try {
                    done = lookup.Wait((int)Math.Min(Math.Ceiling(limit.TotalMilliseconds), int.MaxValue));
                } catch (AggregateException) {
                    return null;
                }
                if (!done) {
                    // The lookup goes on in the background; its failure, if
                    // any, is seen here so that it is never reported unseen.
                    lookup.ContinueWith(t => t.Exception, TaskContinuationOptions.OnlyOnFaulted);
                    return Message(host, "the name lookup", limit);
                }
                // The library takes the first IPv4 address of the name.
                address = Array.Find(lookup.Result, a => a.AddressFamily == AddressFamily.InterNetwork);
                if (address == null) return null;
            }
            if (address.AddressFamily != AddressFamily.InterNetwork) return null;

            var socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            try {
                socket.Blocking = false;
                try {
                    socket.Connect(new IPEndPoint(address, Port));
                    return null;
                } catch (SocketException e) {
                    if (e.SocketErrorCode != SocketError.WouldBlock && e.SocketErrorCode != SocketError.InProgress)
                        return null;
                }
                // Writable once connected; a failure shows as an error (the
                // only sign on Windows) or as writable with SO_ERROR set.
                for (;;) {
                    long left = (long)(limit - clock.Elapsed).TotalMilliseconds;
                    if (left <= 0) return Message(host, "the connection", limit);
                    var writable = new System.Collections.Generic.List<Socket> {socket};
                    var failed = new System.Collections.Generic.List<Socket> {socket};
                    Socket.Select(null, writable, failed, (int)Math.Min(left, 1000) * 1000);
                    if (writable.Count > 0 || failed.Count > 0) return null;
                }
            } catch (SocketException) {
                return null;
            } finally {
                socket.Close();
            }
        }

        private static string Message(string host, string what, TimeSpan limit)
        {
            return "Error connecting to " + host + " on port " + Port + ": Connection timed out (" + what +
                   " took longer than " + limit.TotalSeconds.ToString("0.###", System.Globalization.CultureInfo.InvariantCulture) +
                   " s)";
        }
    }
}
